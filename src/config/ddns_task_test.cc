#include "config/ddns_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "config/ddns_task_list.h"
#include "config/domain_name.h"
#include "config/provider_ttl.h"
#include "config/store.h"
#include "config/testing/scratch_store.h"
#include "core/jsonrec.h"
#include "core/local_time.h"
#include "core/testing/assert_ok.h"
#include "core/testing/scoped_setting.h"
#include "core/testing/seams.h"
#include "util/testing/log_capture.h"

namespace tarnwick::config {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> texts(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

DDNSTask taskWith(const char* provider, const char* id, const char* secret, std::vector<std::string> domains) {
  DDNSTask t;
  t.TaskName = "home";
  t.Enable = true;
  t.DNS = {provider, id, secret, ""};
  t.Domains = std::move(domains);
  return t;
}

TEST(DDNSTaskCheck, ValidationMessagesInOrderAndDefaultServices) {
  struct Case {
    const char* provider;
    const char* id;
    const char* secret;
    std::optional<std::vector<std::string>> domains;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"alidns", "id", "secret", texts({"a.example.com"}), nullptr},
      {"alidns", "id", "", texts({"a.example.com"}), "dns服务商相关参数不能为空"},
      {"foo", "", "secret", texts({"a.example.com"}), "dns服务商相关参数不能为空"},
      {"cloudflare", "", "token", texts({"a.example.com"}), nullptr},
      {"cloudflare", "id", "", texts({"a.example.com"}), "cloudflare token不能为空"},
      {"callback", "http://h/?ip=#{ip}", "", texts({"a.example.com"}), nullptr},
      {"callback", "", "", std::nullopt, "callback URL不能为空"},
      {"dnspod", "id", "token", std::nullopt, "域名列表不能为空"},
      {"dnspod", "id", "token", texts({}), "域名列表不能为空"},
      {"dnspod", "id", "token", texts({" "}), nullptr},  // entries are parsed at run time only
  };
  for (const Case& c : cases) {
    DDNSTask t = taskWith(c.provider, c.id, c.secret, {});
    t.Domains = c.domains;
    auto st = CheckDDNSTaskAvalid(t);
    EXPECT_EQ(c.error == nullptr, st.ok()) << c.provider << " " << c.id << " " << c.secret;
    if (c.error) {
      EXPECT_EQ(c.error, st.error().Message()) << c.provider;
    }
  }

  DDNSTask v6 = taskWith("alidns", "i", "s", texts({"a.b.c"}));
  v6.TaskType = "IPv6";
  ASSERT_OK(CheckDDNSTaskAvalid(v6));
  EXPECT_EQ(DefaultIPv6AddressServices(), *v6.URL);
  DDNSTask v4 = taskWith("alidns", "i", "s", {});  // filled even when the rest fails
  v4.TaskType = "ipv6";
  EXPECT_FALSE(CheckDDNSTaskAvalid(v4).ok());
  EXPECT_EQ(DefaultIPv4AddressServices(), *v4.URL);
  DDNSTask given = taskWith("alidns", "i", "s", texts({"a.b.c"}));
  given.URL = texts({"https://ip.example/"});
  ASSERT_OK(CheckDDNSTaskAvalid(given));
  EXPECT_EQ(texts({"https://ip.example/"}), *given.URL);

  auto countScheme = [](const std::vector<std::string>& l, const char* scheme) {
    return std::count_if(l.begin(), l.end(), [&](const std::string& u) { return u.rfind(scheme, 0) == 0; });
  };
  EXPECT_EQ(6, countScheme(DefaultIPv4AddressServices(), "https://"));
  EXPECT_EQ(1, countScheme(DefaultIPv4AddressServices(), "http://"));
  EXPECT_EQ(5, countScheme(DefaultIPv6AddressServices(), "https://"));
  EXPECT_EQ(1, countScheme(DefaultIPv6AddressServices(), "http://"));
}

TEST(DDNSTaskCheck, SavedTasksRefuseDomainsThatCannotParseAndTTLsOutsideTheProvidersRange) {
  struct Case {
    const char* provider;
    const char* ttl;
    bool ok;
  };
  const Case cases[] = {
      {"alidns", "", true},          {"alidns", "1", true},         {"alidns", "86400", true},
      {"alidns", "0", false},        {"alidns", "86401", false},    {"alidns", "10m", false},
      {"foo", "90000", false},       // served by alidns, so its range
      {"dnspod", "604800", true},    {"dnspod", "604801", false},   {"dnspod", "-5", false},
      {"cloudflare", "1", true},     {"cloudflare", "60", true},    {"cloudflare", "86400", true},
      {"cloudflare", "30", false},   {"cloudflare", "2", false},    {"cloudflare", "86401", false},
      {"huaweicloud", "1", true},    {"huaweicloud", "2147483647", true},
      {"huaweicloud", "0", false},   {"huaweicloud", "2147483648", false},
      {"baiducloud", "300", true},   {"baiducloud", "0", false},    {"baiducloud", " 300", false},
      {"callback", "anything", true},  // only a text for the user's own URL
  };
  for (const Case& c : cases) {
    DDNSTask t = taskWith(c.provider, "id", "secret", texts({"a.example.com"}));
    t.TTL = c.ttl;
    auto st = CheckDDNSTaskAvalid(t);
    EXPECT_EQ(c.ok, st.ok()) << c.provider << " " << c.ttl;
    EXPECT_EQ(c.ok, CheckDDNSTaskSettings(t).ok()) << c.provider << " " << c.ttl;
    if (!st.ok()) {
      EXPECT_EQ(kErrBadTTL, st.error().Code());
    }
  }
  DDNSTask cf = taskWith("cloudflare", "", "token", texts({"a.example.com"}));
  cf.TTL = "30";
  EXPECT_EQ("TTL 30 无效: cloudflare 接受的 TTL 为 1 (自动) 或 60-86400 秒", CheckDDNSTaskAvalid(cf).error().Message());

  // Every entry that the update loop would drop is refused with its cause;
  // blank ones are skipped there too.
  DDNSTask names = taskWith("dnspod", "id", "token", texts({"", "ok.example.com", "xn--zz.example.com"}));
  auto st = CheckDDNSTaskAvalid(names);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(kErrBadDomain, st.error().Code());
  EXPECT_EQ(0u, st.error().Message().rfind("域名 xn--zz.example.com 不正确: 标签 xn--zz 不是有效的国际化域名标签", 0))
      << st.error().Message();
  names.Domains = texts({"co.uk"});
  EXPECT_NE(std::string::npos, CheckDDNSTaskSettings(names).error().Message().find("公共后缀"));
  names.Domains = texts({"\u6d4b\u8bd5.example.com", "  "});
  EXPECT_OK(CheckDDNSTaskSettings(names));
}

TEST(DDNSTaskCheck, DomainEntriesSplitIntoZoneAndSubDomain) {
  struct Case {
    const char* entry;
    const char* zone;  // nullptr: rejected
    const char* sub;
    const char* shown = nullptr;  // the Unicode form, when checked
  };
  const Case cases[] = {
      {"a.b.c", "b.c", "a"},
      {"b.c", "b.c", ""},
      {"  a.b.c\t", "b.c", "a"},
      {"x.y.a.b.c", "b.c", "x.y.a"},
      {"p.q.com.cn", "q.com.cn", "p"},
      {"q.org.cn", "q.org.cn", ""},
      {"w.x.eu.org", "x.eu.org", "w"},
      {"com.cn", nullptr, nullptr},
      {"a", nullptr, nullptr},
      {"a:b.c", "b.c", "a"},
      {"x.y:b.c", "b.c", "x.y"},
      {":b.c", "b.c", ""},
      {"a:b", nullptr, nullptr},
      {"a:b:c.d", nullptr, nullptr},
      // Suffixes of the public suffix list, its private part included.
      {"www.example.co.uk", "example.co.uk", "www"},
      {"a.b.example.com.au", "example.com.au", "a.b"},
      {"co.uk", nullptr, nullptr},
      {"blog.alice.github.io", "alice.github.io", "blog"},
      {"github.io", nullptr, nullptr},
      {"www.example:co.uk", "co.uk", "www.example"},  // the user's own split wins
      // Letters lowered, one trailing dot dropped, ideographic dots split.
      {"Home.Example.COM", "example.com", "home", "home.example.com"},
      {"www.example.com.", "example.com", "www"},
      {"home\u3002example\uff0ecom", "example.com", "home"},
      {"*.example.com", "example.com", "*"},
      {"www.example.com..", nullptr, nullptr},
      // Internationalised labels go out in their ASCII form.
      {"\u6d4b\u8bd5.example.com", "example.com", "xn--0zwm56d", "\u6d4b\u8bd5.example.com"},
      {"www.\u6d4b\u8bd5.\u4e2d\u56fd", "xn--0zwm56d.xn--fiqs8s", "www", "www.\u6d4b\u8bd5.\u4e2d\u56fd"},
      {"B\u00dcCHER.example.de", "example.de", "xn--bcher-kva", "b\u00fccher.example.de"},
      {"xn--bcher-kva.example.de", "example.de", "xn--bcher-kva", "b\u00fccher.example.de"},
      {"\u6d4b\u8bd5:\u4f8b\u5b50.com", "xn--fsqu00a.com", "xn--0zwm56d"},
      {"a..example.com", nullptr, nullptr},
      {"xn--zz.example.com", nullptr, nullptr},       // not Punycode
      {"-home.example.com", nullptr, nullptr},        // hyphen at the start
      {"a\u200db.example.com", nullptr, nullptr},    // joiner out of context
      {"\u0661\u0662a.example.com", nullptr, nullptr},  // mixed directions
      {"w.example.c\uff1ak", nullptr, nullptr},      // a full-width colon maps to ':'
      {"w.exa mple.com", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    util::testing::LogCapture log;
    const auto got = checkParseDomains({c.entry});
    if (!c.zone) {
      EXPECT_TRUE(got.empty()) << c.entry;
      ASSERT_EQ(1u, log.Lines().size()) << c.entry;
      EXPECT_EQ(std::string(c.entry) + " 域名不正确", log.Lines()[0]);
      continue;
    }
    ASSERT_EQ(1u, got.size()) << c.entry;
    EXPECT_EQ(c.zone, got[0].DomainName) << c.entry;
    EXPECT_EQ(c.sub, got[0].SubDomain) << c.entry;
    if (c.shown) {
      EXPECT_EQ(c.shown, got[0].UnicodeName) << c.entry;
    }
    EXPECT_TRUE(got[0].UpdateStatus.empty());
    EXPECT_TRUE(log.Lines().empty()) << c.entry;
  }

  util::testing::LogCapture log;
  const auto mixed = checkParseDomains(texts({"", "  ", "localhost", "a.b.c", "b.c"}));
  ASSERT_EQ(2u, mixed.size());
  EXPECT_EQ(std::vector<std::string>{"localhost 域名不正确"}, log.Lines());
  EXPECT_EQ("a.b.c", mixed[0].String());
  EXPECT_EQ("a", mixed[0].GetSubDomain());
  EXPECT_EQ("b.c", mixed[1].String());
  EXPECT_EQ("@", mixed[1].GetSubDomain());
  EXPECT_EQ("@.b.c", mixed[1].GetFullDomain());
  EXPECT_EQ("a.b.c", mixed[0].GetFullDomain());
}

TEST(DDNSTaskCheck, AddressCacheRefreshesEveryEleventhCheckAndAfterAForcedCompare) {
  util::testing::LogCapture log;
  IpCache c;
  EXPECT_TRUE(c.Check(""));  // nothing found: "changed", cache untouched
  EXPECT_EQ("", c.Addr);
  EXPECT_TRUE(c.Check("203.0.113.7"));
  EXPECT_EQ(std::vector<std::string>{"公网地址改变:[]===>[203.0.113.7]"}, log.Lines());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(c.Check("203.0.113.7")) << i;
  EXPECT_TRUE(c.Check("203.0.113.7"));  // the forced refresh, not logged
  EXPECT_FALSE(c.Check("203.0.113.7"));
  c.ForceCompare = true;
  EXPECT_TRUE(c.Check("203.0.113.7"));
  EXPECT_FALSE(c.ForceCompare);
  EXPECT_EQ(1u, log.Lines().size());

  // Addresses compare as addresses: another spelling is no change.
  IpCache v6;
  EXPECT_TRUE(v6.Check("2001:db8::5"));
  EXPECT_FALSE(v6.Check("2001:DB8:0::5"));
  EXPECT_TRUE(v6.Check("2001:db8::6"));
  EXPECT_EQ("公网地址改变:[2001:DB8:0::5]===>[2001:db8::6]", log.Lines().back());  // the last text seen
}

Domain zoneAndSub(const char* zone, const char* sub) {
  Domain d;
  d.DomainName = zone;
  d.SubDomain = sub;
  return d;
}

int64_t fixedClock() { return 1658104200LL * 1'000'000'000; }  // 2022-07-18 08:30:00 local

TEST(DDNSTaskCheck, StatusCarriesLocalTimeAndMessage) {
  const tarnwick::testing::ScopedSetting clock(core::SetClockForTest, &fixedClock, nullptr);
  Domain d;
  d.SetDomainUpdateStatus(kUpdateFailStatus, "why");
  EXPECT_EQ("失败", d.UpdateStatus);
  EXPECT_EQ("2022-07-18 08:30:00", d.LastUpdateStatusTime);
  EXPECT_EQ("why", d.Message);
  d.SetDomainUpdateStatus(kUpdatedStatus, "");
  EXPECT_EQ("", d.Message);
}

class DDNSTaskListTest : public tarnwick::testing::ScratchStoreTest {
 protected:
  DDNSTaskListTest() : ScratchStoreTest("ddnslist") {}
  void SetUp() override {
    ScratchStoreTest::SetUp();
    UseDefaultsWithFile();
  }
  static std::string onlyKey() {
    auto l = GetDDNSTaskList();
    return l.size() == 1 ? l[0].TaskKey : "";
  }
};

TEST_F(DDNSTaskListTest, AddGivesAFreshKeyAndSavesSettingsOnly) {
  EXPECT_TRUE(GetDDNSTaskList().empty());
  DDNSTask t = taskWith("dnspod", "id", "token", texts({"a.example.com"}));
  t.TaskKey = "mine";
  t.Runtime.IpCache.Addr = "203.0.113.7";
  ASSERT_OK(DDNSTaskListAdd(t));
  ASSERT_OK(DDNSTaskListAdd(t));
  const auto list = GetDDNSTaskList();
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(16u, list[0].TaskKey.size());
  EXPECT_NE("mine", list[0].TaskKey);
  EXPECT_NE(list[0].TaskKey, list[1].TaskKey);
  EXPECT_EQ("", list[0].Runtime.IpCache.Addr);
  EXPECT_EQ(Domains{}, list[0].DomainsInfo);

  // The file holds the settings with their keys and nothing of the run-time state.
  auto back = ParseProgramConfigure(FileText());
  ASSERT_OK(back);
  ASSERT_EQ(2u, back->DDNSTaskList->size());
  EXPECT_EQ(list[1].TaskKey, (*back->DDNSTaskList)[1].TaskKey);
  EXPECT_EQ("token", (*back->DDNSTaskList)[0].DNS.Secret);
  EXPECT_EQ(std::string::npos, FileText().find("IpCache"));
  EXPECT_EQ(std::string::npos, FileText().find("DomainsInfo"));

  // Listing items: the task's keys in order, then its last results.
  DDNSTaskListSaveDomainsInfo(list[0].TaskKey, Domains{"203.0.113.7", std::vector<Domain>{zoneAndSub("example.com", "a")}, std::nullopt});
  const std::string item = core::jsonrec::Write(GetDDNSTaskList()[0]);
  EXPECT_EQ(
      R"({"TaskName":"home","TaskKey":")" + list[0].TaskKey +
          R"(","TaskType":"","Enable":true,"GetType":"","URL":null,"NetInterface":"","IPv6Reg":"",)"
          R"("Domains":["a.example.com"],"DNS":{"Name":"dnspod","ID":"id","Secret":"token"},)"
          R"("WebhookURL":"","WebhookRequestBody":"","TTL":"","DomainsInfo":{"IpAddr":"203.0.113.7",)"
          R"("IpDomains":[{"DomainName":"example.com","SubDomain":"a","UpdateStatus":"",)"
          R"("LastUpdateStatusTime":"","Message":""}],"Task":null}})",
      item);
}

TEST_F(DDNSTaskListTest, ThePrivateAddressSwitchIsWrittenOnlyWhenSet) {
  ASSERT_OK(DDNSTaskListAdd(taskWith("dnspod", "id", "token", texts({"a.example.com"}))));
  EXPECT_EQ(std::string::npos, FileText().find("AllowPrivateAddress"));
  EXPECT_EQ(std::string::npos, core::jsonrec::Write(GetDDNSTaskList()[0]).find("AllowPrivateAddress"));

  DDNSTask t = GetDDNSTaskList()[0];
  t.AllowPrivateAddress = true;
  ASSERT_OK(UpdateTaskToDDNSTaskList(t.TaskKey, t));
  const std::string file = FileText();
  EXPECT_NE(std::string::npos, file.find("\"TTL\": \"\",\n\t\t\t\"AllowPrivateAddress\": true")) << file;
  FreshStore();
  ASSERT_OK(Read(path_));
  EXPECT_TRUE(GetDDNSTaskList()[0].AllowPrivateAddress);

  t.AllowPrivateAddress = false;
  ASSERT_OK(UpdateTaskToDDNSTaskList(t.TaskKey, t));
  EXPECT_EQ(std::string::npos, FileText().find("AllowPrivateAddress"));
}

TEST_F(DDNSTaskListTest, UpdateKeepsKeyCacheAndResultsAndTheSecretOnlyForTheSameAccount) {
  struct Case {
    const char* storedName;
    const char* newName;
    const char* newID;
    const char* newSecret;
    const char* secretAfter;  // nullptr: the change is refused
  };
  const Case cases[] = {
      {"dnspod", "dnspod", "id", "", "stored"},  // the listing sent back as it came
      {"dnspod", "dnspod", "id", "new", "new"},
      {"dnspod", "dnspod", "other-id", "new", "new"},
      {"dnspod", "dnspod", "other-id", "", nullptr},  // another account: no secret to hand over
      {"dnspod", "alidns", "id", "", nullptr},        // another provider
      {"callback", "dnspod", "id", "", nullptr},      // a body template is no token
      {"cloudflare", "cloudflare", "other-id", "", "stored"},  // its "ID" plays no part
      {"callback", "callback", "id", "", ""},         // a body template emptied on purpose
      {"alidns", "callback", "other-url", "", ""},    // a GET callback; the old secret stays behind
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.storedName) + "->" + c.newName + " " + c.newID + " [" + c.newSecret + "]");
    FreshStore();
    LoadDefault(-1, 16601, -1);
    (void)DDNSTaskListAdd(taskWith(c.storedName, "id", "stored", texts({"a.b.c"})));  // no file from here on
    const std::string key = onlyKey();
    ASSERT_OK(DDNSTaskIPCacheCheck(key, "203.0.113.7"));
    DDNSTaskListSaveDomainsInfo(key, Domains{"203.0.113.7", std::nullopt, std::nullopt});

