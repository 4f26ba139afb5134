#include "web/api_restart.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/testing/assert_ok.h"
#include "web/testing/restart.h"

namespace tarnwick::web {
namespace {

namespace fs = std::filesystem;

int waitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class StartProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw_restart_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StartProgram, BareNameIsFoundInPathAndGetsArgumentsUnchanged) {
  const fs::path out = dir_ / "out";
  // The program sees its arguments untouched, a new session and /dev/null
  // as standard input.
  const std::string script =
      "printf '%s|%s|%s\\n' \"$0\" \"$1\" \"$2\" > " + out.string() +
      "; readlink /proc/$$/fd/0 >> " + out.string() +
      "; cut -d' ' -f6 /proc/$$/stat >> " + out.string();
  auto pid = OpenProgramOrFile({"sh", "-c", script, "a b", ""});
  ASSERT_OK(pid);
  EXPECT_EQ(0, waitExit(*pid));
  std::istringstream lines(readAll(out));
  std::string args, in, sid;
  std::getline(lines, args);
  std::getline(lines, in);
  std::getline(lines, sid);
  EXPECT_EQ("a b||", args.substr(0, 5)) << args;
  EXPECT_EQ("/dev/null", in);
  EXPECT_EQ(std::to_string(*pid), sid);  // session leader of its own session
}

TEST_F(StartProgram, InheritsNoDescriptorBeyondTheStandardStreams) {
  // Looked at from outside, once the program runs: a shell would open
  // descriptors of its own while listing them.
  auto pid = OpenProgramOrFile({"sleep", "5"});
  ASSERT_OK(pid);
  // The program's own start-up may hold a file open for a moment (locale
  // data); an inherited descriptor would stay for good.
  const fs::path proc = fs::path("/proc") / std::to_string(*pid);
  std::vector<std::string> fds;
  for (int i = 0; i < 300; ++i) {
    std::error_code ec;
    fds.clear();
    if (fs::read_symlink(proc / "exe", ec).filename() == "sleep") {
      for (const auto& e : fs::directory_iterator(proc / "fd", ec)) fds.push_back(e.path().filename());
      std::sort(fds.begin(), fds.end());
      if (fds == std::vector<std::string>{"0", "1", "2"}) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), fds);
  ::kill(*pid, SIGKILL);
  waitExit(*pid);
}

TEST_F(StartProgram, StartFailuresAreReported) {
  auto missing = OpenProgramOrFile({"tw-no-such-program-anywhere"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(std::string::npos, missing.error().Message().find("executable file not found"));

  auto notExec = OpenProgramOrFile({(dir_ / "nothing-here").string()});
  ASSERT_FALSE(notExec.ok());
  EXPECT_FALSE(OpenProgramOrFile({}).ok());

  // A fallback program is used when the named one cannot run.
  StartOptions options;
  options.fallbackProgram = "/bin/sh";
  auto fb = OpenProgramOrFile({(dir_ / "nothing-here").string(), "-c", "exit 7"}, options);
  ASSERT_OK(fb);
  EXPECT_EQ(7, waitExit(*fb));
}

TEST_F(StartProgram, RestartedProgramRunsOnlyAfterTheOldProcessEnded) {
  const fs::path marker = dir_ / "old-ended";
  const fs::path out = dir_ / "out";
  const pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    StartOptions options;
    options.afterThisProcessEnds = true;
    const std::string script = "test -e " + marker.string() + " && echo after > " + out.string() +
                               " || echo before > " + out.string();
    auto started = OpenProgramOrFile({"sh", "-c", script}, options);
    ::usleep(300 * 1000);  // the new process must hold back meanwhile
    std::ofstream(marker.string()) << "x";
    ::_exit(started.ok() ? 0 : 1);
  }
  EXPECT_EQ(0, waitExit(old));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (readAll(out).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ("after\n", readAll(out));
}

TEST(ProgramArguments, SavedCommandLineWinsOverProc) {
  char a0[] = "./tarnwick", a1[] = "-c", a2[] = "my conf.json";
  char* argv[] = {a0, a1, a2, nullptr};
  SetProgramArguments(3, argv);
  EXPECT_EQ((std::vector<std::string>{"./tarnwick", "-c", "my conf.json"}), ProgramArguments());
}

TEST(RestartOnce, ConcurrentRequestsStartOneTask) {
  char a0[] = "/usr/bin/tarnwick", a1[] = "-p", a2[] = "8080";
  char* argv[] = {a0, a1, a2, nullptr};
  SetProgramArguments(3, argv);

  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  std::vector<std::string> seen;
  SetRestartActionForTest([&](const std::vector<std::string>& args) {
    std::lock_guard lock(m);
    ++runs;
    seen = args;
    cv.notify_all();
  });
  ResetRestartForTest();

  std::atomic<int> armed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { armed += RestartProgramOnce() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, armed.load());
  EXPECT_FALSE(RestartProgramOnce());

  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return runs > 0; }));
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second run would show
  lock.lock();
  EXPECT_EQ(1, runs);
  EXPECT_EQ((std::vector<std::string>{"/usr/bin/tarnwick", "-p", "8080"}), seen);
  SetRestartActionForTest(nullptr);
}

}  // namespace
}  // namespace tarnwick::web
