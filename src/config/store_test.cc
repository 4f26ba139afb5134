#include "config/store.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/globals.h"
#include "config/password.h"
#include "config/relay_limits.h"
#include "config/testing/scratch_store.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/testing/file_size_limit.h"
#include "default_configure_file.h"
#include "fileutils/fileutils.h"
#include "fileutils/testing/invocation_name.h"
#include "loopback.h"

namespace tarnwick::config {
namespace {

namespace fs = std::filesystem;

class StoreTest : public tarnwick::testing::ScratchStoreTest {
 protected:
  StoreTest() : ScratchStoreTest("store") {}
  void TearDown() override {
    fileutils::SetInvocationNameForTest("");
    ScratchStoreTest::TearDown();
  }
};

TEST_F(StoreTest, DefaultsAreWrittenToAMissingFileOwnerOnly) {
  auto r = Read(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("读取配置文件出错:open " + path_ + ": no such file or directory", r.error().Message());
  EXPECT_EQ(path_, ConfigurePath());
  LoadDefault(-1, 16601, -1);
  ASSERT_OK(Save());
  EXPECT_EQ(testing::DefaultConfigureFile(), FileText());
  struct stat st;
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_OK(Save());  // saving stays enabled
  EXPECT_EQ(testing::DefaultConfigureFile(), FileText());
  // What was written reads back as the same record.
  const ProgramConfigure before = GetProgramConfigure();
  ASSERT_OK(Read(path_));
  EXPECT_EQ(before, GetProgramConfigure());
}

TEST_F(StoreTest, WithoutAPathChangesStayInMemoryAndSavingIsOff) {
  auto r = Read("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("未指定配置文件路径", r.error().Message());
  LoadDefault(0, 0, 7);
  EXPECT_EQ(128, GetBaseConfigure().ProxyCountLimit);
  EXPECT_EQ(16601, GetBaseConfigure().AdminWebListenPort);
  EXPECT_EQ(7, GetBaseConfigure().GlobalMaxConnections);

  BaseConfigure b = GetBaseConfigure();
  b.AdminAccount = "admin";
  b.GlobalMaxConnections = 55;
  b.ProxyCountLimit = -3;  // stored as given: no fallbacks here
  auto first = SetBaseConfigure(b);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ("open : no such file or directory", first.error().Message());
  EXPECT_EQ("admin", GetBaseConfigure().AdminAccount);
  EXPECT_EQ(-3, GetBaseConfigure().ProxyCountLimit);
  for (int i = 0; i < 2; ++i) {
    auto later = Save();
    ASSERT_FALSE(later.ok());
    EXPECT_EQ("配置文件不存在,不作保存", later.error().Message());
  }
}

// The relay engine's limits are the process's: no store writes them, not
// even the one installed as the process default, so a test's store leaves
// them alone. Their one writer copies what the stored settings say.
TEST_F(StoreTest, StoresLeaveTheRelayLimitsToTheirOneWriter) {
  const int64_t maxBefore = base::globalMaxConnections.load();
  const int64_t countBefore = base::globalProxyCountLimit.load();
  BaseConfigure b;
  b.AdminAccount = "admin";
  b.AdminPassword = "pw";
  b.GlobalMaxConnections = 55;
  b.ProxyCountLimit = 3;
  WriteFile(R"({"BaseConfigure":{"ProxyCountLimit":4,"GlobalMaxConnections":66}})");
  Store own;
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"a file read", [&] { ASSERT_OK(Read(path_)); }},
      {"a store of its own", [&] { (void)own.SetBase(b); }},  // no file: its save fails
      {"the default store's settings", [&] { ASSERT_OK(SetBaseConfigure(b)); }},
      {"defaults", [&] { LoadDefault(5, 16601, 77); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    EXPECT_EQ(maxBefore, base::globalMaxConnections.load());
    EXPECT_EQ(countBefore, base::globalProxyCountLimit.load());
  }
  ASSERT_OK(SetBaseConfigure(b));
  ApplyStoredRelayLimits();
  EXPECT_EQ(55, base::globalMaxConnections.load());
  EXPECT_EQ(3, base::globalProxyCountLimit.load());
  base::globalMaxConnections = maxBefore;
  base::globalProxyCountLimit = countBefore;
}

TEST_F(StoreTest, FallbacksApplyInMemoryOnly) {
  const std::string text =
      R"({"BaseConfigure":{"AdminWebListenPort":0,"ProxyCountLimit":0,"GlobalMaxConnections":-5}})";
  WriteFile(text);
  ASSERT_OK(Read(path_));
  const BaseConfigure b = GetBaseConfigure();
  EXPECT_EQ(16601, b.AdminWebListenPort);
  EXPECT_EQ(128, b.ProxyCountLimit);
  EXPECT_EQ(10240, b.GlobalMaxConnections);
  EXPECT_EQ(0, GetProgramConfigure().WhiteListConfigure.BaseConfigure.ActivelifeDuration);
  EXPECT_EQ(text, FileText());
  ASSERT_OK(Save());
  auto back = ParseProgramConfigure(FileText());
  ASSERT_OK(back);
  EXPECT_EQ(128, back->BaseConfigure.ProxyCountLimit);
  EXPECT_EQ(10240, back->BaseConfigure.GlobalMaxConnections);
}

TEST_F(StoreTest, ReadRemovesCopiesThatAKilledSaveLeftBehind) {
  const std::string stale = (dir_ / ".tarnwick.json.tmp-Q9x7Lm").string();
  for (const bool fileExists : {true, false}) {
    FreshStore();
    if (fileExists) {
      WriteFile("{}");
    } else {
      fs::remove(path_);
    }
    std::ofstream(stale) << R"({"BaseConfigure":{"AdminPassword":"half-written)";
    EXPECT_EQ(fileExists, Read(path_).ok());
    EXPECT_FALSE(fs::exists(stale)) << (fileExists ? "beside the file" : "without the file");
  }
}

TEST_F(StoreTest, AByteOrderMarkAtTheStartIsSkipped) {
  WriteFile("\xEF\xBB\xBF{\"BaseConfigure\":{\"AdminWebListenPort\":8080,"
            "\"AdminAccount\":\"\xE7\xAE\xA1\xE7\x90\x86\"}}");
  ASSERT_OK(Read(path_));
  EXPECT_EQ(8080, GetBaseConfigure().AdminWebListenPort);
  EXPECT_EQ("\xE7\xAE\xA1\xE7\x90\x86", GetBaseConfigure().AdminAccount);  // a valid account
  ASSERT_OK(Save());
  EXPECT_EQ('{', FileText()[0]);  // written back without the mark
}

TEST_F(StoreTest, FileContentRoundTrips) {
  WriteFile(R"({
    "baseconfigure": {"adminaccount": "a&b", "AdminWebListenPort": 8080},
    "RelayRuleList": [
      {"Name": "web", "Configurestr": "tcp@:80to1.2.3.4:80", "Enable": true, "Options": {}},
      {"Name": "dns", "Configurestr": "udp@:53to8.8.8.8:53",
       "Options": {"UDPPackageSize": 512, "udpshortmode": true, "SafeMode": "whitelist"}}],
    "WhiteListConfigure": {"WhiteList": []},
    "BlackListConfigure": {"BlackList": [{"IP": "10.0.0.9", "effectivetime": "2022-07-18 08:30:00"}]},
    "DDNSTaskList": [{"TaskName": "home", "taskkey": "k1", "TaskType": "IPv6", "Enable": true,
                      "GetType": "url", "URL": [], "DNS": {"Name": "alidns", "secret": "s&"},
                      "IpCache": {"Addr": "1.2.3.4"}, "DomainsInfo": {"IpAddr": "1.2.3.4"}}],
    "Unknown": 1
  })");
  ASSERT_OK(Read(path_));
  const ProgramConfigure c = GetProgramConfigure();
  EXPECT_EQ("a&b", c.BaseConfigure.AdminAccount);
  EXPECT_EQ(8080, c.BaseConfigure.AdminWebListenPort);
  ASSERT_TRUE(c.RelayRuleList.has_value());
  ASSERT_EQ(2u, c.RelayRuleList->size());
  EXPECT_TRUE((*c.RelayRuleList)[1].Options.UDPShortMode);
  EXPECT_EQ("2022-07-18 08:30:00", (*c.BlackListConfigure.BlackList)[0].EffectiveTime);
  ASSERT_OK(Save());
  EXPECT_EQ(
      "{\n"
      "\t\"BaseConfigure\": {\n"
      "\t\t\"AdminWebListenPort\": 8080,\n"
      "\t\t\"ProxyCountLimit\": 128,\n"
      "\t\t\"AdminAccount\": \"a\\u0026b\",\n"
      "\t\t\"AdminPassword\": \"\",\n"
      "\t\t\"AllowInternetaccess\": false,\n"
      "\t\t\"GlobalMaxConnections\": 10240\n"
      "\t},\n"
      "\t\"RelayRuleList\": [\n"
      "\t\t{\n"
      "\t\t\t\"Name\": \"web\",\n"
      "\t\t\t\"Configurestr\": \"tcp@:80to1.2.3.4:80\",\n"
      "\t\t\t\"Enable\": true,\n"
      "\t\t\t\"Options\": {}\n"
      "\t\t},\n"
      "\t\t{\n"
      "\t\t\t\"Name\": \"dns\",\n"
      "\t\t\t\"Configurestr\": \"udp@:53to8.8.8.8:53\",\n"
      "\t\t\t\"Enable\": false,\n"
      "\t\t\t\"Options\": {\n"
      "\t\t\t\t\"UDPPackageSize\": 512,\n"
      "\t\t\t\t\"UDPShortMode\": true,\n"
      "\t\t\t\t\"SafeMode\": \"whitelist\"\n"
      "\t\t\t}\n"
      "\t\t}\n"
      "\t],\n"
      "\t\"WhiteListConfigure\": {\n"
      "\t\t\"BaseConfigure\": {\n"
      "\t\t\t\"URL\": \"\",\n"
      "\t\t\t\"ActivelifeDuration\": 0,\n"
      "\t\t\t\"BasicAccount\": \"\",\n"
      "\t\t\t\"BasicPassword\": \"\"\n"
      "\t\t},\n"
      "\t\t\"WhiteList\": []\n"
      "\t},\n"
      "\t\"BlackListConfigure\": {\n"
      "\t\t\"BlackList\": [\n"
      "\t\t\t{\n"
      "\t\t\t\t\"IP\": \"10.0.0.9\",\n"
      "\t\t\t\t\"Effectivetime\": \"2022-07-18 08:30:00\"\n"
      "\t\t\t}\n"
      "\t\t]\n"
      "\t},\n"
      "\t\"DDNSTaskList\": [\n"
      "\t\t{\n"
      "\t\t\t\"TaskName\": \"home\",\n"
      "\t\t\t\"TaskKey\": \"k1\",\n"
      "\t\t\t\"TaskType\": \"IPv6\",\n"
      "\t\t\t\"Enable\": true,\n"
      "\t\t\t\"GetType\": \"url\",\n"
      "\t\t\t\"URL\": [],\n"
      "\t\t\t\"NetInterface\": \"\",\n"
      "\t\t\t\"IPv6Reg\": \"\",\n"
      "\t\t\t\"Domains\": null,\n"
      "\t\t\t\"DNS\": {\n"
      "\t\t\t\t\"Name\": \"alidns\",\n"
      "\t\t\t\t\"ID\": \"\",\n"
      "\t\t\t\t\"Secret\": \"s\\u0026\"\n"
      "\t\t\t},\n"
      "\t\t\t\"WebhookURL\": \"\",\n"
      "\t\t\t\"WebhookRequestBody\": \"\",\n"
      "\t\t\t\"TTL\": \"\"\n"
      "\t\t}\n"
      "\t]\n"
      "}\n",
      FileText());

  SetConfigRuleList({});  // rebuilt without entries: null again
  ASSERT_OK(Save());
  EXPECT_NE(std::string::npos, FileText().find("\"RelayRuleList\": null,"));
}

TEST_F(StoreTest, UnreadableFilesAreRefusedWithTheParserMessage) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"BaseConfigure":{"AdminWebListenPort":"16601"}})",
       "json: cannot unmarshal string into field BaseConfigure.AdminWebListenPort of type int32"},
      {R"({"WhiteListConfigure":{"BaseConfigure":{"ActivelifeDuration":2147483648}}})",
       "json: cannot unmarshal number 2147483648 into field "
       "WhiteListConfigure.BaseConfigure.ActivelifeDuration of type int32"},
      {R"({"RelayRuleList":[{"Options":{"UDPShortMode":1}}]})",
       "json: cannot unmarshal number 1 into field RelayRuleList.Options.UDPShortMode of type bool"},
      {R"({"DDNSTaskList":{}})",
       "json: cannot unmarshal object into field DDNSTaskList of type []object"},
      {R"({"DDNSTaskList":[{"Domains":"a.com"}]})",
       "json: cannot unmarshal string into field DDNSTaskList.Domains of type []string"},
      {"{\"BaseConfigure\":", nullptr},
      {"not json", nullptr},
      // Nobody could type this account at the login.
      {"{\"BaseConfigure\":{\"AdminAccount\":\"adm\xffin\"}}",
       "BaseConfigure.AdminAccount is not valid UTF-8"},
      {"{\"BaseConfigure\":{\"AdminAccount\":\"\xed\xa0\x80\"}}",
       "BaseConfigure.AdminAccount is not valid UTF-8"},
      // Only one mark is skipped; a second one is text the parser refuses.
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseProgramConfigure(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    if (c.error) {
      EXPECT_EQ(c.error, r.error().Message());
    } else {
      EXPECT_EQ(0u, r.error().Message().rfind("json: ", 0)) << r.error().Message();
    }
  }
}