    DDNSTask change = taskWith(c.newName, c.newID, c.newSecret, {});
    change.TaskKey = "ignored";
    change.Enable = false;
    change.TTL = "120";
    // No file: an accepted change reports the failed save and holds.
    const core::Status st = UpdateTaskToDDNSTaskList(key, change);
    const auto list = GetDDNSTaskList();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(key, list[0].TaskKey);
    if (c.secretAfter == nullptr) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(kErrDDNSSecretRequired, st.error().Code());
      EXPECT_EQ("dns服务商或ID已修改,需要重新填写Secret", st.error().Message());
      EXPECT_EQ(c.storedName, list[0].DNS.Name);  // nothing of the change is taken
      EXPECT_EQ("stored", list[0].DNS.Secret);
      EXPECT_TRUE(list[0].Enable);
      continue;
    }
    EXPECT_TRUE(st.ok() || st.error().Code() != kErrDDNSSecretRequired) << st.error().Message();
    EXPECT_EQ(c.secretAfter, list[0].DNS.Secret);
    EXPECT_FALSE(list[0].Enable);
    EXPECT_EQ("120", list[0].TTL);
    EXPECT_TRUE(list[0].Domains && list[0].Domains->empty());  // no validation on change
    EXPECT_EQ("203.0.113.7", list[0].Runtime.IpCache.Addr);
    EXPECT_EQ("203.0.113.7", list[0].DomainsInfo.IpAddr);
  }
}

