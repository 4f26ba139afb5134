#include "config/safe_list.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "config/password.h"
#include "config/safe_check.h"
#include "config/safe_test_fixture.h"
#include "config/store.h"
#include "core/testing/assert_ok.h"

namespace tarnwick::config {
namespace {

using testing_safe::kStart;
using testing_safe::SafeStoreTest;

constexpr const char* kSaveDisabled = "配置文件不存在,不作保存";

std::vector<std::string> ips(const std::vector<WhiteListItem>& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e.IP);
  return out;
}
std::vector<std::string> ips(const std::vector<BlackListItem>& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e.IP);
  return out;
}

std::string basic(const std::string& base64) { return "Basic " + base64; }

// --- add and renew ---

TEST_F(SafeStoreTest, AddAppendsRenewKeepsPlaceAndSaves) {
  UseDefaultsWithFile();
  auto a = WhiteListAdd("10.0.0.1", 2);
  ASSERT_OK(a.SaveStatus);
  EXPECT_EQ("2022-07-18 10:30:00", a.EffectiveTime);  // the half second is dropped
  (void)WhiteListAdd("10.0.0.2", 0);

  // A renewal counts from now, even when the old time was later.
  SetNow(kStart + 60);
  auto r = WhiteListAdd("10.0.0.1", 1);
  ASSERT_OK(r.SaveStatus);
  EXPECT_EQ("2022-07-18 09:31:00", r.EffectiveTime);

  const std::vector<WhiteListItem> want{{"10.0.0.1", "2022-07-18 09:31:00"},
                                        {"10.0.0.2", TimeAfterHours(36)}};
  EXPECT_EQ(want, *GetProgramConfigure().WhiteListConfigure.WhiteList);
  EXPECT_EQ(want, *FileRecord().WhiteListConfigure.WhiteList);
}

TEST_F(SafeStoreTest, AddStoresAnyAddressTextUnchanged) {
  UseDefaultsWithoutFile();
  (void)WhiteListAdd("", 1);
  (void)BlackListAdd(" not an address ", 1);
  EXPECT_EQ(std::vector<std::string>{""}, ips(GetWhiteList()));
  EXPECT_EQ(std::vector<std::string>{" not an address "}, ips(GetBlackList()));
  EXPECT_TRUE(SafeCheck("whitelist", ""));
}

struct LifeCase {
  const char* name;
  bool white;
  int32_t activelife;  // the whitelist's default life at the time of the add
  int32_t life;
  const char* effective;
};

// Now is 2022-07-18 08:30:00.5.
const LifeCase kLives[] = {
    {"WhiteDefault", true, 36, 0, "2022-07-19 20:30:00"},
    {"WhiteNegativeTakesDefault", true, 36, -5, "2022-07-19 20:30:00"},
    {"WhiteChangedDefault", true, 2, 0, "2022-07-18 10:30:00"},
    {"WhiteZeroDefaultLapsesAtOnce", true, 0, 0, "2022-07-18 08:30:00"},
    {"WhiteNegativeDefaultLapsed", true, -1, 0, "2022-07-18 07:30:00"},
    {"WhiteOwnLife", true, 36, 1, "2022-07-18 09:30:00"},
    {"BlackDefault", false, 36, 0, "2098-08-06 02:30:00"},  // 666666 hours
    {"BlackNegativeTakesDefault", false, 36, -100, "2098-08-06 02:30:00"},
    // Beyond 2.56 million hours a nanosecond duration would overflow; seconds
    // do not, so the time is exact up to the last four-digit year.
    {"BeyondNanosecondRange", false, 36, 2'600'000, "2319-02-25 16:30:00"},
    {"CappedAtLastSecond", true, 36, std::numeric_limits<int32_t>::max(), "9999-12-31 23:59:59"},
    {"BlackCapped", false, 36, 70'000'000, "9999-12-31 23:59:59"},
    {"FloorAtFirstSecond", true, std::numeric_limits<int32_t>::min(), 0, "0001-01-01 00:00:00"},
};

class ListLife : public SafeStoreTest, public ::testing::WithParamInterface<LifeCase> {};

