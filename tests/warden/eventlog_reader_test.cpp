// The event log cursor and the module's reader over the real file event log: every branch of
// reading (cleared, too large, corrupt, too many strings) reached through the file itself.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/include/platform/eventlog/eventlog_file.h"
#include "base/include/platform/profile.h"
#include "tests/support/eventlog_file_writer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/warden_fw_fixture.h"
#include "warden/warden/eventlog.h"
#include "warden/warden/eventlogreader.h"
#include "warden/warden/logformater.h"

namespace {

using warden::EventRecord;
using warden::LogonEvent;

class EventLogReaderTest : public ::testing::Test {
 protected:
  testing_support::WardenFwInstall install_;
  testing_support::EventLogFileWriter writer_{install_.install().Path("security.log")};
  platform::FileEventLog backend_{install_.Path("security.log")};
  warden::LogFormater formater_;
  testing_support::FakeClock clock_;
  warden::EventLog cursor_{&backend_, &formater_};
};

struct Seen {
  std::vector<std::wstring> addresses;
  std::vector<uint64_t> times;
  std::vector<std::wstring> successes;
};

void RecordLogon(const EventRecord&, const LogonEvent& event, uint64_t time, void* context) {
  auto* seen = static_cast<Seen*>(context);
  seen->addresses.push_back(event.clientAddress);
  seen->times.push_back(time);
}

void RecordSuccess(const std::wstring& address, const std::wstring&, const std::wstring&,
                   void* context) {
  static_cast<Seen*>(context)->successes.push_back(address);
}

TEST_F(EventLogReaderTest, StartsAtTheEndAndHandsEachPassTheSameTime) {
  writer_.AppendFailedLogon("10.0.0.9");  // written before the start: never read
  warden::EventLogReader reader(&backend_, &formater_, clock_);
  Seen seen;
  reader.AddListener(&RecordLogon, &seen);
  reader.AddSuccessListener(&RecordSuccess, &seen);
  ASSERT_TRUE(reader.OpenAtEnd());
  EXPECT_TRUE(reader.Start(2)) << "a started reader answers true at once";
  writer_.AppendFailedLogon("10.0.0.1");
  writer_.Append(4634, std::vector<std::string>(30, "x"));  // logoff: read and dropped
  writer_.AppendFailedLogon("10.0.0.2");
  EXPECT_EQ(reader.CheckPass(), 3u);
  clock_.Advance(7000);
  std::vector<std::string> success(20, "-");
  success[18] = "10.0.0.3";
  writer_.Append(4624, success, platform::kEventLogAuditSuccess);
  EXPECT_EQ(reader.CheckPass(), 1u);
  EXPECT_EQ(seen.addresses, (std::vector<std::wstring>{L"10.0.0.1", L"10.0.0.2", L"10.0.0.3"}));
  const uint64_t first = clock_.WallSeconds() - 7;
  EXPECT_EQ(seen.times, (std::vector<uint64_t>{first, first, first + 7}));
  EXPECT_EQ(seen.successes, (std::vector<std::wstring>{L"10.0.0.3"}));
  reader.Stop();
  EXPECT_FALSE(reader.started());
  EXPECT_EQ(reader.CheckPass(), 0u);
}

TEST_F(EventLogReaderTest, ClearedLogIsReopenedAndFollowed) {
  writer_.AppendFailedLogon("10.0.0.1");
  ASSERT_TRUE(cursor_.Open(L"security"));
  EventRecord record;
  ASSERT_TRUE(cursor_.ReadNext(&record, false, true));
  writer_.Clear();
  writer_.AppendFailedLogon("10.0.0.2");
  ASSERT_TRUE(cursor_.ReadNext(&record, false, true));
  EXPECT_EQ(record.strings[19], L"10.0.0.2");
  EXPECT_NE(install_.Log().find("event was cleared.[security]"), std::string::npos);
  writer_.AppendFailedLogon("10.0.0.3");
  ASSERT_TRUE(cursor_.ReadNext(&record, false, true));
  EXPECT_EQ(record.strings[19], L"10.0.0.3");
  EXPECT_FALSE(cursor_.ReadNext(&record, false, true));
}

TEST_F(EventLogReaderTest, ClearedLogNumberedAfreshResumesAtTheOldNumber) {
  for (int i = 0; i < 3; ++i) writer_.AppendFailedLogon("10.0.0.1");
  ASSERT_TRUE(cursor_.Open(L"security"));
  EventRecord record;
  while (cursor_.ReadNext(&record, false, true)) {
  }
  writer_.Clear(1);  // the new log numbers from 1 again
  for (int i = 0; i < 5; ++i) writer_.AppendFailedLogon("10.0.1." + std::to_string(i + 1));
  std::vector<std::wstring> got;
  while (cursor_.ReadNext(&record, false, true)) got.push_back(record.strings[19]);
  EXPECT_EQ(got, (std::vector<std::wstring>{L"10.0.1.4", L"10.0.1.5"}));
}

TEST_F(EventLogReaderTest, RecordOverTheBufferIsSkippedWithItsLine) {
  ASSERT_TRUE(cursor_.Open(L"security"));
  writer_.Append(4625, std::vector<std::string>(21, std::string(600, 'y')));
  writer_.AppendFailedLogon("10.0.0.5");
  EventRecord record;
  ASSERT_TRUE(cursor_.ReadNext(&record, false, true));
  EXPECT_EQ(record.strings[19], L"10.0.0.5");
  EXPECT_NE(install_.Log().find("eventlog msg size too large[security]["), std::string::npos);
}

TEST_F(EventLogReaderTest, CorruptLineIsReportedAndPassedOver) {
  ASSERT_TRUE(cursor_.Open(L"security"));
  writer_.AppendFailedLogon("10.0.0.1");
  EventRecord record;
  std::vector<std::wstring> got;
  ASSERT_TRUE(cursor_.ReadNext(&record, false, true));
  got.push_back(record.strings[19]);
  writer_.AppendRaw("2\tnot-a-time\tsomething\n");
  writer_.AppendFailedLogon("10.0.0.2");
  while (cursor_.ReadNext(&record, false, true)) got.push_back(record.strings[19]);
  // The line is numbered 2 by a confused writer, the good record after it 2 as well.
  EXPECT_EQ(got, (std::vector<std::wstring>{L"10.0.0.1", L"10.0.0.2"}));
  EXPECT_NE(install_.Log().find("eventlog was corrupt.[security]"), std::string::npos);
}

TEST_F(EventLogReaderTest, NinetySixStringsAreCollectedNinetySevenAreNot) {
  ASSERT_TRUE(cursor_.Open(L"security"));
  std::vector<std::string> strings;
  for (int i = 0; i < 97; ++i) strings.push_back("s" + std::to_string(i));
  writer_.Append(4625, std::vector<std::string>(strings.begin(), strings.begin() + 96));
  uint32_t tooMany = writer_.Append(4625, strings);
  EventRecord record;
  ASSERT_TRUE(cursor_.ReadNext(&record, false, true));
  ASSERT_EQ(record.strings.size(), 96u);
  EXPECT_EQ(record.strings[95], L"s95");
  ASSERT_TRUE(cursor_.ReadNext(&record, true, true));
  EXPECT_TRUE(record.strings.empty());
  EXPECT_TRUE(record.message.empty());
  EXPECT_NE(install_.Log().find("eventlog msg has too many strings to print.[security][" +
                                std::to_string(tooMany) + "]"),
            std::string::npos);
}

TEST_F(EventLogReaderTest, RecordFieldsAccountAndPriority) {
  ASSERT_TRUE(cursor_.Open(L"security"));
  writer_.Append(0xC0051211, {"a"}, platform::kEventLogAuditFailure, 1234, "CORP\\alice");
  writer_.Append(4624, {}, platform::kEventLogWarning, 1, "S-1-5-21-99-7-1001");
  writer_.Append(4624, {}, platform::kEventLogAuditSuccess, 1, "");
  EventRecord record;
  ASSERT_TRUE(cursor_.ReadNext(&record, true, false));
  EXPECT_EQ(record.eventId, 0x1211);
  EXPECT_EQ(record.timeGenerated, 1234u);
  EXPECT_EQ(record.user, L"CORP\\alice");
  EXPECT_EQ(record.priority, 27);
  EXPECT_EQ(record.source, L"Microsoft-Windows-Security-Auditing");
  EXPECT_TRUE(record.strings.empty()) << "strings were not asked for";
  EXPECT_EQ(record.message, L"(Facility: 5, Status: Failure)");
  ASSERT_TRUE(cursor_.ReadNext(&record, false, false));
  EXPECT_EQ(record.user, L"S-1-5-21-99-7-1001");
  EXPECT_EQ(record.priority, 28);
  EXPECT_NE(install_.Log().find("Cannot find SID for [S-1-5-21-99-7-1001]"), std::string::npos);
  ASSERT_TRUE(cursor_.ReadNext(&record, false, false));
  EXPECT_EQ(record.user, L"");
  EXPECT_EQ(record.priority, 29);
}

// The cursor overwrites a record in place: nothing of the record before may show through,
// whatever the shapes of the two (more or fewer strings, an account or none, non-ASCII text).
TEST_F(EventLogReaderTest, ReusedRecordShowsNothingOfTheOneBefore) {
  writer_.Append(4625, std::vector<std::string>(21, "a-long-insertion-string"),
                 platform::kEventLogAuditFailure, 5, "CORP\\alice");
  writer_.Append(4625, {"gr\xc3\xbc\xc3\x9f", "", "bad \xff byte"}, platform::kEventLogAuditSuccess,
                 6);
  writer_.Append(4624, std::vector<std::string>(20, "b"), platform::kEventLogWarning, 7, "bob");
  writer_.Append(4634, {}, platform::kEventLogInformation, 8);
  platform::FileEventLog freshBackend(install_.Path("security.log"));
  warden::EventLog freshCursor(&freshBackend, &formater_);
  ASSERT_TRUE(cursor_.Open(L"security"));
  ASSERT_TRUE(freshCursor.Open(L"security"));
  EventRecord reused;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EventRecord fresh;
    ASSERT_TRUE(freshCursor.ReadNext(&fresh, false, true));
    ASSERT_TRUE(cursor_.ReadNext(&reused, false, true));
    EXPECT_EQ(reused.timeGenerated, fresh.timeGenerated);
    EXPECT_EQ(reused.source, fresh.source);
    EXPECT_EQ(reused.eventId, fresh.eventId);
    EXPECT_EQ(reused.user, fresh.user);
    EXPECT_EQ(reused.message, fresh.message);
    EXPECT_EQ(reused.priority, fresh.priority);
    EXPECT_EQ(reused.strings, fresh.strings);
    if (i == 1) {
      EXPECT_EQ(reused.strings,
                (std::vector<std::wstring>{L"gr\u00fc\u00df", L"", L"bad \ufffd byte"}));
    }
  }
  EXPECT_FALSE(cursor_.ReadNext(&reused, false, true));
  EXPECT_TRUE(reused.strings.empty()) << "a failed read leaves an empty record";
  EXPECT_TRUE(reused.source.empty());
}