// A hand-edited file may repeat a key or leave it out; lookups go by key, so
// such tasks would share one cache, result and switch.
TEST_F(DDNSTaskListTest, LoadGivesEmptyAndRepeatedKeysFreshOnesThatTheNextSaveKeeps) {
  WriteFile(R"({"DDNSTaskList":[)"
            R"({"TaskName":"t0","TaskKey":"k","DNS":{"Name":"alidns","ID":"i0","Secret":"s0"}},)"
            R"({"TaskName":"t1","TaskKey":"","DNS":{"Name":"alidns","ID":"i1","Secret":"s1"}},)"
            R"({"TaskName":"t2","TaskKey":"k","Enable":true,"DNS":{"Name":"dnspod","ID":"i2","Secret":"s2"}},)"
            R"({"TaskName":"t3","TaskKey":"j"},)"
            R"({"TaskName":"t4","Domains":["a.b.c"]}]})");
  std::vector<std::string> keys;
  {
    util::testing::LogCapture log;
    FreshStore();
    ASSERT_OK(Read(path_));
    for (const auto& t : GetDDNSTaskList()) keys.push_back(t.TaskKey);
    ASSERT_EQ(5u, keys.size());
    EXPECT_EQ("k", keys[0]);  // the first holder of a key keeps it
    EXPECT_EQ("j", keys[3]);
    for (int i : {1, 2, 4}) {
      EXPECT_EQ(16u, keys[i].size()) << i;
      EXPECT_EQ(1u, log.Count("[t" + std::to_string(i) + "]")) << i;
    }
    ASSERT_EQ(3u, log.Lines().size());
    EXPECT_EQ("DDNS任务[t2]的TaskKey[k]为空或与其他任务重复,已改为[" + keys[2] + "]", log.Lines()[1]);
    EXPECT_EQ(5u, std::set<std::string>(keys.begin(), keys.end()).size());
  }
  // Nothing else of a task changes, and each key reaches its own task.
  const auto list = GetDDNSTaskList();
  EXPECT_EQ("dnspod", list[2].DNS.Name);
  EXPECT_EQ("s2", list[2].DNS.Secret);
  EXPECT_EQ(texts({"a.b.c"}), *list[4].Domains);
  ASSERT_OK(EnableDDNSTaskByKey(keys[2], false));
  ASSERT_TRUE(*DDNSTaskIPCacheCheck(keys[2], "203.0.113.7"));
  EXPECT_FALSE(GetDDNSTaskList()[2].Enable);
  EXPECT_EQ("", GetDDNSTaskList()[0].Runtime.IpCache.Addr);

  // That save wrote the new keys: a restart finds them and logs nothing.
  util::testing::LogCapture log;
  FreshStore();
  ASSERT_OK(Read(path_));
  std::vector<std::string> again;
  for (const auto& t : GetDDNSTaskList()) again.push_back(t.TaskKey);
  EXPECT_EQ(keys, again);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DDNSTaskListTest, UnknownKeysAndFailedSaves) {
  EXPECT_EQ("找不到需要删除的DDNS任务", DDNSTaskListDelete("nope").error().Message());
  EXPECT_EQ("找不到需要更新的DDNS任务", UpdateTaskToDDNSTaskList("nope", DDNSTask{}).error().Message());
  EXPECT_EQ("开关DDNS任务失败,TaskKey不存在", EnableDDNSTaskByKey("nope", true).error().Message());
  EXPECT_EQ("找不到key对应的DDNS任务", DDNSTaskIPCacheCheck("nope", "203.0.113.7").error().Message());
  SetDDNSTaskIpCacheForceCompareByTaskKey("nope", true);
  DDNSTaskListSaveDomainsInfo("nope", Domains{});
  EXPECT_TRUE(GetDDNSTaskList().empty());

  ASSERT_OK(DDNSTaskListAdd(taskWith("alidns", "i", "s", texts({"a.b.c"}))));
  ASSERT_OK(DDNSTaskListAdd(taskWith("dnspod", "i", "s", texts({"a.b.c"}))));
  const std::string first = GetDDNSTaskList()[0].TaskKey;
  ASSERT_OK(EnableDDNSTaskByKey(first, false));
  EXPECT_FALSE(GetDDNSTaskList()[0].Enable);
  ASSERT_OK(DDNSTaskListDelete(first));
  ASSERT_EQ(1u, GetDDNSTaskList().size());
  EXPECT_EQ("dnspod", GetDDNSTaskList()[0].DNS.Name);
  EXPECT_EQ(std::string::npos, FileText().find(first));

  // Without a file every save fails, and every change holds all the same.
  FreshStore();
  ASSERT_FALSE(Read("").ok());
  LoadDefault(-1, 16601, -1);
  EXPECT_FALSE(DDNSTaskListAdd(taskWith("alidns", "i", "s", texts({"a.b.c"}))).ok());
  ASSERT_EQ(1u, GetDDNSTaskList().size());
  EXPECT_FALSE(EnableDDNSTaskByKey(onlyKey(), false).ok());
  EXPECT_FALSE(GetDDNSTaskList()[0].Enable);
  EXPECT_FALSE(DDNSTaskListDelete(onlyKey()).ok());
  EXPECT_TRUE(GetDDNSTaskList().empty());
}

