// The "sshd" event log backend: following the daemon's log through rotation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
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

// The same in the syslog form, at the given time.
std::string FailAt(const std::string& ip, int64_t time) {
  time_t t = static_cast<time_t>(time);
  struct tm utc;
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(stamp) + " h sshd[7]: " + Fail(ip);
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
  // A backend that keeps its position in the test's folder, with a window of 30 s.
  std::unique_ptr<SshdEventLog> Resuming() {
    platform::SshdEventLogOptions options;
    options.positionFile = platform::Utf8ToWide(dir_ + "/sshd.position");
    auto log = std::make_unique<SshdEventLog>(platform::Utf8ToWide(path_), clock_, options);
    log->SetBacklogWindow(30);
    return log;
  }

  // Addresses (insertion string 19/18) of every record from `from` on (the first `most`),
  // their numbers and repeat counts.
  std::vector<std::string> ReadFrom(SshdEventLog* log, uint32_t from,
                                    std::vector<uint32_t>* numbers = nullptr,
                                    std::vector<uint32_t>* repeats = nullptr,
                                    size_t most = SIZE_MAX) {
    std::vector<std::string> out;
    std::vector<uint8_t> buffer(10240);
    for (;;) {
      if (out.size() >= most) return out;
      size_t got = 0, needed = 0;
      EventLogRead r = log->ReadForward(from, buffer.data(), buffer.size(), &got, &needed);
      if (r != EventLogRead::kOk) {
        EXPECT_EQ(r, EventLogRead::kNoRecord);
        return out;
      }
      size_t at = 0;
      while (at < got && out.size() < most) {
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
  // The path is missing for a moment: what the old file holds is read, its unfinished line
  // waits.
  EXPECT_EQ(ReadFrom(&log, 2), (std::vector<std::string>{"10.0.0.2"}));
  Append(Fail("10.0.0.4"));
  EXPECT_EQ(ReadFrom(&log, 3), (std::vector<std::string>{"10.0.0.3", "10.0.0.4"}));
  Append(Fail("10.0.0.5"));
  EXPECT_EQ(ReadFrom(&log, 5), (std::vector<std::string>{"10.0.0.5"}));
}

// Copied and truncated by logrotate: the lines written since the last read are read from the
// copy, then the new file from its start.
TEST_F(SshdEventLogTest, CopyTruncateLosesNothing) {
  Append(std::string(500, '#') + "\n");
  SshdEventLog log(platform::Utf8ToWide(path_), clock_);
  ASSERT_TRUE(log.Open(L"security"));
  Append(Fail("10.0.0.1"));
  EXPECT_EQ(ReadFrom(&log, 0).size(), 1u);
  Append(Fail("10.0.0.2") + Fail("10.0.0.3") + "Failed password for root from 10.0.0.4");
  std::filesystem::copy_file(path_, path_ + ".1");
  Rewrite(" port 22 ssh2\n" + Fail("10.0.0.5") + std::string(900, 'x') + "\n" + Fail("10.0.0.6"));
  EXPECT_EQ(ReadFrom(&log, 2), (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.5",
                                                         "10.0.0.6"}));
  // The dated form of the copy's name, and a copy that came after a shorter file.
  Append(Fail("10.0.0.7"));
  std::filesystem::remove(path_ + ".1");
  std::filesystem::copy_file(path_, path_ + "-20240305");
  Rewrite(Fail("10.0.0.8"));
  EXPECT_EQ(ReadFrom(&log, 6), (std::vector<std::string>{"10.0.0.7", "10.0.0.8"}));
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
  // The line passed over is told once.
  platform::EventLogNotice notice;
  ASSERT_TRUE(log.TakeNotice(&notice));
  EXPECT_EQ(notice.text, "sshd log line longer than 1048576 bytes passed over [" + path_ + "]");
  EXPECT_FALSE(log.TakeNotice(&notice));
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

// Restarted after downtime, the backend reads on from where it was left; of what was written
// meanwhile, lines older than the window are passed over, and lines without a time of their
// own are kept only when the downtime was shorter than the window.
TEST_F(SshdEventLogTest, ResumesAfterDowntimeWithinTheWindow) {
  Append("");
  clock_.SetWallMs(1700000000000);
  {
    auto log = Resuming();
    ASSERT_TRUE(log->Open(L"security"));
    Append(Fail("10.0.0.1"));
    EXPECT_EQ(ReadFrom(log.get(), 0).size(), 1u);
    EXPECT_TRUE(ReadFrom(log.get(), 2).empty());  // all handed out: the position is saved
  }
  struct Case {
    const char* why;
    int64_t down;  // seconds
    std::vector<std::string> want;
  } cases[] = {
      {"down 20 s", 20, {"10.0.0.3", "10.0.0.4"}},
      {"down 100 s: the untimed line is passed over", 100, {"10.0.0.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int64_t now = clock_.WallSeconds() + c.down;
    Append(FailAt("10.0.0.2", now - 40) + FailAt("10.0.0.3", now - 10) + Fail("10.0.0.4"));
    clock_.SetWallMs(now * 1000);
    auto log = Resuming();
    ASSERT_TRUE(log->Open(L"security"));
    EXPECT_EQ(ReadFrom(log.get(), 0), c.want);
    Append(Fail("10.0.0.5"));
    EXPECT_EQ(ReadFrom(log.get(), 0), (std::vector<std::string>{"10.0.0.5"})) << "live again";
  }
  // Without a window every start is at the end.
  Append(Fail("10.0.0.6"));
  platform::SshdEventLogOptions options;
  options.positionFile = platform::Utf8ToWide(dir_ + "/sshd.position");
  SshdEventLog log(platform::Utf8ToWide(path_), clock_, options);
  ASSERT_TRUE(log.Open(L"security"));
  EXPECT_TRUE(ReadFrom(&log, 0).empty());
}

// Stopped in the middle of a burst, within the second in which the position is not written:
// the next start reads on from the last refill that was handed out, and loses nothing.
TEST_F(SshdEventLogTest, AStopInTheMiddleOfABurstResumesFromItsLastRefill) {
  Append("");
  clock_.SetWallMs(1700000000000);
  const size_t total = 6000;  // some 300 KB: several reads of the file
  std::vector<std::string> sent;
  std::string lines;
  for (size_t i = 0; i < total; ++i) {
    sent.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    lines += Fail(sent.back());
  }
  size_t read = 0;
  {
    auto log = Resuming();
    ASSERT_TRUE(log->Open(L"security"));
    Append(lines);
    read = ReadFrom(log.get(), 0, nullptr, nullptr, total / 2).size();
  }
  auto log = Resuming();
  ASSERT_TRUE(log->Open(L"security"));
  const std::vector<std::string> again = ReadFrom(log.get(), 0);
  ASSERT_GE(again.size(), total - read) << "lines lost";
  EXPECT_LE(again.size(), total - read / 2) << "read again from further back";
  EXPECT_EQ(again, std::vector<std::string>(sent.end() - again.size(), sent.end()));
}

// Rotated by rename while nobody read: the rest of the old file, then the new one.
TEST_F(SshdEventLogTest, ResumesAcrossARotationWhileDown) {
  Append("");
  {
    auto log = Resuming();
    ASSERT_TRUE(log->Open(L"security"));
    Append(Fail("10.0.0.1"));
    EXPECT_EQ(ReadFrom(log.get(), 0).size(), 1u);
    EXPECT_TRUE(ReadFrom(log.get(), 2).empty());
  }
  Append(Fail("10.0.0.2"));
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  Append(Fail("10.0.0.3"));
  auto log = Resuming();
  ASSERT_TRUE(log->Open(L"security"));
  EXPECT_EQ(ReadFrom(log.get(), 0), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  Append(Fail("10.0.0.4"));
  EXPECT_EQ(ReadFrom(log.get(), 0), (std::vector<std::string>{"10.0.0.4"}));
  // A position that fits no file any more: from the end, and a notice says so.
  Rewrite(std::string(2000, 'y') + "\n");
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  Rewrite(Fail("10.0.0.5"));
  auto lost = Resuming();
  ASSERT_TRUE(lost->Open(L"security"));
  EXPECT_TRUE(ReadFrom(lost.get(), 0).empty());
  platform::EventLogNotice notice;
  ASSERT_TRUE(lost->TakeNotice(&notice));
  EXPECT_NE(notice.text.find("does not fit the log any more"), std::string::npos);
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
