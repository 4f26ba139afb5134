// The record checks' setting in the file and through a change, and the
// checks' run-time state staying out of the file.
#include "config/ddns_record_watch.h"

#include <gtest/gtest.h>

#include "config/ddns_task_list.h"
#include "config/store.h"
#include "config/testing/scratch_store.h"
#include "core/jsonrec.h"

namespace tarnwick::config {
namespace {

class DDNSRecordWatchTest : public tarnwick::testing::ScratchStoreTest {
 protected:
  DDNSRecordWatchTest() : ScratchStoreTest("ddnswatch") {}
};

TEST_F(DDNSRecordWatchTest, TheResolverKeyIsWrittenOnlyWhenSetAndTheWatchNever) {
  UseDefaultsWithFile();
  DDNSTask t;
  t.Enable = true;
  t.DNS = {"dnspod", "id", "token", ""};
  t.Domains = std::vector<std::string>{"www.example.com"};
  ASSERT_TRUE(DDNSTaskListAdd(t).ok());
  const std::string key = GetDDNSTaskList()[0].TaskKey;
  const std::string before = FileText();
  EXPECT_EQ(std::string::npos, before.find("CheckResolver"));

  DomainRecordWatch w;
  w.Published = "203.0.113.7";
  w.Last.State = kRecordDiffers;
  DDNSTaskSaveRecordWatch(key, {{"www.example.com", w}}, 3);
  EXPECT_EQ(1, DDNSTaskCountRecordRepair(key, "www.example.com"));
  ASSERT_TRUE(EnableDDNSTaskByKey(key, true).ok());  // saves
  EXPECT_EQ(before, FileText());

  t.CheckResolver = "[2001:db8::53]:5353";
  ASSERT_TRUE(UpdateTaskToDDNSTaskList(key, t).ok());
  EXPECT_NE(std::string::npos, FileText().find(R"("[2001:db8::53]:5353")"));
  const DDNSTask stored = GetDDNSTaskList()[0];
  EXPECT_EQ(kRecordDiffers, stored.Runtime.RecordWatch.at("www.example.com").Last.State);  // a change keeps it
  EXPECT_EQ(1, stored.Runtime.RecordWatch.at("www.example.com").Repairs);

  FreshStore();  // a restart reads the setting back, with no watch
  ASSERT_TRUE(Read(path_).ok());
  const DDNSTask read = GetDDNSTaskList()[0];
  EXPECT_EQ("[2001:db8::53]:5353", read.CheckResolver);
  EXPECT_TRUE(read.Runtime.RecordWatch.empty());
}

TEST(DDNSRecordCheck, AListedDomainShowsItsCheckOnlyOnceOneWasMade) {
  Domain d;
  d.DomainName = "example.com";
  d.SubDomain = "www";
  const std::string before = core::jsonrec::Write(d);
  EXPECT_EQ(std::string::npos, before.find("RecordCheck"));
  d.RecordCheck = DomainRecordCheck{kRecordDiffers, std::vector<std::string>{"198.51.100.1"}, "m", "2022-07-18 08:30:00"};
  EXPECT_EQ(before.substr(0, before.size() - 1) +
                R"(,"RecordCheck":{"State":"differs","Addresses":["198.51.100.1"],"Message":"m",)"
                R"("CheckTime":"2022-07-18 08:30:00"}})",
            core::jsonrec::Write(d));
}

}  // namespace
}  // namespace tarnwick::config