TEST_F(DDNSTaskListTest, BackOffDoublesToThirtyMinutesAndAnyChangeResetsIt) {
  constexpr int64_t kMin = 60'000'000'000;
  const int64_t expected[] = {0, 0, kMin, 2 * kMin, 4 * kMin, 8 * kMin, 16 * kMin, 30 * kMin, 30 * kMin, 30 * kMin};
  for (int failures = 0; failures < 10; ++failures)
    EXPECT_EQ(expected[failures], DomainBackOffNanos(failures)) << failures;

  ASSERT_OK(DDNSTaskListAdd(taskWith("alidns", "i", "s", texts({"a.b.c"}))));
  const std::string key = onlyKey();
  ASSERT_TRUE(*DDNSTaskIPCacheCheck(key, "203.0.113.7"));
  Domain d = zoneAndSub("b.c", "a");
  d.SetDomainUpdateStatus(kUpdateFailStatus, "why");
  DDNSTaskDomainFailed(key, d, 5);
  DDNSTaskDomainFailed(key, d, 7);
  auto b = GetDDNSTaskList()[0].Runtime.BackOff;
  ASSERT_EQ(1u, b.count("a.b.c"));
  EXPECT_EQ(2, b["a.b.c"].Failures);
  EXPECT_EQ(7, b["a.b.c"].LastFailureNanos);
  EXPECT_EQ("why", b["a.b.c"].Message);
  DDNSTaskDomainSucceeded(key, "a.b.c");
  EXPECT_TRUE(GetDDNSTaskList()[0].Runtime.BackOff.empty());

  // A switch (or an edit) forgets the back-off and has the next pass try.
  DDNSTaskDomainFailed(key, d, 9);
  ASSERT_FALSE(*DDNSTaskIPCacheCheck(key, "203.0.113.7"));
  ASSERT_OK(EnableDDNSTaskByKey(key, true));
  EXPECT_TRUE(GetDDNSTaskList()[0].Runtime.BackOff.empty());
  EXPECT_TRUE(*DDNSTaskIPCacheCheck(key, "203.0.113.7"));
  DDNSTaskDomainFailed(key, d, 9);
  ASSERT_OK(UpdateTaskToDDNSTaskList(key, taskWith("alidns", "i", "", texts({"a.b.c"}))));
  EXPECT_TRUE(GetDDNSTaskList()[0].Runtime.BackOff.empty());
  EXPECT_EQ("s", GetDDNSTaskList()[0].DNS.Secret);
}