TEST_P(ListLife, GivesEffectiveTime) {
  UseDefaultsWithoutFile();
  const auto& c = GetParam();
  LockConfigureForWrite()->WhiteListConfigure.BaseConfigure.ActivelifeDuration = c.activelife;
  const auto r = c.white ? WhiteListAdd("10.9.9.9", c.life) : BlackListAdd("10.9.9.9", c.life);
  EXPECT_EQ(c.effective, r.EffectiveTime);
  // The text reads back, so the entry acts on admission as its time says.
  const bool live = core::ParseLocalTimeText(c.effective).value() > kStart;
  EXPECT_EQ(live, SafeCheck(c.white ? "whitelist" : "blacklist", "10.9.9.9") == c.white);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListLife, ::testing::ValuesIn(kLives),
                         [](const auto& info) { return std::string(info.param.name); });

// --- delete ---

TEST_F(SafeStoreTest, DeleteRemovesEveryEntryOfTheAddress) {
  UseFile(R"({"WhiteListConfigure": {"WhiteList": [
      {"IP": "10.0.0.5", "Effectivetime": "2022-07-18 08:00:00"},
      {"IP": "10.0.0.6", "Effectivetime": "2030-01-01 00:00:00"},
      {"IP": "10.0.0.5", "Effectivetime": "2030-01-01 00:00:00"}]}})");
  EXPECT_FALSE(SafeCheck("whitelist", "10.0.0.5"));  // the lapsed first entry decides
  ASSERT_OK(WhiteListDelete("10.0.0.5"));
  EXPECT_EQ(std::vector<std::string>{"10.0.0.6"}, ips(*FileRecord().WhiteListConfigure.WhiteList));
  ASSERT_OK(WhiteListDelete("10.0.0.6"));
  // Emptied entry by entry: written as [] rather than null.
  EXPECT_NE(std::string::npos, FileText().find("\"WhiteList\": []")) << FileText();
}

TEST_F(SafeStoreTest, DeletingAnUnlistedAddressSucceedsWithoutWriting) {
  UseDefaultsWithFile();
  (void)BlackListAdd("10.0.0.7", 1);
  OverwriteFile("untouched");
  EXPECT_OK(BlackListDelete("10.0.0.8"));
  EXPECT_OK(WhiteListDelete("10.0.0.7"));
  EXPECT_EQ("untouched", FileText());
  ASSERT_OK(BlackListDelete("10.0.0.7"));
  EXPECT_EQ(std::vector<BlackListItem>{}, *FileRecord().BlackListConfigure.BlackList);
  EXPECT_TRUE(SafeCheck("blacklist", "10.0.0.7"));
}

// --- purge and listing ---

TEST_F(SafeStoreTest, ListingPurgesLapsedAndUnreadableEntriesAndSaves) {
  UseFile(R"({"WhiteListConfigure": {"WhiteList": [
      {"IP": "a", "Effectivetime": "2022-07-18 09:00:00"},
      {"IP": "b", "Effectivetime": "2022-07-18 08:30:00"},
      {"IP": "c", "Effectivetime": "yesterday"},
      {"IP": "d", "Effectivetime": "2023-01-01 00:00:00"}]},
    "BlackListConfigure": {"BlackList": [
      {"IP": "x", "Effectivetime": "2020-01-01 00:00:00"},
      {"IP": "y", "Effectivetime": "2099-01-01 00:00:00"}]}})");
  // Lapsed entries stay until a list is viewed.
  EXPECT_EQ(4u, GetProgramConfigure().WhiteListConfigure.WhiteList->size());
  EXPECT_EQ((std::vector<std::string>{"a", "d"}), ips(GetWhiteList()));
  EXPECT_EQ((std::vector<std::string>{"a", "d"}), ips(*FileRecord().WhiteListConfigure.WhiteList));
  // The blacklist is purged only when it is listed itself.
  EXPECT_EQ(2u, FileRecord().BlackListConfigure.BlackList->size());
  EXPECT_EQ(std::vector<std::string>{"y"}, ips(GetBlackList()));
  EXPECT_EQ(std::vector<std::string>{"y"}, ips(*FileRecord().BlackListConfigure.BlackList));
}