TEST(LogFormater, ExpandsInsertionStrings) {
  std::vector<std::wstring> args(96);
  args[0] = L"alice";
  args[11] = L"10.0.0.1";
  args[95] = L"last";
  EXPECT_EQ(warden::LogFormater::Expand(L"%1 from %12 (%96) 100%% %0 %", args),
            L"alice from 10.0.0.1 (last) 100% %0 %");
}

TEST_F(EventLogReaderTest, FormatsFromTheSourcesMessageFile) {
  ASSERT_TRUE(platform::WriteProfileString(
      install_.Path("config/platform.ini"), L"platform",
      L"eventmessagefile.security.Microsoft-Windows-Security-Auditing", L"missing.txt; msgs.txt"));
  {
    std::ofstream out(install_.install().Path("msgs.txt"));
    out << "# messages\n4625 An account failed to log on: %6 from %20.\n";
  }
  ASSERT_TRUE(cursor_.Open(L"security"));
  writer_.AppendFailedLogon("10.0.0.8", "bob");
  EventRecord record;
  ASSERT_TRUE(cursor_.ReadNext(&record, true, false));
  EXPECT_EQ(record.message, L"An account failed to log on: bob from 10.0.0.8.");
  EXPECT_NE(install_.Log().find("missing.txt] failed.E2. notfound:1"), std::string::npos);
}

}  // namespace
