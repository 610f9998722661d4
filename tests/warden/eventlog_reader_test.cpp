// The event log cursor and the module's reader over the real file event log: every branch of
// reading (cleared, too large, corrupt, too many strings) reached through the file itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/eventlog/eventlog_file.h"
#include "base/include/platform/eventlog/eventlog_sshd.h"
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

// Tests either read through cursor_ directly or build their own EventLogReader on backend_. The
// declaration order matters: the writer and backend take their path from install_, and the cursor
// is given the addresses of backend_ and formater_, which must exist before it and outlive it.
class EventLogReaderTest : public ::testing::Test {
 protected:
  testing_support::WardenFwInstall install_;
  testing_support::EventLogFileWriter writer_{install_.install().Path("security.log")};
  platform::FileEventLog backend_{install_.Path("security.log")};
  warden::LogFormater formater_;
  testing_support::FakeClock clock_;
  warden::EventLog cursor_{&backend_, &formater_};
};

// Collects what the listeners are told. It travels as the untyped context pointer, so it has to
// stay alive as long as a reader may call them.
struct Seen {
  std::vector<std::wstring> addresses;
  std::vector<uint64_t> times;
  std::vector<std::wstring> successes;
};

// The context must be the Seen that was registered with this function, as the cast is unchecked.
// Address and time are added together, so equal positions in the two lists belong to the same
// event.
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
  std::vector<uint64_t> passEnds;
  // A lambda without captures converts to the plain function pointer a listener needs, so the
  // vector is reached through the context instead.
  reader.AddPassEndListener(
      [](uint64_t time, void* ends) { static_cast<std::vector<uint64_t>*>(ends)->push_back(time); },
      &passEnds);
  ASSERT_TRUE(reader.OpenAtEnd());
  EXPECT_TRUE(reader.Start(2)) << "a started reader answers true at once";
  writer_.AppendFailedLogon("10.0.0.1");
  // CheckPass counts records read, not events handed on: this one is part of the 3 but reaches no
  // listener.
  writer_.Append(4634, std::vector<std::string>(30, "x"));  // logoff: read and dropped
  writer_.AppendFailedLogon("10.0.0.2");
  EXPECT_EQ(reader.CheckPass(), 3u);
  clock_.Advance(7000);
  std::vector<std::string> success(20, "-");
  // A 4624 record carries its client address at index 18, whereas the 4625 records in these tests
  // have it at index 19.
  success[18] = "10.0.0.3";
  writer_.Append(4624, success, platform::kEventLogAuditSuccess);
  EXPECT_EQ(reader.CheckPass(), 1u);
  // The successful logon appears here as well as in successes: the general listener hears of both
  // outcomes, the success listener of one.
  EXPECT_EQ(seen.addresses, (std::vector<std::wstring>{L"10.0.0.1", L"10.0.0.2", L"10.0.0.3"}));
  // The clock has moved on 7000 ms since the first pass, so that pass ran 7 seconds before now.
  // Its two events share that one time, and the event of the second pass gets first + 7.
  const uint64_t first = clock_.WallSeconds() - 7;
  EXPECT_EQ(seen.times, (std::vector<uint64_t>{first, first, first + 7}));
  EXPECT_EQ(seen.successes, (std::vector<std::wstring>{L"10.0.0.3"}));
  EXPECT_EQ(passEnds, (std::vector<uint64_t>{first, first + 7})) << "one end per pass";
  reader.Stop();
  EXPECT_FALSE(reader.started());
  // After Stop a pass reads nothing and answers 0.
  EXPECT_EQ(reader.CheckPass(), 0u);
  EXPECT_EQ(passEnds.size(), 2u) << "Stop drops the pass-end listeners too";
}

