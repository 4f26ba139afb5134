#include "fileutils/fileutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/testing/assert_ok.h"
#include "core/testing/file_size_limit.h"
#include "fileutils/testing/invocation_name.h"

namespace tarnwick::fileutils {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("fileutils_" + std::to_string(getpid()) + "_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetInvocationNameForTest("");
    fs::remove_all(dir_);
  }
  std::string P(const char* name) const { return (dir_ / name).string(); }
  static std::string Text(const std::string& path) {
    auto r = ReadTextFromFile(path);
    EXPECT_OK(r);
    return r.ok() ? *r : "";
  }
  // Only the temporary files the writer leaves behind by mistake.
  size_t Entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(FileTest, ReadReportsOpenAndReadErrors) {
  auto missing = ReadTextFromFile(P("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("open " + P("none") + ": no such file or directory", missing.error().Message());
  auto dir = ReadTextFromFile(dir_.string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ("read " + dir_.string() + ": is a directory", dir.error().Message());
}

TEST_F(FileTest, SaveReplacesWithOwnerOnlyFileAndLineEnd) {
  const std::string path = P("conf.json");
  std::ofstream(path) << "old content that is longer";
  ::chmod(path.c_str(), 0644);
  ASSERT_OK(SaveTextToFile("{}", path));
  EXPECT_EQ("{}\n", Text(path));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(1u, Entries());  // no temporary file left
}

TEST_F(FileTest, SaveFollowsASymbolicLink) {
  const std::string target = P("real.json");
  const std::string link = P("link.json");
  std::ofstream(target) << "x";
  fs::create_symlink(target, link);
  ASSERT_OK(SaveTextToFile("y", link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ("y\n", Text(target));
}

TEST_F(FileTest, FailedSaveKeepsThePreviousFile) {
  const std::string path = P("conf.json");
  std::ofstream(path) << "previous";
  core::Status st;
  {
    tarnwick::testing::ScopedFileSizeLimit limit(4);  // writing fails half-way
    ASSERT_TRUE(limit.ok());
    st = SaveTextToFile("a text longer than four bytes", path);
  }
  ASSERT_FALSE(st.ok());
  EXPECT_NE(std::string::npos, st.error().Message().find("file too large")) << st.error().Message();
  EXPECT_EQ("previous", Text(path));
  EXPECT_EQ(1u, Entries());

  // The rename fails: the name is taken by a folder that is not empty.
  fs::create_directories(dir_ / "busy" / "inside");
  auto busy = SaveTextToFile("new", P("busy"));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(0u, busy.error().Message().rfind("rename ", 0)) << busy.error().Message();
  EXPECT_TRUE(fs::is_directory(dir_ / "busy" / "inside"));
  EXPECT_EQ(2u, Entries());

  // No file name at all.
  auto empty = SaveTextToFile("x", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ("open : no such file or directory", empty.error().Message());
}

TEST_F(FileTest, StaleTemporaryCopiesAreRemovedAndNothingElse) {
  const std::string path = P("conf.json");
  std::ofstream(path) << "current";
  struct Entry {
    const char* name;
    bool removed;
  };
  const Entry entries[] = {
      {".conf.json.tmp-a1B2c3", true},
      {".conf.json.tmp-XXXXXX", true},
      {".conf.json.tmp-abc", false},        // not mkostemp's six characters
      {".conf.json.tmp-abcdefg", false},
      {".conf.json.tmp-ab.c_d", false},
      {".other.json.tmp-abcdef", false},    // another file's copy
      {"conf.json.tmp-abcdef", false},
      {".conf.json.bak", false},
  };
  for (const auto& e : entries) std::ofstream(P(e.name)) << "leftover";
  fs::create_directory(P(".conf.json.tmp-dir123"));  // only regular files go
  fs::create_symlink(P(".other.json.tmp-abcdef"), P(".conf.json.tmp-link12"));

  EXPECT_EQ(2u, RemoveStaleTemporaryFiles(path));
  for (const auto& e : entries) EXPECT_EQ(!e.removed, fs::exists(P(e.name))) << e.name;
  EXPECT_TRUE(fs::is_directory(P(".conf.json.tmp-dir123")));
  EXPECT_TRUE(fs::is_symlink(P(".conf.json.tmp-link12")));
  EXPECT_EQ("current", Text(path));

  // The name a replacement really uses is one of them.
  ASSERT_OK(SaveTextToFile("new", path));
  EXPECT_EQ(0u, RemoveStaleTemporaryFiles(path));
  EXPECT_EQ(0u, RemoveStaleTemporaryFiles(""));
}

TEST_F(FileTest, StaleCopiesOfALinkedFileAreLookedForBesideItsTarget) {
  fs::create_directories(dir_ / "real");
  const std::string target = (dir_ / "real" / "conf.json").string();
  std::ofstream(target) << "x";
  fs::create_symlink(target, P("conf.json"));
  std::ofstream((dir_ / "real" / ".conf.json.tmp-abcdef").string()) << "leftover";
  EXPECT_EQ(1u, RemoveStaleTemporaryFiles(P("conf.json")));
  EXPECT_FALSE(fs::exists(dir_ / "real" / ".conf.json.tmp-abcdef"));
}

TEST_F(FileTest, CurrentDirectoryFollowsTheInvocationName) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* invocation;
    std::string want;
  };
  const Case cases[] = {
      {"/opt/tw/bin/tarnwick", "/opt/tw/bin"},
      {"/opt/tw//bin/../tarnwick", "/opt/tw"},
      {"tarnwick", cwd},
      {"./tarnwick", cwd},
      {"sub/dir/tarnwick", cwd + "/sub/dir"},
  };
  for (const auto& c : cases) {
    SetInvocationNameForTest(c.invocation);
    const auto dir = GetCurrentDirectory();
    ASSERT_OK(dir);
    EXPECT_EQ(c.want, *dir) << c.invocation;
  }
  // Without an override the process's own first command-line word is used.
  SetInvocationNameForTest("");
  const fs::path argv0 = ::testing::internal::GetArgvs()[0];
  EXPECT_EQ(fs::absolute(argv0).lexically_normal().parent_path().string(), GetCurrentDirectory().value());
}

TEST_F(FileTest, KeepPreviousCopyNeverOverwritesAndKeepsTheNewest) {
  auto none = KeepPreviousCopy(P("conf.json"), "20270102-100000", 3);
  ASSERT_OK(none);
  EXPECT_EQ("", *none);  // nothing there to keep

  std::ofstream(P("conf.json")) << "v1";
  std::vector<std::string> made;
  // Two copies within one stamp, then later ones: the oldest go first.
  for (const char* stamp : {"20270102-100000", "20270102-100000", "20270102-100001", "20270102-100002"}) {
    auto c = KeepPreviousCopy(P("conf.json"), stamp, 3);
    ASSERT_OK(c);
    made.push_back(*c);
  }
  EXPECT_EQ(P("conf.json.bak-20270102-100000"), made[0]);
  EXPECT_EQ(P("conf.json.bak-20270102-100000-2"), made[1]);
  EXPECT_FALSE(fs::exists(made[0]));
  for (size_t i = 1; i < made.size(); ++i) {
    EXPECT_TRUE(fs::exists(made[i])) << made[i];
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(made[i]).permissions());
  }
  std::ifstream in(made.back());
  EXPECT_EQ("v1", std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(fs::exists(P("conf.json")));
}

}  // namespace
}  // namespace tarnwick::fileutils