TEST_F(StoreTest, AFailedSaveLeavesThePreviousFile) {
  WriteFile(R"({"BaseConfigure":{"AdminAccount":"before"}})");
  const std::string before = FileText();
  ASSERT_OK(Read(path_));
  {
    auto w = LockConfigureForWrite();
    w->BaseConfigure.AdminAccount = "after";
  }
  core::Status st;
  {
    tarnwick::testing::ScopedFileSizeLimit limit(16);  // the new text fails half-way
    ASSERT_TRUE(limit.ok());
    st = Save();
  }
  ASSERT_FALSE(st.ok());
  EXPECT_NE(std::string::npos, st.error().Message().find("file too large"));
  EXPECT_EQ(before, FileText());
  EXPECT_EQ("after", GetBaseConfigure().AdminAccount);  // memory keeps the change
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  // The failed attempt was the process's first: the next one is tried all
  // the same and writes the change kept in memory.
  ASSERT_OK(Save());
  auto back = ParseProgramConfigure(FileText());
  ASSERT_OK(back);
  EXPECT_EQ("after", back->BaseConfigure.AdminAccount);
}

// Start-up ends on a file that does not parse and goes on with defaults when
// none can be read: the code tells the two apart.
TEST_F(StoreTest, ReadFailuresCarryTheCodeStartUpBranchesOn) {
  auto missing = Read(path_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ENOENT, missing.error().Code());
  WriteFile("{\"BaseConfigure\":");
  auto broken = Read(path_);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(kErrConfigureUnparsable, broken.error().Code());
  EXPECT_EQ(0u, broken.error().Message().rfind("解析配置文件出错:", 0)) << broken.error().Message();
  EXPECT_EQ(0, Read("").error().Code());
}