TEST_F(SafeStoreTest, PurgeWithNothingToRemoveDoesNotWrite) {
  UseDefaultsWithFile();
  (void)WhiteListAdd("10.0.0.1", 1);
  OverwriteFile("untouched");
  EXPECT_OK(WhiteListFlush());
  EXPECT_OK(BlackListFlush());  // a null list
  EXPECT_EQ(std::vector<std::string>{"10.0.0.1"}, ips(GetWhiteList()));
  EXPECT_TRUE(GetBlackList().empty());
  EXPECT_EQ("untouched", FileText());

  SetNow(kStart + 3600);
  EXPECT_OK(WhiteListFlush());
  EXPECT_EQ(std::vector<WhiteListItem>{}, *FileRecord().WhiteListConfigure.WhiteList);
}

TEST_F(SafeStoreTest, FlushLockedRunsUnderTheCallersLock) {
  UseDefaultsWithFile();
  (void)BlackListAdd("10.0.0.1", 1);
  SetNow(kStart + 3600);
  {
    auto c = LockConfigureForWrite();
    EXPECT_OK(BlackListFlushLocked(*c));
    EXPECT_OK(WhiteListFlushLocked(*c));
    EXPECT_TRUE(c->BlackListConfigure.BlackList->empty());
  }
  EXPECT_TRUE(FileRecord().BlackListConfigure.BlackList->empty());
}

// --- failed saves ---

TEST_F(SafeStoreTest, FailedSaveKeepsTheChangeAndIsReported) {
  UseDefaultsWithoutFile();
  auto first = WhiteListAdd("10.0.0.1", 1);
  EXPECT_FALSE(first.SaveStatus.ok());
  EXPECT_EQ("2022-07-18 09:30:00", first.EffectiveTime);
  EXPECT_TRUE(SafeCheck("whitelist", "10.0.0.1"));

  auto black = BlackListAdd("10.0.0.2", 1);
  ASSERT_FALSE(black.SaveStatus.ok());
  EXPECT_EQ(kSaveDisabled, black.SaveStatus.error().Message());
  EXPECT_FALSE(SafeCheck("blacklist", "10.0.0.2"));

  auto del = BlackListDelete("10.0.0.2");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(kSaveDisabled, del.error().Message());
  EXPECT_TRUE(SafeCheck("blacklist", "10.0.0.2"));

  SetNow(kStart + 7200);
  EXPECT_FALSE(WhiteListFlush().ok());
  EXPECT_TRUE(GetProgramConfigure().WhiteListConfigure.WhiteList->empty());

  (void)WhiteListAdd("10.0.0.3", 1);
  SetNow(kStart + 4 * 3600);
  EXPECT_TRUE(GetWhiteList().empty());  // the listing ignores the failed save

  auto set = SetWhiteListBaseConfigure(12, "u", "acct", "pw");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(kSaveDisabled, set.error().Message());
  EXPECT_EQ(12, GetWhiteListBaseConfigure().ActivelifeDuration);
}

// --- self-service settings and Basic authentication ---

TEST_F(SafeStoreTest, BaseConfigureStoresThePasswordHashed) {
  UseDefaultsWithFile();
  ASSERT_OK(SetWhiteListBaseConfigure(48, "abc", "user", "s3cret"));
  const auto got = GetWhiteListBaseConfigure();
  EXPECT_EQ("abc", got.URL);
  EXPECT_EQ(48, got.ActivelifeDuration);
  EXPECT_EQ("user", got.BasicAccount);
  EXPECT_TRUE(IsPasswordHash(got.BasicPassword)) << got.BasicPassword;
  EXPECT_TRUE(VerifyPassword(got.BasicPassword, "s3cret"));
  EXPECT_EQ(std::string::npos, FileText().find("s3cret"));
  EXPECT_EQ(got, FileRecord().WhiteListConfigure.BaseConfigure);

  // The new default life applies to the next add.
  EXPECT_EQ(TimeAfterHours(48), WhiteListAdd("10.0.0.1", 0).EffectiveTime);

  // An empty password keeps the stored one; so does the stored hash handed back.
  ASSERT_OK(SetWhiteListBaseConfigure(1, "", "other", ""));
  EXPECT_EQ(got.BasicPassword, GetWhiteListBaseConfigure().BasicPassword);
  ASSERT_OK(SetWhiteListBaseConfigure(1, "", "other", got.BasicPassword));
  EXPECT_EQ(got.BasicPassword, GetWhiteListBaseConfigure().BasicPassword);

  ASSERT_OK(SetWhiteListBaseConfigure(1, "", "other", "new"));
  EXPECT_TRUE(VerifyPassword(GetWhiteListBaseConfigure().BasicPassword, "new"));
}

