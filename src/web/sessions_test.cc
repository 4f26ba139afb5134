// The session table's state file: what a restart keeps, and what a damaged
// file costs.
#include "web/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/base64.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/testing/seams.h"
#include "core/web_logs.h"
#include "fileutils/fileutils.h"

namespace tarnwick::web {
namespace {

namespace fs = std::filesystem;

class SessionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    core::SetupLogPipeline();
    core::WebLogsResetForTest();
    char tmpl[] = "/tmp/tarnwick-sessions-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = (dir_ / "conf.json.login").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  unsigned mode() const {
    struct stat st {};
    EXPECT_EQ(0, stat(path_.c_str(), &st));
    return st.st_mode & 0777;
  }
  std::string logText() const {
    std::string out;
    for (const auto& e : core::WebLogsSince(0)) out += e.Log + "\n";
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(SessionFile, KeyAndSessionsOutliveTheTable) {
  std::string key, kept, revoked;
  {
    SessionTable t;
    t.Open(path_);
    key = t.SigningKey();
    kept = t.Begin("admin", "Firefox", "192.168.1.5", 1000);
    revoked = t.Begin("admin", "Chromium", "192.168.1.6", 1001);
    ASSERT_TRUE(t.End(revoked, SessionEnd::kRevoked));
    EXPECT_EQ(SessionEnd::kOpen, t.Check(kept, 1000 + SessionTable::kSeenSaveInterval));
  }
  EXPECT_EQ(0600u, mode());
  auto text = fileutils::ReadTextFromFile(path_);
  ASSERT_OK(text);
  // The key is in the file, and nowhere in the log.
  EXPECT_NE(std::string::npos, text->find(core::Base64Encode(key)));
  EXPECT_EQ(std::string::npos, logText().find(core::Base64Encode(key)));

  SessionTable again;
  again.Open(path_);
  EXPECT_EQ(key, again.SigningKey());
  ASSERT_EQ(1u, again.List().size());
  const SessionInfo s = again.List()[0];
  EXPECT_EQ(kept, s.id);
  EXPECT_EQ("Firefox", s.device);
  EXPECT_EQ("192.168.1.5", s.address);
  EXPECT_EQ(1000, s.loginAt);
  EXPECT_EQ(1000 + SessionTable::kSeenSaveInterval, s.lastSeen);
  EXPECT_EQ(SessionEnd::kOpen, again.Check(kept, 2000));
  // Why a session ended is kept as well.
  EXPECT_EQ(SessionEnd::kRevoked, again.Check(revoked, 2000));
  EXPECT_EQ(SessionEnd::kUnknown, again.Check("0123456789abcdef", 2000));
}

TEST_F(SessionFile, ADamagedOrLooseFileGivesAFreshKeyAndSaysSo) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"Key\": \"abc"},
      {"key too short", "{\"Key\":\"" + core::Base64Encode("short") + "\",\"Sessions\":null}"},
      {"key not Base64", "{\"Key\":\"!!!!\",\"Sessions\":null}"},
  };
  for (const auto& c : cases) {
    core::WebLogsResetForTest();
    {
      std::ofstream(path_, std::ios::trunc) << c.text;
    }
    SessionTable t;
    t.Open(path_);
    EXPECT_EQ(32u, t.SigningKey().size()) << c.what;
    EXPECT_NE(std::string::npos, logText().find("登录状态文件")) << c.what;
    EXPECT_EQ(0600u, mode()) << c.what;
    // The fresh key was written, and the next start reads it.
    SessionTable next;
    next.Open(path_);
    EXPECT_EQ(t.SigningKey(), next.SigningKey()) << c.what;
  }

  // A good file readable by others is kept, and made owner-only.
  chmod(path_.c_str(), 0644);
  std::string key;
  {
    SessionTable t;
    t.Open(path_);
    key = t.SigningKey();
  }
  EXPECT_EQ(0600u, mode());
  SessionTable t;
  t.Open(path_);
  EXPECT_EQ(key, t.SigningKey());
}

}  // namespace
}  // namespace tarnwick::web