TEST_F(DDNSTaskListTest, OneFamilyTasksWriteAsBeforeAndDualStackSettingsSurviveARestart) {
  // A one-family task: none of the dual-stack or site keys reach the file,
  // and reading the file back and saving it again writes the same bytes.
  ASSERT_OK(DDNSTaskListAdd(taskWith("dnspod", "id", "token", texts({"a.example.com"}))));
  const std::string oneFamily = FileText();
  for (const char* key : {"IPv6GetType", "IPv6URL", "IPv6NetInterface", "Endpoint", "IPv6DomainsInfo"}) {
    EXPECT_EQ(std::string::npos, oneFamily.find(key)) << key;
    EXPECT_EQ(std::string::npos, core::jsonrec::Write(GetDDNSTaskList()[0]).find(key)) << key;
  }
  FreshStore();
  ASSERT_TRUE(Read(path_).ok());
  ASSERT_OK(EnableDDNSTaskByKey(onlyKey(), true));  // a save that changes nothing
  EXPECT_EQ(oneFamily, FileText());

  DDNSTask t = GetDDNSTaskList()[0];
  t.TaskType = kDualStackTaskType;
  t.GetType = "url";
  t.URL = texts({"https://v4.example.net"});
  t.IPv6GetType = "netInterface";
  t.IPv6NetInterface = "eth0";
  t.IPv6Reg = "::5$";
  t.IPv6URL = texts({"https://v6.example.net"});
  t.DNS.Endpoint = kDnspodInternational;
  ASSERT_OK(UpdateTaskToDDNSTaskList(t.TaskKey, t));
  const std::string dual = FileText();
  EXPECT_NE(std::string::npos, dual.find("\"TaskType\": \"IPv4+IPv6\"")) << dual;
  EXPECT_NE(std::string::npos, dual.find("\"IPv6GetType\": \"netInterface\"")) << dual;
  EXPECT_NE(std::string::npos, dual.find("\"Endpoint\": \"intl\"")) << dual;
  FreshStore();
  ASSERT_TRUE(Read(path_).ok());
  EXPECT_EQ(t, static_cast<const DDNSTask&>(GetDDNSTaskList()[0]));
  ASSERT_OK(EnableDDNSTaskByKey(onlyKey(), true));
  EXPECT_EQ(dual, FileText());

  // Back to one family: the second family's keys leave the file with their values.
  t.TaskType = "IPv4";
  t.IPv6GetType.clear();
  t.IPv6NetInterface.clear();
  t.IPv6URL.reset();
  ASSERT_OK(UpdateTaskToDDNSTaskList(t.TaskKey, t));
  EXPECT_EQ(std::string::npos, FileText().find("IPv6GetType"));
}

