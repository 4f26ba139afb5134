// What the configuration file goes through when saves fail: the process killed
// at random moments while admin changes rewrite the file, a full disk and a
// read-only folder. After each, the file is whole: it parses, holds the state
// before or after some change, and the daemon starts from it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "admin_http.h"
#include "daemon_process.h"
#include "loopback.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SaveFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-savefault-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = FreePort();
    conf_ = dir_ / "conf.json";
  }
  void TearDown() override {
    daemon_.reset();
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  void WriteInitialFile() {
    std::ofstream(conf_) << "{\"BaseConfigure\": {\"AdminWebListenPort\": " << port_
                         << ", \"AdminAccount\": \"admin\", \"AdminPassword\": \"pw\","
                            " \"ProxyCountLimit\": 7}}";
  }
  // Starts the daemon on the file and logs in; false when either fails.
  bool StartAndLogin() {
    daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{"-c", conf_.string()});
    if (!daemon_->WaitFor("AdminWeb listen on")) return false;
    for (int i = 0; i < 200; ++i) {
      auto r = JsonObject(Http(port_, "POST", "/api/login",
                               R"({"Account":"admin","Password":"pw"})"));
      if (r.contains("token")) {
        token_ = std::string(r["token"].as_string());
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // PUT of the base settings with one value changed; the reply's "ret", or
  // -100 when there was no reply.
  int64_t PutBase(const std::string& key, int64_t value) {
    std::string body = "{\"AdminWebListenPort\":" + std::to_string(port_) +
                       ",\"AdminAccount\":\"admin\",\"AdminPassword\":\"\",\"ProxyCountLimit\":" +
                       std::to_string(key == "ProxyCountLimit" ? value : proxyLimit_) +
                       ",\"GlobalMaxConnections\":" +
                       std::to_string(key == "GlobalMaxConnections" ? value : maxConns_) + "}";
    auto r = JsonObject(Http(port_, "PUT", "/api/baseconfigure", body, token_));
    if (!r.contains("ret")) return -100;
    if (key == "ProxyCountLimit") proxyLimit_ = value;
    if (key == "GlobalMaxConnections") maxConns_ = value;
    return r["ret"].as_int64();
  }
  json::object FileBase() {
    auto o = JsonObject(ReadFile(conf_));
    return o.contains("BaseConfigure") ? o["BaseConfigure"].as_object() : json::object{};
  }
  // A small tmpfs over the scratch folder (root only; the test is skipped
  // elsewhere), in a mount namespace of this thread's own, so the mount never
  // shows outside the test and the daemon forked from here writes into it.
  bool MountTmpfs(const char* size) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return false;
    }
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
      return false;
    }
    mounted_ = true;
    return true;
  }
  void FillDisk() {
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  int64_t LiveBase(const std::string& key) {
    auto r = JsonObject(Http(port_, "GET", "/api/baseconfigure", "", token_));
    if (!r.contains("baseconfigure")) return -100;
    return r["baseconfigure"].as_object()[key].as_int64();
  }

  fs::path dir_, conf_;
  int port_ = 0;
  bool mounted_ = false;
  std::string token_;
  int64_t proxyLimit_ = 7, maxConns_ = 10240;
  std::unique_ptr<DaemonProcess> daemon_;
};