// A record written while the reader moves to the end of the log is new: it is read.
TEST_F(EventLogReaderTest, ARecordWrittenWhileMovingToTheEndIsRead) {
  writer_.AppendFailedLogon("10.0.0.9");
  // Forwards every call to the real log but slips a record in at the worst moment, between the
  // counting and the move to the end.
  class AppendsAfterCounting : public platform::EventLog {
   public:
    AppendsAfterCounting(platform::EventLog* inner, testing_support::EventLogFileWriter* writer)
        : inner_(inner), writer_(writer) {}
    bool Open(std::wstring_view name) override { return inner_->Open(name); }
    void Close() override { inner_->Close(); }
    bool GetNumberOfRecords(uint32_t* n) override {
      // The count is taken before the append, so the caller is told 1 while the file already holds
      // 2 records. A reader that starts right after the count it was given still reads record 2;
      // one that looked for the end again would lose it.
      const bool ok = inner_->GetNumberOfRecords(n);
      if (++counts_ == 2) writer_->AppendFailedLogon("10.0.0.1");  // the count of MoveToEnd
      return ok;
    }
    bool GetOldestRecord(uint32_t* n) override { return inner_->GetOldestRecord(n); }
    platform::EventLogRead ReadForward(uint32_t from, uint8_t* b, size_t size, size_t* got,
                                       size_t* needed) override {
      return inner_->ReadForward(from, b, size, got, needed);
    }

   private:
    platform::EventLog* inner_;
    testing_support::EventLogFileWriter* writer_;
    int counts_ = 0;
  } backend(&backend_, &writer_);
  warden::EventLogReader reader(&backend, &formater_, clock_);
  Seen seen;
  reader.AddListener(&RecordLogon, &seen);
  ASSERT_TRUE(reader.OpenAtEnd());
  reader.CheckPass();
  // The record from before the opening is absent, so the reader did move to the end and did not
  // simply read everything.
  EXPECT_EQ(seen.addresses, (std::vector<std::wstring>{L"10.0.0.1"}));
}

// An sshd log that resumes after downtime hands its backlog to the listeners as new records,
// each record with the attempts it stands for.
TEST_F(EventLogReaderTest, ASshdBacklogReachesTheListeners) {
  const std::string log = install_.install().Path("auth.log");
  std::ofstream(log) << "";
  platform::SshdEventLogOptions options;
  // Both sshd logs below use this position file; it is how the second learns where the first
  // stopped.
  options.positionFile = install_.Path("sshd.position");
  clock_.SetWallMs(1700000000000);
  {
    platform::SshdEventLog sshd(platform::Utf8ToWide(log), clock_, options);
    warden::EventLogReader reader(&sshd, &formater_, clock_);
    reader.SetBacklogWindow(30);
    ASSERT_TRUE(reader.OpenAtEnd());
    reader.CheckPass();
    reader.Stop();
  }
  std::ofstream(log, std::ios::app)
      << "Failed password for root from 10.0.0.1 port 22 ssh2\n"
      << "2023-11-14T22:13:10Z h sshd[1]: message repeated 3 times: [ Failed password for root from "
         "10.0.0.2 port 22 ssh2]\n";
  // The clock goes from 22:13:20 to 22:13:30 UTC, which gives the 10 s in the message checked at
  // the end. The first new line has no time stamp and the second is stamped 22:13:10; both must be
  // handed on.
  clock_.SetWallMs(1700000010000);
  platform::SshdEventLog sshd(platform::Utf8ToWide(log), clock_, options);
  warden::EventLogReader reader(&sshd, &formater_, clock_);
  struct Attempts {
    std::vector<std::wstring> addresses;
    std::vector<uint32_t> attempts;
  } got;
  reader.AddListener(
      [](const EventRecord&, const LogonEvent& event, uint64_t, void* context) {
        auto* a = static_cast<Attempts*>(context);
        a->addresses.push_back(event.clientAddress);
        a->attempts.push_back(event.attempts);
      },
      &got);
  // The window is set before the opening in both runs, since OpenAtEnd is the step that decides
  // whether to resume or to skip to the end.
  reader.SetBacklogWindow(30);
  ASSERT_TRUE(reader.OpenAtEnd());
  reader.CheckPass();
  EXPECT_EQ(got.addresses, (std::vector<std::wstring>{L"10.0.0.1", L"10.0.0.2"}));
  // The line repeated 3 times arrives as one event with 3 attempts, not as three events. An
  // ordinary line stands for one.
  EXPECT_EQ(got.attempts, (std::vector<uint32_t>{1, 3}));
  EXPECT_NE(install_.Log().find("sshd log read on from where it was left 10 s ago"),
            std::string::npos);
}

