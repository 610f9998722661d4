// The file event log: its line format and the read outcomes the cursor relies on.
#include "base/include/platform/eventlog/eventlog_file.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "tests/support/eventlog_file_writer.h"
#include "tests/support/temp_install.h"

namespace {

using platform::EventLogLine;
using platform::EventLogRead;

// Each row gives a line, whether it parses and how many strings follow the sixth field, the
// account. A line ending at the account has none; one more tab after it starts a string, so an
// empty account followed by a single tab yields one empty string. The rows also show that a type
// may be a word or a number, that an event id may be decimal or hex, and that 4294967296 is
// refused because it is 2^32, one above the 32-bit maximum.
TEST(EventLogLineFormat, ParsesRecordsAndRefusesBrokenLines) {
  struct Case {
    const char* why;
    std::string line;
    bool ok;
    size_t strings;
  } cases[] = {
      {"no strings", "7\t100\taudit_failure\tsrc\t4625\tDOM\\user", true, 0},
      {"one empty string", "7\t100\taudit_failure\tsrc\t4625\t\t", true, 1},
      {"three strings, CR LF", "7\t100\t16\tsrc\t0x1211\t\ta\tb\tc\r", true, 3},
      {"escapes", "7\t100\terror\ts\\\\rc\t1\t\ta\\tb\\nc\\r", true, 1},
      {"comment", "# a person's note", false, 0},
      {"blank", "", false, 0},
      {"too few fields", "7\t100\taudit_failure\tsrc\t4625", false, 0},
      {"number not decimal", "x7\t100\taudit_failure\tsrc\t4625\t", false, 0},
      {"unknown type word", "7\t100\tloud\tsrc\t4625\t", false, 0},
      {"lone backslashes stand for themselves", "7\t100\terror\tsrc\t1\tD\\u\ta\\qb\\", true, 1},
      {"time not a number", "7\tnoon\terror\tsrc\t1\t", false, 0},
      {"event id beyond 32 bits", "7\t100\terror\tsrc\t4294967296\t", false, 0},
  };
  for (const auto& c : cases) {
    EventLogLine line;
    ASSERT_EQ(platform::ParseEventLogLine(c.line, &line), c.ok) << c.why;
    if (c.ok) {
      EXPECT_EQ(line.strings.size(), c.strings) << c.why;
    }
  }
  EventLogLine line;
  ASSERT_TRUE(platform::ParseEventLogLine("1\t2\t8\ts\t3\tDOM\\user\ta\\qb\\", &line));
  EXPECT_EQ(line.account, "DOM\\user");
  EXPECT_EQ(line.strings[0], "a\\qb\\");
}

TEST(EventLogLineFormat, AnyStringSurvivesTheRoundTrip) {
  EventLogLine in;
  in.number = 42;
  in.time = 1700000123;
  in.type = platform::kEventLogAuditSuccess;
  in.source = "so\turce\\";
  // This id has its top bit set, so it would not fit a signed 32-bit number; it must come back
  // unchanged.
  in.eventId = 0xC0001211;
  in.account = "DOM\\us\ner";
  // The empty strings at both ends would vanish if a parser dropped empty fields. The backslash
  // followed by t must come back as those two characters and not as a tab, so the formatter has to
  // escape backslashes as well as tabs and line breaks.
  in.strings = {"", "tab\there", "lf\nand\rcr", "back\\slash\\t", "\xE4\xB8\xAD", ""};
  EventLogLine out;
  std::string text = platform::FormatEventLogLine(in);
  // A raw line feed inside a field would split one record into two lines of the file.
  ASSERT_EQ(text.find('\n'), std::string::npos);
  ASSERT_TRUE(platform::ParseEventLogLine(text, &out));
  EXPECT_EQ(out.number, in.number);
  EXPECT_EQ(out.time, in.time);
  EXPECT_EQ(out.type, in.type);
  EXPECT_EQ(out.source, in.source);
  EXPECT_EQ(out.eventId, in.eventId);
  EXPECT_EQ(out.account, in.account);
  EXPECT_EQ(out.strings, in.strings);
}

// Members are built in declaration order: install_ must come first because the writer and the log
// both take their paths from it. The two then work on the same file, one appending and one
// reading.
class FileEventLogTest : public ::testing::Test {
 protected:
  // Makes a single ReadForward call and unpacks the records it left back to back in the buffer, so
  // the answer holds at most what fits in size bytes. The outcome goes to the caller through
  // result, and the size asked for is kept in needed_.
  std::vector<uint32_t> ReadNumbers(uint32_t from, EventLogRead* result, size_t size = 10240) {
    std::vector<uint8_t> buffer(size);
    size_t got = 0, needed = 0;
    *result = log_.ReadForward(from, buffer.data(), buffer.size(), &got, &needed);
    needed_ = needed;
    std::vector<uint32_t> numbers;
    for (size_t at = 0; at < got;) {
      platform::EventLogRecordView view;
      size_t n = platform::DecodeEventLogRecord(buffer.data() + at, got - at, &view);
      // A decode that consumes nothing would leave the offset where it is and loop for ever.
      if (n == 0) break;
      numbers.push_back(view.recordNumber);
      at += n;
    }
    return numbers;
  }