TEST_F(StoreTest, RelativePathsUseTheProgramsDirectory) {
  fileutils::SetInvocationNameForTest(dir_.string() + "/bin/tarnwick");
  EXPECT_EQ(dir_.string() + "/bin/conf/t.json", ResolveConfigurePath("conf/t.json").value());
  EXPECT_EQ("/etc/t.json", ResolveConfigurePath("/etc/t.json").value());
  fileutils::SetInvocationNameForTest("tarnwick");
  EXPECT_EQ(fs::current_path().string() + "/./t.json", ResolveConfigurePath("./t.json").value());

  fileutils::SetInvocationNameForTest((dir_ / "tarnwick").string());
  WriteFile(R"({"BaseConfigure":{"AdminAccount":"rel"}})");
  ASSERT_OK(Read("tarnwick.json"));
  EXPECT_EQ(path_, ConfigurePath());
  EXPECT_EQ("rel", GetBaseConfigure().AdminAccount);
}

TEST_F(StoreTest, HandWrittenClearPasswordsWorkAndAreHashedAtTheNextSave) {
  const std::string text =
      R"({"BaseConfigure":{"AdminAccount":"admin","AdminPassword":"pw&1"},)"
      R"("WhiteListConfigure":{"BaseConfigure":{"BasicAccount":"u","BasicPassword":"basic"}}})";
  WriteFile(text);
  ASSERT_OK(Read(path_));
  const ProgramConfigure c = GetProgramConfigure();
  EXPECT_TRUE(IsPasswordHash(c.BaseConfigure.AdminPassword));
  EXPECT_TRUE(VerifyPassword(c.BaseConfigure.AdminPassword, "pw&1"));
  EXPECT_TRUE(VerifyPassword(c.WhiteListConfigure.BaseConfigure.BasicPassword, "basic"));
  EXPECT_EQ(text, FileText());  // reading writes nothing
  ASSERT_OK(Save());
  EXPECT_EQ(std::string::npos, FileText().find("pw\\u00261"));
  EXPECT_EQ(std::string::npos, FileText().find("\"basic\""));
  auto back = ParseProgramConfigure(FileText());
  ASSERT_OK(back);
  EXPECT_EQ(c.BaseConfigure.AdminPassword, back->BaseConfigure.AdminPassword);
  EXPECT_TRUE(VerifyPassword(back->WhiteListConfigure.BaseConfigure.BasicPassword, "basic"));

  // Even a clear text placed through the guard reaches the file only hashed.
  {
    auto w = LockConfigureForWrite();
    w->WhiteListConfigure.BaseConfigure.BasicPassword = "sneaky";
    ASSERT_OK(SaveLocked(*w));
  }
  EXPECT_EQ(std::string::npos, FileText().find("sneaky"));
}

