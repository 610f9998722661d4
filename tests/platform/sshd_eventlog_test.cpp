// The "sshd" event log backend: following the daemon's log through rotation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/eventlog/eventlog_sshd.h"
#include "tests/support/fake_clock.h"

namespace {

using platform::EventLogRead;
using platform::SshdEventLog;

std::string Fail(const std::string& ip) {
  return "Failed password for root from " + ip + " port 22 ssh2\n";
}

class SshdEventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sshd_eventlog_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/auth.log";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void Append(const std::string& text, const std::string& path = "") {
    std::ofstream(path.empty() ? path_ : path, std::ios::app | std::ios::binary) << text;
  }
  void Rewrite(const std::string& text) {
    std::ofstream(path_, std::ios::trunc | std::ios::binary) << text;
  }

  // Addresses (insertion string 19/18) of every record from `from` on, their numbers and
  // repeat counts.
  std::vector<std::string> ReadFrom(SshdEventLog* log, uint32_t from,
                                    std::vector<uint32_t>* numbers = nullptr,
                                    std::vector<uint32_t>* repeats = nullptr) {
    std::vector<std::string> out;
    std::vector<uint8_t> buffer(10240);
    for (;;) {
      size_t got = 0, needed = 0;
      EventLogRead r = log->ReadForward(from, buffer.data(), buffer.size(), &got, &needed);
      if (r != EventLogRead::kOk) {
        EXPECT_EQ(r, EventLogRead::kNoRecord);
        return out;
      }
      size_t at = 0;
      while (at < got) {
        platform::EventLogRecordView view;
        size_t n = platform::DecodeEventLogRecord(buffer.data() + at, got - at, &view);
        EXPECT_GT(n, 0u);
        if (n == 0) return out;
        platform::EventLogStrings strings(view);
        std::string_view s;
        std::vector<std::string> all;
        while (strings.Next(&s)) all.emplace_back(s);
        out.push_back(all.at(view.eventId == 4625 ? 19 : 18));
        if (numbers) numbers->push_back(view.recordNumber);
        if (repeats) repeats->push_back(view.repeat);
        from = view.recordNumber + 1;
        at += n;
      }
    }
  }

  testing_support::FakeClock clock_;
  std::string dir_;
  std::string path_;
};

