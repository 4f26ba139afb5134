#include "config/safe_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/safe_list.h"
#include "config/safe_test_fixture.h"
#include "config/store.h"

namespace tarnwick::config {
namespace {

using testing_safe::kStart;
using testing_safe::SafeStoreTest;

const std::string kLive = core::LocalTimeText(kStart + 3600);
const std::string kLapsed = core::LocalTimeText(kStart - 1);

struct PolicyCase {
  const char* mode;
  const char* host;
  bool admit;
};

// Both lists hold the same addresses: 10.0.0.1 in effect, 10.0.0.2 lapsed,
// 10.0.0.4 with an unreadable time, 2001:db8::1 in effect (short form).
const PolicyCase kPolicy[] = {
    {"whitelist", "10.0.0.1", true},
    {"whitelist", "10.0.0.2", false},   // lapsed
    {"whitelist", "10.0.0.3", false},   // unlisted
    {"whitelist", "10.0.0.4", false},   // unreadable time: never in effect
    {"whitelist", "::ffff:10.0.0.1", false},  // mapped form is another text
    {"whitelist", "2001:db8::1", true},
    {"whitelist", "2001:0db8:0000:0000:0000:0000:0000:0001", false},
    {"whitelist", "", false},
    {"blacklist", "10.0.0.1", false},
    {"blacklist", "10.0.0.2", true},
    {"blacklist", "10.0.0.3", true},
    {"blacklist", "10.0.0.4", true},
    {"blacklist", "::ffff:10.0.0.1", true},
    {"blacklist", "2001:db8::1", false},
    {"blacklist", "2001:0db8:0000:0000:0000:0000:0000:0001", true},
    {"", "10.0.0.1", false},  // the empty mode is the blacklist
    {"", "10.0.0.2", true},
    {"", "10.0.0.3", true},
    {"Whitelist", "10.0.0.1", false},  // any other mode refuses everyone
    {"black", "10.0.0.3", false},
    {"whitelist ", "10.0.0.1", false},
};

class SafeCheckPolicy : public SafeStoreTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(SafeCheckPolicy, AdmitsOrRefuses) {
  UseDefaultsWithoutFile();
  {
    auto c = LockConfigureForWrite();
    c->WhiteListConfigure.WhiteList = std::vector<WhiteListItem>{
        {"10.0.0.1", kLive}, {"10.0.0.2", kLapsed}, {"10.0.0.4", "2022-07-18 8:30:00"},
        {"2001:db8::1", kLive}};
    c->BlackListConfigure.BlackList = std::vector<BlackListItem>{
        {"10.0.0.1", kLive}, {"10.0.0.2", kLapsed}, {"10.0.0.4", "never"},
        {"2001:db8::1", kLive}};
  }
  const auto& p = GetParam();
  EXPECT_EQ(p.admit, SafeCheck(p.mode, p.host)) << "mode [" << p.mode << "] host " << p.host;
}

INSTANTIATE_TEST_SUITE_P(Cases, SafeCheckPolicy, ::testing::ValuesIn(kPolicy));

TEST_F(SafeStoreTest, EmptyListsRefuseAllOnWhitelistAndAdmitAllOnBlacklist) {
  UseDefaultsWithoutFile();
  EXPECT_FALSE(SafeCheck("whitelist", "127.0.0.1"));
  EXPECT_TRUE(SafeCheck("blacklist", "127.0.0.1"));
  EXPECT_TRUE(SafeCheck("", "127.0.0.1"));
}

TEST_F(SafeStoreTest, FirstEntryOfAnAddressDecides) {
  UseDefaultsWithoutFile();
  {
    auto c = LockConfigureForWrite();
    c->WhiteListConfigure.WhiteList =
        std::vector<WhiteListItem>{{"10.0.0.9", kLapsed}, {"10.0.0.9", kLive}};
    c->BlackListConfigure.BlackList =
        std::vector<BlackListItem>{{"10.0.0.9", kLive}, {"10.0.0.9", kLapsed}};
  }
  EXPECT_FALSE(SafeCheck("whitelist", "10.0.0.9"));
  EXPECT_FALSE(SafeCheck("blacklist", "10.0.0.9"));
}

// Expiry is judged on every check, not when the lists were last read: the
// entry flips at its effective second without any change to the record.
TEST_F(SafeStoreTest, EntryLapsesAtItsEffectiveSecond) {
  UseDefaultsWithoutFile();
  const int64_t until = kStart + 36 * 3600;
  ASSERT_EQ(core::LocalTimeText(until), WhiteListAdd("10.1.1.1", 0).EffectiveTime);
  ASSERT_EQ(core::LocalTimeText(until), BlackListAdd("10.1.1.1", 36).EffectiveTime);
  EXPECT_TRUE(SafeCheck("whitelist", "10.1.1.1"));
  EXPECT_FALSE(SafeCheck("blacklist", "10.1.1.1"));

  SetNow(until - 1, 999'999'999);
  EXPECT_TRUE(SafeCheck("whitelist", "10.1.1.1"));
  EXPECT_FALSE(SafeCheck("blacklist", "10.1.1.1"));

  SetNow(until);
  EXPECT_FALSE(SafeCheck("whitelist", "10.1.1.1"));
  EXPECT_TRUE(SafeCheck("blacklist", "10.1.1.1"));
}

// Every change, through the list operations or straight through the write
// lock, counts from the very next check.
TEST_F(SafeStoreTest, ChangeIsEffectiveForTheNextCheck) {
  UseDefaultsWithoutFile();
  EXPECT_FALSE(SafeCheck("whitelist", "10.2.2.2"));
  (void)WhiteListAdd("10.2.2.2", 1);
  EXPECT_TRUE(SafeCheck("whitelist", "10.2.2.2"));
  (void)WhiteListDelete("10.2.2.2");
  EXPECT_FALSE(SafeCheck("whitelist", "10.2.2.2"));

  EXPECT_TRUE(SafeCheck("blacklist", "10.2.2.2"));
  {
    auto c = LockConfigureForWrite();
    c->BlackListConfigure.BlackList = std::vector<BlackListItem>{{"10.2.2.2", kLive}};
  }
  EXPECT_FALSE(SafeCheck("blacklist", "10.2.2.2"));
  // Only the time of a known address changes: it is read afresh.
  LockConfigureForWrite()->BlackListConfigure.BlackList->front().EffectiveTime = kLapsed;
  EXPECT_TRUE(SafeCheck("blacklist", "10.2.2.2"));
  LockConfigureForWrite()->BlackListConfigure.BlackList->front().EffectiveTime = "bad";
  EXPECT_TRUE(SafeCheck("blacklist", "10.2.2.2"));
  LockConfigureForWrite()->BlackListConfigure.BlackList->front().EffectiveTime = kLive;
  EXPECT_FALSE(SafeCheck("blacklist", "10.2.2.2"));

  FreshStore();  // another store counts at once, before anything is written to it
  EXPECT_TRUE(SafeCheck("blacklist", "10.2.2.2"));
  UseDefaultsWithoutFile();
  EXPECT_TRUE(SafeCheck("blacklist", "10.2.2.2"));
}

// Checks on several threads while the list changes: a check that began after
// a change ended sees it (run under TSan to see the handover).
TEST_F(SafeStoreTest, ChecksOnManyThreadsFollowChanges) {
  UseDefaultsWithoutFile();
  // phase % 4: 0 unlisted, 1 being added, 2 listed, 3 being deleted.
  std::atomic<int> phase{0};
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> pinned{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 4; ++t) {
    checkers.emplace_back([&] {
      while (!stop) {
        const int before = phase.load();
        const bool admitted = SafeCheck("whitelist", "10.3.3.3");
        // Only a settled phase that held for the whole check pins the answer.
        if (before % 2 == 0 && phase.load() == before) {
          ++pinned;
          if ((before % 4 == 2) != admitted) ++wrong;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    phase++;
    (void)WhiteListAdd("10.3.3.3", 1);
    phase++;
    std::this_thread::yield();
    phase++;
    (void)WhiteListDelete("10.3.3.3");
    phase++;
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : checkers) t.join();
  EXPECT_EQ(0, wrong.load()) << "of " << pinned.load() << " settled checks";
}

}  // namespace
}  // namespace tarnwick::config