TEST_F(StoreTest, SetBaseConfigureStoresPasswordsHashed) {
  ASSERT_FALSE(Read(path_).ok());
  LoadDefault(-1, 16601, -1);
  ASSERT_OK(Save());
  BaseConfigure b = GetBaseConfigure();
  b.AdminAccount = "admin";
  b.AdminPassword = "first";
  ASSERT_OK(SetBaseConfigure(b));
  const std::string stored = GetBaseConfigure().AdminPassword;
  EXPECT_TRUE(VerifyPassword(stored, "first"));
  EXPECT_NE(std::string::npos, FileText().find(stored));

  const uint64_t gen = ConfigureGeneration();
  b.AdminPassword = "first";  // the same password again: the stored hash stays
  ASSERT_OK(SetBaseConfigure(b));
  EXPECT_EQ(stored, GetBaseConfigure().AdminPassword);
  EXPECT_NE(gen, ConfigureGeneration());
  b.AdminPassword = stored;  // the stored hash handed back unchanged
  ASSERT_OK(SetBaseConfigure(b));
  EXPECT_EQ(stored, GetBaseConfigure().AdminPassword);
  b.AdminPassword = "";
  ASSERT_OK(SetBaseConfigure(b));
  EXPECT_EQ("", GetBaseConfigure().AdminPassword);
}