// 100 kills at random moments of a stream of settings changes. Each change k
// of trial t sets the proxy limit to 1000*t+k, so the file must hold the value
// the trial started from or one that some change of this trial sent; the next
// trial starts the daemon from what the kill left.
TEST_F(SaveFaults, KillDuringSavesLeavesAWholeFileTheDaemonStartsFrom) {
  WriteInitialFile();
  std::mt19937 rng(20261221);
  int64_t before = 7;
  int completedChanges = 0;
  for (int trial = 1; trial <= 100; ++trial) {
    ASSERT_TRUE(StartAndLogin()) << "trial " << trial << ": the daemon did not start from the file\n"
                                 << ReadFile(conf_) << "\n" << daemon_->Stdout();
    std::set<int64_t> allowed{before};
    std::atomic<bool> stop{false};
    std::thread changes([&] {
      for (int k = 0; !stop && k < 1000; ++k) {
        const int64_t value = 1000LL * trial + k;
        allowed.insert(value);  // before the request: the save may land before the reply
        if (PutBase("ProxyCountLimit", value) == -100) break;
        ++completedChanges;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60'000));
    daemon_->Kill();
    stop = true;
    changes.join();

    auto base = FileBase();
    ASSERT_TRUE(base.contains("ProxyCountLimit"))
        << "trial " << trial << ": the file does not parse:\n" << ReadFile(conf_);
    const int64_t value = base["ProxyCountLimit"].as_int64();
    ASSERT_TRUE(allowed.count(value)) << "trial " << trial << ": the file holds " << value;
    before = value;
    proxyLimit_ = value;
  }
  EXPECT_GT(completedChanges, 100);  // the kills did land among saves
  // The daemon clears what killed saves left behind when it starts; beside
  // the file stays only the logins' state file.
  ASSERT_TRUE(StartAndLogin());
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "conf.json" || name == "conf.json.login") << "left behind: " << entry.path();
  }
}

// A full disk: the change is kept in memory and reported as not saved, the old
// file stays as it was, and the first save after space returns writes both
// changes.
TEST_F(SaveFaults, FullDiskReportsTheChangeAsNotSavedAndKeepsTheOldFile) {
  if (!MountTmpfs("256k")) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  WriteInitialFile();
  ASSERT_TRUE(StartAndLogin()) << daemon_->Stdout();
  ASSERT_EQ(0, PutBase("ProxyCountLimit", 50));  // the file now holds a hashed password
  const std::string saved = ReadFile(conf_);

  FillDisk();
  EXPECT_EQ(2, PutBase("GlobalMaxConnections", 5000));
  EXPECT_EQ(saved, ReadFile(conf_));
  EXPECT_EQ(5000, LiveBase("GlobalMaxConnections"));

  fs::remove(dir_ / "filler");
  EXPECT_EQ(0, PutBase("ProxyCountLimit", 60));
  auto base = FileBase();
  EXPECT_EQ(60, base["ProxyCountLimit"].as_int64());
  EXPECT_EQ(5000, base["GlobalMaxConnections"].as_int64());
}

// The disk is full before the run's first save: that one fails, and each
// later change is tried on its own, so once space is back the next change
// is saved and a restart keeps both.
TEST_F(SaveFaults, SavingResumesWhenTheFirstSaveOfTheRunFailed) {
  if (!MountTmpfs("256k")) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  WriteInitialFile();
  ASSERT_TRUE(StartAndLogin()) << daemon_->Stdout();
  const std::string before = ReadFile(conf_);

  FillDisk();
  EXPECT_EQ(2, PutBase("GlobalMaxConnections", 5000));
  EXPECT_EQ(5000, LiveBase("GlobalMaxConnections"));  // held in memory
  EXPECT_EQ(before, ReadFile(conf_));
  EXPECT_EQ(2, PutBase("ProxyCountLimit", 40));  // still full: tried again, fails again

  fs::remove(dir_ / "filler");
  EXPECT_EQ(0, PutBase("ProxyCountLimit", 60));
  auto base = FileBase();
  EXPECT_EQ(60, base["ProxyCountLimit"].as_int64());
  EXPECT_EQ(5000, base["GlobalMaxConnections"].as_int64());

  daemon_.reset();
  ASSERT_TRUE(StartAndLogin()) << daemon_->Stdout();
  EXPECT_EQ(60, LiveBase("ProxyCountLimit"));
  EXPECT_EQ(5000, LiveBase("GlobalMaxConnections"));
}

// A folder that turned read-only (a remount, as a failing SD card does): the
// same contract as a full disk.
TEST_F(SaveFaults, ReadOnlyFolderReportsTheChangeAsNotSavedAndKeepsTheOldFile) {
  if (!MountTmpfs("1m")) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  WriteInitialFile();
  ASSERT_TRUE(StartAndLogin()) << daemon_->Stdout();
  ASSERT_EQ(0, PutBase("ProxyCountLimit", 50));
  const std::string saved = ReadFile(conf_);

  ASSERT_EQ(0, mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
  EXPECT_EQ(2, PutBase("GlobalMaxConnections", 5000));
  EXPECT_EQ(saved, ReadFile(conf_));

  ASSERT_EQ(0, mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, nullptr));
  EXPECT_EQ(0, PutBase("ProxyCountLimit", 60));
  auto base = FileBase();
  EXPECT_EQ(60, base["ProxyCountLimit"].as_int64());
  EXPECT_EQ(5000, base["GlobalMaxConnections"].as_int64());
}

}  // namespace
}  // namespace tarnwick::testing