TEST_F(EventLogReaderTest, ClearedLogIsReopenedAndFollowed) {
  writer_.AppendFailedLogon("10.0.0.1");
  ASSERT_TRUE(cursor_.Open(L"security"));
  EventRecord record;
  // The second argument asks for the message text and the third for the insertion strings. Most
  // tests here need only the strings.
  ASSERT_TRUE(cursor_.ReadNext(&record, false, true));
  writer_.Clear();
  writer_.AppendFailedLogon("10.0.0.2");
  // A single call notices the clearing, reopens the log and returns the new record, so the caller
  // sees no failure in between.
  ASSERT_TRUE(cursor_.ReadNext(&record, false, true));
  EXPECT_EQ(record.strings[19], L"10.0.0.2");
  EXPECT_NE(install_.Log().find("event was cleared.[security]"), std::string::npos);
  writer_.AppendFailedLogon("10.0.0.3");
  ASSERT_TRUE(cursor_.ReadNext(&record, false, true));
  EXPECT_EQ(record.strings[19], L"10.0.0.3");
  EXPECT_FALSE(cursor_.ReadNext(&record, false, true));
}

// A log that starts numbering again at 1 after a clearing, a truncation or a replacement is
// read from its first record: nothing new is skipped until the numbers pass the old ones.
TEST_F(EventLogReaderTest, ALogNumberedAfreshIsReadFromItsFirstRecord) {
  // Each case restarts the numbering in a different way, so the reader cannot rely on one sign
  // alone, such as the header or the identity of the file.
  struct Case {
    const char* why;
    std::function<void(testing_support::EventLogFileWriter&)> clear;
  } cases[] = {
      {"a new generation", [](auto& w) { w.Clear(1); }},
      {"truncated, no header", [](auto& w) {
         // The writer's Clear starts its numbers again at 1, and the second truncation then takes
         // away what Clear wrote. What is left is an empty file without a header and a writer
         // about to number from 1.
         std::ofstream(w.path(), std::ios::trunc);
         w.Clear(1);
         std::ofstream(w.path(), std::ios::trunc);
       }},
      {"replaced by a new file", [](auto& w) {
         std::remove(w.path().c_str());
         w.Clear(1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    writer_.Clear(1);
    for (int i = 0; i < 3; ++i) writer_.AppendFailedLogon("10.0.0.1");
    ASSERT_TRUE(cursor_.Open(L"security"));
    EventRecord record;
    // Reads to the end so that the cursor next expects record 4. The new records are numbered 1
    // and 2, and a cursor going by number alone would wait until the log had grown past 3.
    while (cursor_.ReadNext(&record, false, true)) {
    }
    c.clear(writer_);
    for (int i = 0; i < 2; ++i) writer_.AppendFailedLogon("10.0.1." + std::to_string(i + 1));
    std::vector<std::wstring> got;
    while (cursor_.ReadNext(&record, false, true)) got.push_back(record.strings[19]);
    EXPECT_EQ(got, (std::vector<std::wstring>{L"10.0.1.1", L"10.0.1.2"}));
  }
}

// The header is read like any line: a first line without its line feed is not there yet, and a
// header longer than a few hundred bytes is still the header. Neither makes the reader reopen
// the log again and again.
TEST_F(EventLogReaderTest, AHeaderBeingWrittenOrLongIsNoClearing) {
  struct Case {
    const char* why;
    std::string header;  // written in two steps: without and then with its line feed
  } cases[] = {
      {"a header without its line feed yet", "#corvane-eventlog generation=1"},
      {"a header of 300 bytes",
       "#corvane-eventlog note=" + std::string(260, 'x') + " generation=4 next=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::ofstream(writer_.path(), std::ios::trunc);
    // A backend and cursor of its own for each case keep what was learned about one header from
    // affecting the next.
    platform::FileEventLog backend(install_.Path("security.log"));
    warden::EventLog cursor(&backend, &formater_);
    ASSERT_TRUE(cursor.Open(L"security"));
    EventRecord record;
    writer_.AppendRaw(c.header);
    // Reading twice matters: an unfinished header must look the same on the second read and not
    // like a change since the first.
    EXPECT_FALSE(cursor.ReadNext(&record, false, true));
    EXPECT_FALSE(cursor.ReadNext(&record, false, true));
    // The leading line feed completes the header, and the rest is a record that still lacks its
    // own line feed, so there is nothing to return yet.
    writer_.AppendRaw("\n1\t1700000000\taudit_failure\tsrc\t4625\t\t");
    EXPECT_FALSE(cursor.ReadNext(&record, false, true)) << "the record is not complete yet";
    writer_.AppendRaw("a\n");
    ASSERT_TRUE(cursor.ReadNext(&record, false, true));
    EXPECT_EQ(record.strings, (std::vector<std::wstring>{L"a"}));
    EXPECT_FALSE(cursor.ReadNext(&record, false, true));
  }
  // Checked once after both cases: neither header was ever taken for a clearing.
  EXPECT_EQ(install_.Log().find("event was cleared"), std::string::npos) << install_.Log();
}

// A log that looks changed at every read costs a bounded number of reopenings per read.
TEST_F(EventLogReaderTest, ReopeningIsBoundedPerRead) {
  writer_.AppendFailedLogon("10.0.0.1");
  ASSERT_TRUE(cursor_.Open(L"security"));
  EventRecord record;
  ASSERT_TRUE(cursor_.ReadNext(&record, false, true));
  // Answers each read with kChanged while opening normally, so reopening never helps. It counts
  // the openings to show where the cursor gives up.
  class Flipping : public platform::EventLog {
   public:
    explicit Flipping(platform::EventLog* inner) : inner_(inner) {}
    bool Open(std::wstring_view name) override {
      ++opens;
      return inner_->Open(name);
    }
    void Close() override { inner_->Close(); }
    bool GetNumberOfRecords(uint32_t* n) override { return inner_->GetNumberOfRecords(n); }
    bool GetOldestRecord(uint32_t* n) override { return inner_->GetOldestRecord(n); }
    platform::EventLogRead ReadForward(uint32_t, uint8_t*, size_t, size_t*, size_t*) override {
      return platform::EventLogRead::kChanged;
    }
    int opens = 0;

   private:
    platform::EventLog* inner_;
  } flipping(&backend_);
  warden::EventLog cursor(&flipping, &formater_);
  ASSERT_TRUE(cursor.Open(L"security"));
  // The cursor's own Open has already been counted; only the reopenings made inside ReadNext are
  // of interest.
  flipping.opens = 0;
  // Once the limit is reached the read fails and returns, where an unbounded retry would hang the
  // caller.
  EXPECT_FALSE(cursor.ReadNext(&record, false, true));
  EXPECT_EQ(flipping.opens, warden::EventLog::kMaxReopens);
}

// A line longer than any record is passed over without being held in memory.
TEST_F(EventLogReaderTest, ALineLongerThanAnyRecordIsPassedOver) {
  ASSERT_TRUE(cursor_.Open(L"security"));
  // The line is complete but 100 bytes and more over the limit, so it can only be dropped, not
  // awaited.
  writer_.AppendRaw("1\t1700000000\taudit_failure\tsrc\t4625\t\t" +
                    std::string(platform::FileEventLog::kMaxLineBytes + 100, 'z') + "\n");
  std::vector<std::string> strings(21, "-");
  strings[19] = "10.0.0.9";
  writer_.Append(4625, strings);  // numbered 1 too: the writer does not know the raw line
  EventRecord record;
  std::vector<std::wstring> got;
  while (cursor_.ReadNext(&record, false, true)) got.push_back(record.strings.at(19));
  // Either result is accepted, because the good record shares number 1 with the dropped line and
  // may be passed over along with it. The next record, numbered 2, must be read.
  EXPECT_TRUE(got.empty() || got == std::vector<std::wstring>{L"10.0.0.9"});
  EXPECT_NE(install_.Log().find("eventlog msg size too large[security]"), std::string::npos);
  writer_.AppendFailedLogon("10.0.0.10");
  while (cursor_.ReadNext(&record, false, true)) got.push_back(record.strings.at(19));
  EXPECT_EQ(got.back(), L"10.0.0.10");
}

TEST_F(EventLogReaderTest, RecordOverTheBufferIsSkippedWithItsLine) {
  ASSERT_TRUE(cursor_.Open(L"security"));
  // No single string is unusual, but 21 of 600 characters make 12600, too much for the cursor's
  // buffer.
  writer_.Append(4625, std::vector<std::string>(21, std::string(600, 'y')));
  writer_.AppendFailedLogon("10.0.0.5");
  EventRecord record;
  // One call skips the large record and returns the one behind it, so a caller that stops at the
  // first false does not get stuck there.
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
  // The second field must be a number, so this line is corrupt. Skipping everything numbered 2
  // would lose the good record that follows.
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
  // Exactly at the limit of 96, and the last string is checked below to show that none was cut
  // off.
  writer_.Append(4625, std::vector<std::string>(strings.begin(), strings.begin() + 96));
  // Append returns the number it gave the record, which the log message has to name.
  uint32_t tooMany = writer_.Append(4625, strings);
  EventRecord record;
  ASSERT_TRUE(cursor_.ReadNext(&record, false, true));
  ASSERT_EQ(record.strings.size(), 96u);
  EXPECT_EQ(record.strings[95], L"s95");
  // Message and strings are both asked for, yet both stay empty. The read still succeeds, so a
  // record with too many strings counts as read and does not end the caller's loop.
  ASSERT_TRUE(cursor_.ReadNext(&record, true, true));
  EXPECT_TRUE(record.strings.empty());
  EXPECT_TRUE(record.message.empty());
  EXPECT_NE(install_.Log().find("eventlog msg has too many strings to print.[security][" +
                                std::to_string(tooMany) + "]"),
            std::string::npos);
}

TEST_F(EventLogReaderTest, RecordFieldsAccountAndPriority) {
  ASSERT_TRUE(cursor_.Open(L"security"));
  // Only the low 16 bits remain as the event id: 0xC0051211 becomes 0x1211, which is 4625. The 5
  // above them turns up as the facility in the message, which is the text used when no message
  // file is set up for the source.
  writer_.Append(0xC0051211, {"a"}, platform::kEventLogAuditFailure, 1234, "CORP\\alice");
  writer_.Append(4624, {}, platform::kEventLogWarning, 1, "S-1-5-21-99-7-1001");
  writer_.Append(4624, {}, platform::kEventLogAuditSuccess, 1, "");
  EventRecord record;
  ASSERT_TRUE(cursor_.ReadNext(&record, true, false));
  EXPECT_EQ(record.eventId, 0x1211);
  EXPECT_EQ(record.timeGenerated, 1234u);
  EXPECT_EQ(record.user, L"CORP\\alice");
  // The priority follows the type of the record: 27 for an audit failure, 28 for a warning and 29
  // for an audit success.
  EXPECT_EQ(record.priority, 27);
  EXPECT_EQ(record.source, L"Microsoft-Windows-Security-Auditing");
  EXPECT_TRUE(record.strings.empty()) << "strings were not asked for";
  EXPECT_EQ(record.message, L"(Facility: 5, Status: Failure)");
  ASSERT_TRUE(cursor_.ReadNext(&record, false, false));
  // An account given as a SID that cannot be resolved is kept as it stands, and the failure is
  // logged. An empty account, as in the third record, gives an empty user.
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
  // The four records go from 21 strings to 3, then 20, then none, and alternate between having an
  // account and having none, so each step shrinks or drops something that a careless overwrite
  // would leave behind.
  writer_.Append(4625, std::vector<std::string>(21, "a-long-insertion-string"),
                 platform::kEventLogAuditFailure, 5, "CORP\\alice");
  writer_.Append(4625, {"gr\xc3\xbc\xc3\x9f", "", "bad \xff byte"}, platform::kEventLogAuditSuccess,
                 6);
  writer_.Append(4624, std::vector<std::string>(20, "b"), platform::kEventLogWarning, 7, "bob");
  writer_.Append(4634, {}, platform::kEventLogInformation, 8);
  // A second backend has its own place in the file, so the two cursors walk the same records side
  // by side.
  platform::FileEventLog freshBackend(install_.Path("security.log"));
  warden::EventLog freshCursor(&freshBackend, &formater_);
  ASSERT_TRUE(cursor_.Open(L"security"));
  ASSERT_TRUE(freshCursor.Open(L"security"));
  EventRecord reused;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Built anew in each round, and so a clean reference for the record that is reused.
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
      // Valid UTF-8 is converted as it is, while the stray byte 0xFF becomes the replacement
      // character U+FFFD and the text around it survives.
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
  // Numbers count from 1, so %1 is args[0] and %96 is args[95], the last slot. %12 is read as
  // twelve and not as %1 followed by a 2. A doubled percent sign gives one, while %0 and a percent
  // sign at the end are left as they are.
  args[95] = L"last";
  EXPECT_EQ(warden::LogFormater::Expand(L"%1 from %12 (%96) 100%% %0 %", args),
            L"alice from 10.0.0.1 (last) 100% %0 %");
}

TEST_F(EventLogReaderTest, FormatsFromTheSourcesMessageFile) {
  // The key joins the log name and the source name, and its value lists files separated by
  // semicolons. The first does not exist, which shows that the search goes on to the next.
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
  // %6 is the string at index 5, here the account name, and %20 the one at index 19, the address.
  EXPECT_EQ(record.message, L"An account failed to log on: bob from 10.0.0.8.");
  // The absent file is reported even though a later one supplied the text.
  EXPECT_NE(install_.Log().find("missing.txt] failed.E2. notfound:1"), std::string::npos);
}

}  // namespace