TEST_F(StoreTest, ConcurrentChangesAllReachTheFile) {
  ASSERT_FALSE(Read(path_).ok());
  LoadDefault(-1, 16601, -1);
  ASSERT_OK(Save());
  constexpr int kRounds = 20;
  std::thread rules([] {
    for (int i = 0; i < kRounds; ++i) {
      SetConfigRuleList({ConfigureRelayRule{"r" + std::to_string(i), "tcp@:1to2.2.2.2:1", true, {}}});
      ASSERT_OK(Save());
    }
  });
  std::thread lists([] {
    for (int i = 0; i < kRounds; ++i) {
      auto w = LockConfigureForWrite();
      if (!w->BlackListConfigure.BlackList) w->BlackListConfigure.BlackList.emplace();
      w->BlackListConfigure.BlackList->push_back({"10.0.0." + std::to_string(i), "2030-01-01 00:00:00"});
      ASSERT_OK(SaveLocked(*w));
    }
  });
  rules.join();
  lists.join();
  auto file = ParseProgramConfigure(FileText());
  ASSERT_OK(file);
  EXPECT_EQ(GetProgramConfigure(), *file);
  EXPECT_EQ(static_cast<size_t>(kRounds), file->BlackListConfigure.BlackList->size());
  EXPECT_EQ("r19", (*file->RelayRuleList)[0].Name);
}

TEST(CheckTCPPortAvalid, TakenAndFreePorts) {
  // A port above the ephemeral range: once closed, no other test's
  // connection can take it before the second check.
  const int taken = testing::FreePort();
  const int fd = testing::BindLoopback(SOCK_STREAM, taken);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::listen(fd, 1));
  EXPECT_FALSE(CheckTCPPortAvalid(taken));
  ::close(fd);
  EXPECT_TRUE(CheckTCPPortAvalid(taken));  // free again once the listener is gone
  EXPECT_FALSE(CheckTCPPortAvalid(70000));
  EXPECT_FALSE(CheckTCPPortAvalid(-1));
}

}  // namespace
}  // namespace tarnwick::config