  testing_support::TempInstall install_;
  testing_support::EventLogFileWriter writer_{install_.Path("security.log")};
  platform::FileEventLog log_{install_.wdir() + L"security.log"};
  size_t needed_ = 0;
};

TEST_F(FileEventLogTest, ReadsForwardFromANumberAndWaitsForUnfinishedLines) {
  for (int i = 0; i < 3; ++i) writer_.AppendFailedLogon("10.0.0.1");
  ASSERT_TRUE(log_.Open(L"security"));
  uint32_t count = 0, oldest = 0;
  ASSERT_TRUE(log_.GetNumberOfRecords(&count));
  ASSERT_TRUE(log_.GetOldestRecord(&oldest));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(oldest, 1u);
  EventLogRead r;
  EXPECT_EQ(ReadNumbers(2, &r), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(r, EventLogRead::kOk);
  // Record 3 is the last, so 4 is one past the end: a reader that has caught up gets kNoRecord,
  // which is not an error.
  ReadNumbers(4, &r);
  EXPECT_EQ(r, EventLogRead::kNoRecord);
  // A line still being written is not there yet.
  writer_.AppendRaw("4\t1\terror\tsrc\t1\t");
  ReadNumbers(4, &r);
  EXPECT_EQ(r, EventLogRead::kNoRecord);
  // The two pieces join into one line with an empty account and the string "a". The earlier
  // attempt must not have used up the first half.
  writer_.AppendRaw("\ta\n");
  EXPECT_EQ(ReadNumbers(4, &r), (std::vector<uint32_t>{4}));
  // Going back re-reads from the start.
  EXPECT_EQ(ReadNumbers(1, &r).front(), 1u);
}

TEST_F(FileEventLogTest, EmptyLogHasNoOldestRecord) {
  ASSERT_TRUE(log_.Open(L"security"));
  // The count starts at 9 so that a zero afterwards proves the call wrote it.
  uint32_t count = 9, oldest = 0;
  ASSERT_TRUE(log_.GetNumberOfRecords(&count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(log_.GetOldestRecord(&oldest));
}

TEST_F(FileEventLogTest, MissingFileIsCreatedEmpty) {
  platform::FileEventLog fresh(install_.wdir() + L"new/dir/security.log");
  ASSERT_TRUE(fresh.Open(L"security"));
  uint32_t count = 9;
  ASSERT_TRUE(fresh.GetNumberOfRecords(&count));
  EXPECT_EQ(count, 0u);
}

TEST_F(FileEventLogTest, RecordLargerThanTheBufferSaysHowLarge) {
  // 12000 characters cannot fit the default buffer of 10240 bytes. The needed size is only bounded
  // from below, since a record carries more than its string.
  writer_.Append(4625, {std::string(12000, 'x')});
  ASSERT_TRUE(log_.Open(L"security"));
  EventLogRead r;
  ReadNumbers(1, &r);
  EXPECT_EQ(r, EventLogRead::kBufferTooSmall);
  EXPECT_GT(needed_, 12000u);
}

TEST_F(FileEventLogTest, ClearingIsSeenAsChanged) {
  writer_.AppendFailedLogon("10.0.0.1");
  ASSERT_TRUE(log_.Open(L"security"));
  writer_.Clear();
  EventLogRead r;
  ReadNumbers(1, &r);
  EXPECT_EQ(r, EventLogRead::kChanged);
  // Opening again accepts the cleared file, after which the same read finds it merely empty.
  ASSERT_TRUE(log_.Open(L"security"));
  ReadNumbers(1, &r);
  EXPECT_EQ(r, EventLogRead::kNoRecord);
}

// A line longer than any record is never held in memory, however long it is (the read-ahead
// used to grow to hold it whole).
TEST_F(FileEventLogTest, ALongLineIsNotHeldInMemory) {
  ASSERT_TRUE(log_.Open(L"security"));
  const size_t huge = 32 * 1024 * 1024;
  writer_.AppendRaw("1\t1700000000\taudit_failure\tsrc\t4625\t\t" + std::string(huge, 'z'));
  // Measured after the append, when the test's own huge temporary strings are already freed, so
  // they do not count.
  const size_t before = mallinfo2().uordblks;
  EventLogRead r;
  ReadNumbers(1, &r);
  EXPECT_EQ(r, EventLogRead::kNoRecord) << "not complete yet";
  EXPECT_LT(mallinfo2().uordblks, before + huge / 4);
  writer_.AppendRaw("\n");
  writer_.AppendFailedLogon("10.0.0.1");  // numbered 1 too: the writer does not know the raw line
  ReadNumbers(1, &r);
  EXPECT_EQ(r, EventLogRead::kBufferTooSmall);
  // The full size is still reported although the text of the line was not kept.
  EXPECT_GT(needed_, huge);
  EXPECT_LT(mallinfo2().uordblks, before + huge / 4);
}

TEST_F(FileEventLogTest, CorruptLineIsReportedOnceThenPassedOver) {
  writer_.AppendFailedLogon("10.0.0.1");
  ASSERT_TRUE(log_.Open(L"security"));
  EventLogRead r;
  // Moves the log past record 1, so the garbage is met by a later read and not by the opening.
  ReadNumbers(1, &r);
  writer_.AppendRaw("2\tgarbage\n");
  writer_.AppendFailedLogon("10.0.0.1");  // number 2 as well: the writer does not know
  writer_.AppendFailedLogon("10.0.0.1");
  ReadNumbers(2, &r);
  EXPECT_EQ(r, EventLogRead::kCorrupt);
  ASSERT_TRUE(log_.Open(L"security"));
  // Both good records come back although the first shares its number with the broken line, so
  // passing over goes by line and not by number.
  EXPECT_EQ(ReadNumbers(2, &r), (std::vector<uint32_t>{2, 3}));
}

}  // namespace