struct AuthCase {
  const char* name;
  const char* account;
  const char* password;
  const char* header;
  bool match;
};

// dXNlcjpzM2NyZXQ= is base64 "user:s3cret".
const AuthCase kAuth[] = {
    {"Exact", "user", "s3cret", "Basic dXNlcjpzM2NyZXQ=", true},
    {"WrongPassword", "user", "other", "Basic dXNlcjpzM2NyZXQ=", false},
    {"WrongAccount", "users", "s3cret", "Basic dXNlcjpzM2NyZXQ=", false},
    {"SchemeCase", "user", "s3cret", "basic dXNlcjpzM2NyZXQ=", false},
    {"OtherScheme", "user", "s3cret", "Bearer dXNlcjpzM2NyZXQ=", false},
    {"ExtraBlank", "user", "s3cret", "Basic  dXNlcjpzM2NyZXQ=", false},
    {"TrailingBlank", "user", "s3cret", "Basic dXNlcjpzM2NyZXQ= ", false},
    {"MissingPadding", "user", "s3cret", "Basic dXNlcjpzM2NyZXQ", false},
    {"NonCanonicalBits", "user", "s3cret", "Basic dXNlcjpzM2NyZXR=", false},
    {"Empty", "user", "s3cret", "", false},
    {"NoAccountSet", "", "s3cret", "Basic OnMzY3JldA==", false},  // ":s3cret"
    {"NoPasswordSet", "user", "", "Basic dXNlcjo=", false},        // "user:"
    {"AccountWithColon", "a:b", "c", "Basic YTpiOmM=", true},       // "a:b:c"
    {"ColonSplitElsewhere", "a", "b:c", "Basic YTpiOmM=", true},
    {"ColonWrongAccount", "a:b", "b:c", "Basic YTpiOmM=", false},
};

class BasicAuth : public SafeStoreTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(BasicAuth, MatchesOnlyTheExactCredential) {
  UseDefaultsWithoutFile();
  const auto& c = GetParam();
  (void)SetWhiteListBaseConfigure(36, "", c.account, c.password);
  EXPECT_EQ(c.match, WhiteListBasicAuthMatch(GetWhiteListBaseConfigure(), c.header));
}

INSTANTIATE_TEST_SUITE_P(Cases, BasicAuth, ::testing::ValuesIn(kAuth),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SafeStoreTest, BasicAuthAcceptsAHandWrittenClearPassword) {
  UseFile(R"({"WhiteListConfigure": {"BaseConfigure":
      {"URL": "wl", "BasicAccount": "user", "BasicPassword": "s3cret"}}})");
  EXPECT_TRUE(WhiteListBasicAuthMatch(GetWhiteListBaseConfigure(), basic("dXNlcjpzM2NyZXQ=")));
  EXPECT_FALSE(WhiteListBasicAuthMatch(GetWhiteListBaseConfigure(), basic("dXNlcjpzM2NyZXI=")));
}

// CPU time of this thread: the shortest of a few runs is what the check
// costs, whatever else the machine is doing.
double fastestCheckMillis(const WhiteListBaseConfigure& conf, const std::string& header) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    EXPECT_FALSE(WhiteListBasicAuthMatch(conf, header)) << header;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    best = std::min(best, (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
  }
  return best;
}

TEST_F(SafeStoreTest, BasicCheckCostsTheSameWhateverIsWrong) {
  UseDefaultsWithoutFile();
  (void)SetWhiteListBaseConfigure(36, "", "user", "s3cret");
  const WhiteListBaseConfigure conf = GetWhiteListBaseConfigure();
  // Right account, wrong password: the password is verified (a slow hash).
  const double full = fastestCheckMillis(conf, "Basic dXNlcjpzM2NyZXI=");  // user:s3crer
  // Nothing about the account, not even its length, may cut the work short.
  for (const char* header : {"Basic dXM6czNjcmV0",         // us:s3cret
                             "Basic dXNlcnM6czNjcmV0",     // users:s3cret
                             "Basic dXNlcg==",             // user
                             "Basic bm90LWJhc2U2NA",       // not Base64
                             "Basic "}) {
    EXPECT_GT(fastestCheckMillis(conf, header), full / 2) << header;
  }
}

}  // namespace
}  // namespace tarnwick::config