TEST_F(DDNSTaskListTest, EachFamilyHasItsOwnCacheAndResults) {
  DDNSTask t = taskWith("dnspod", "id", "token", texts({"a.example.com"}));
  t.TaskType = kDualStackTaskType;
  ASSERT_OK(CheckDDNSTaskAvalid(t));
  EXPECT_EQ(DefaultIPv4AddressServices(), *t.URL);
  EXPECT_EQ(DefaultIPv6AddressServices(), *t.IPv6URL);
  ASSERT_OK(DDNSTaskListAdd(t));
  const std::string key = onlyKey();
  const auto first = TaskFamily::First;
  const auto second = TaskFamily::Second;

  EXPECT_TRUE(*DDNSTaskIPCacheCheck(key, "203.0.113.7", first));
  EXPECT_TRUE(*DDNSTaskIPCacheCheck(key, "2001:db8::5", second));  // the IPv4 address is not the cache's
  EXPECT_FALSE(*DDNSTaskIPCacheCheck(key, "203.0.113.7", first));
  EXPECT_FALSE(*DDNSTaskIPCacheCheck(key, "2001:db8::5", second));
  SetDDNSTaskIpCacheForceCompareByTaskKey(key, true, second);
  EXPECT_FALSE(*DDNSTaskIPCacheCheck(key, "203.0.113.7", first));
  EXPECT_TRUE(*DDNSTaskIPCacheCheck(key, "2001:db8::5", second));

  // Before a pass the listing shows empty results for both families.
  EXPECT_EQ(Domains{}, GetDDNSTaskList()[0].IPv6DomainsInfo.value());
  DDNSTaskListSaveDomainsInfo(key, Domains{"2001:db8::5", std::nullopt, std::nullopt}, second);
  DDNSTaskListSaveDomainsInfo(key, Domains{"203.0.113.7", std::nullopt, std::nullopt}, first);
  auto item = GetDDNSTaskList()[0];
  EXPECT_EQ("203.0.113.7", item.DomainsInfo.IpAddr);
  EXPECT_EQ("2001:db8::5", item.IPv6DomainsInfo->IpAddr);

  // Each family backs off on its own.
  Domain d = zoneAndSub("example.com", "a");
  d.UpdateStatus = kUpdateFailStatus;
  DDNSTaskDomainFailed(key, d, 1, second);
  const DDNSTask stored = GetDDNSTaskList()[0];
  EXPECT_TRUE(stored.Runtime.BackOff.empty());
  EXPECT_EQ(1, stored.Runtime.Second.BackOff.at("a.example.com").Failures);
  EXPECT_EQ(1, FamilyView(stored, second).Runtime.BackOff.at("a.example.com").Failures);
  EXPECT_TRUE(FamilyView(stored, first).Runtime.BackOff.empty());

  // A task changed to one family forgets the second's state and shows none.
  t = stored;
  t.TaskType = "IPv4";
  ASSERT_OK(UpdateTaskToDDNSTaskList(key, t));
  DDNSTaskListSaveDomainsInfo(key, Domains{"2001:db8::6", std::nullopt, std::nullopt}, second);
  item = GetDDNSTaskList()[0];
  EXPECT_FALSE(item.IPv6DomainsInfo);
  EXPECT_TRUE(item.Runtime.Second.BackOff.empty());
  EXPECT_EQ("", item.Runtime.Second.IpCache.Addr);
}

TEST(DDNSTaskCheck, OnlyDnspodHasASecondSite) {
  struct Case {
    const char* provider;
    const char* endpoint;
    bool ok;
  };
  const Case cases[] = {
      {"dnspod", "", true}, {"dnspod", "intl", true}, {"dnspod", "INTL", false},
      {"dnspod", "dnspod.com", false}, {"alidns", "intl", false}, {"cloudflare", "intl", false},
  };
  for (const Case& c : cases) {
    DDNSTask t = taskWith(c.provider, "id", "secret", texts({"a.example.com"}));
    t.DNS.Endpoint = c.endpoint;
    const core::Status st = CheckDDNSTaskAvalid(t);
    EXPECT_EQ(c.ok, st.ok()) << c.provider << " " << c.endpoint;
    if (!st.ok()) {
      EXPECT_EQ(kErrBadEndpoint, st.error().Code());
    }
  }
}

}  // namespace
}  // namespace tarnwick::config