TEST_F(SshdEventLogTest, StartsAtTheEndAndNumbersOnlyGrow) {
  Append(Fail("10.0.0.1") + Fail("10.0.0.2"));
  SshdEventLog log(platform::Utf8ToWide(path_), clock_);
  ASSERT_TRUE(log.Open(L"security"));
  uint32_t count = 7;
  ASSERT_TRUE(log.GetNumberOfRecords(&count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(ReadFrom(&log, 0).empty());

  Append(Fail("10.0.0.3") + "Accepted password for a from 10.0.0.4 port 1 ssh2\r\nFailed password");
  std::vector<uint32_t> numbers;
  EXPECT_EQ(ReadFrom(&log, 0, &numbers), (std::vector<std::string>{"10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2}));
  // The unfinished line is taken once its line feed arrives.
  Append(" for root from 10.0.0.5 port 22 ssh2\n");
  EXPECT_EQ(ReadFrom(&log, 3), (std::vector<std::string>{"10.0.0.5"}));

  // Reopening starts at the end again; numbers go on.
  Append(Fail("10.0.0.6"));
  ASSERT_TRUE(log.Open(L"security"));
  Append(Fail("10.0.0.7"));
  numbers.clear();
  EXPECT_EQ(ReadFrom(&log, 0, &numbers), (std::vector<std::string>{"10.0.0.7"}));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{4}));
}

TEST_F(SshdEventLogTest, RotationByRenameLosesNothing) {
  SshdEventLog log(platform::Utf8ToWide(path_), clock_);
  Append("");
  ASSERT_TRUE(log.Open(L"security"));
  Append(Fail("10.0.0.1"));
  EXPECT_EQ(ReadFrom(&log, 0).size(), 1u);
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  // The writer finishes a line in the old file before it reopens.
  Append(Fail("10.0.0.2") + "Failed password for root from 10.0.0.3 port 22 ssh2", path_ + ".1");
  uint32_t count = 0;
  ASSERT_TRUE(log.GetNumberOfRecords(&count));  // path missing for a moment: keeps going
  Append(Fail("10.0.0.4"));
  EXPECT_EQ(ReadFrom(&log, 2), (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  Append(Fail("10.0.0.5"));
  EXPECT_EQ(ReadFrom(&log, 5), (std::vector<std::string>{"10.0.0.5"}));
}

TEST_F(SshdEventLogTest, CopyTruncateAndShorterReplacementAreReadFromTheStart) {
  Append(std::string(500, '#') + "\n");
  SshdEventLog log(platform::Utf8ToWide(path_), clock_);
  ASSERT_TRUE(log.Open(L"security"));
  Append(Fail("10.0.0.1"));
  EXPECT_EQ(ReadFrom(&log, 0).size(), 1u);
  // Truncated, then written past the old read position before the next read.
  Rewrite(Fail("10.0.0.2") + std::string(800, 'x') + "\n" + Fail("10.0.0.3"));
  EXPECT_EQ(ReadFrom(&log, 2), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  // Replaced by a shorter file.
  Rewrite(Fail("10.0.0.4"));
  EXPECT_EQ(ReadFrom(&log, 4), (std::vector<std::string>{"10.0.0.4"}));
  Append(Fail("10.0.0.5"));
  EXPECT_EQ(ReadFrom(&log, 5), (std::vector<std::string>{"10.0.0.5"}));
}

TEST_F(SshdEventLogTest, LongLinesGarbageAndRepeatsAreHandled) {
  Append("");
  SshdEventLog log(platform::Utf8ToWide(path_), clock_);
  ASSERT_TRUE(log.Open(L"security"));
  std::string garbage;
  for (int i = 0; i < 5000; ++i) garbage.push_back(static_cast<char>((i * 37 + 1) & 0xFF));
  Append(std::string(100 * 1024, 'a') + "\n" + garbage + "\n" + Fail("10.0.0.1"));
  Append(std::string(SshdEventLog::kMaxLineBytes + 10, 'b') + " from 10.0.0.9 port 1 ssh2\n");
  Append("Nov 14 21:59:01 h sshd[1]: message repeated 2 times: [ Failed password for root from "
         "10.0.0.2 port 1 ssh2]\n");
  std::vector<uint32_t> repeats;
  EXPECT_EQ(ReadFrom(&log, 0, nullptr, &repeats),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(repeats, (std::vector<uint32_t>{1, 2})) << "a repeated line is one record";
  // A buffer too small for one record says how much it needs.
  Append(Fail("10.0.0.3"));
  uint8_t small[16];
  size_t got = 0, needed = 0;
  EXPECT_EQ(log.ReadForward(3, small, sizeof small, &got, &needed),
            EventLogRead::kBufferTooSmall);
  EXPECT_GT(needed, sizeof small);
}

// One line that claims four billion repeats is one record that stands for the bounded count,
// not four billion records.
TEST_F(SshdEventLogTest, AHugeRepeatCountIsOneBoundedRecord) {
  Append("");
  SshdEventLog log(platform::Utf8ToWide(path_), clock_);
  ASSERT_TRUE(log.Open(L"security"));
  Append("Nov 14 21:59:01 h sshd[1]: message repeated 4294967295 times: [ Failed password for "
         "root from 10.0.0.2 port 1 ssh2]\n" + Fail("10.0.0.3"));
  std::vector<uint32_t> numbers, repeats;
  EXPECT_EQ(ReadFrom(&log, 0, &numbers, &repeats),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(repeats, (std::vector<uint32_t>{platform::kMaxEventLogRepeat, 1}));
}

TEST_F(SshdEventLogTest, MissingFileFailsToOpen) {
  SshdEventLog log(platform::Utf8ToWide(dir_ + "/none.log"), clock_);
  EXPECT_FALSE(log.Open(L"security"));
}

}  // namespace

namespace {

// More logon lines than the backend keeps between two reads: the rest waits in the file and
// every attempt is read, in order, none twice.
TEST_F(SshdEventLogTest, BacklogLargerThanTheKeptRecordsIsReadInParts) {
  Append("");
  SshdEventLog log(platform::Utf8ToWide(path_), clock_);
  ASSERT_TRUE(log.Open(L"security"));
  const size_t total = SshdEventLog::kMaxKeptRecords * 2 + 123;
  std::string lines;
  for (size_t i = 0; i < total; ++i) {
    lines += Fail("203.0.113." + std::to_string(i % 250 + 1));
  }
  Append(lines);
  std::vector<uint32_t> numbers;
  const std::vector<std::string> addresses = ReadFrom(&log, 1, &numbers);
  ASSERT_EQ(addresses.size(), total);
  for (size_t i = 0; i < total; ++i) {
    ASSERT_EQ(numbers[i], i + 1);
    ASSERT_EQ(addresses[i], "203.0.113." + std::to_string(i % 250 + 1));
  }
}

}  // namespace
