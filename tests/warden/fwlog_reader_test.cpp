// The firewall log reader: line parsing, lines split across reads, a shrunk log and the read
// position kept across restarts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_install.h"
#include "tests/support/warden_fw_fixture.h"
#include "warden/warden/fwlogreader.h"

namespace {

using warden::FwLogLine;
using warden::FWLogReader;

// A data line in the Windows firewall log's field order.
std::string Drop(const std::string& source, int destinationPort) {
  return "2024-01-02 03:04:05 DROP TCP " + source + " 10.0.0.2 51000 " +
         std::to_string(destinationPort) + " 60 S 1 0 64240 - - - RECEIVE\r\n";
}

TEST(FwLogLineParse, FieldsAndTheLinesThatAreSkipped) {
  struct Case {
    const char* why;
    std::string line;
    bool parsed;
  } cases[] = {
      {"data line", Drop("203.0.113.7", 3389), true},
      {"header", "#Fields: date time action protocol src-ip dst-ip src-port dst-port", false},
      {"blank", "   \r", false},
      {"16 fields only", "d t DROP TCP a b 1 2 9 10 11 12 13 14 15 16", false},
      {"non-numeric destination port", "d t DROP TCP a b 1 x 9 10 11 12 13 14 15 16 RECEIVE", false},
      {"signed source port", "d t DROP TCP a b -1 2 9 10 11 12 13 14 15 16 RECEIVE", false},
      {"empty fields count", "d t DROP TCP a b 1 2  10 11 12 13 14 15 16 RECEIVE", true},
  };
  for (const auto& c : cases) {
    FwLogLine line;
    EXPECT_EQ(warden::ParseFwLogLine(c.line, &line), c.parsed) << c.why;
  }
  FwLogLine line;
  ASSERT_TRUE(warden::ParseFwLogLine(Drop("203.0.113.7", 3389), &line));
  EXPECT_EQ(line.date, L"2024-01-02");
  EXPECT_EQ(line.time, L"03:04:05");
  EXPECT_EQ(line.action, L"DROP");
  EXPECT_EQ(line.protocol, L"TCP");
  EXPECT_EQ(line.sourceAddress, L"203.0.113.7");
  EXPECT_EQ(line.destinationAddress, L"10.0.0.2");
  EXPECT_EQ(line.sourcePort, 51000u);
  EXPECT_EQ(line.destinationPort, 3389u);
  EXPECT_EQ(line.path, L"RECEIVE");  // the trailing CR is trimmed
}

void Collect(const FwLogLine& line, void* context) {
  static_cast<std::vector<std::wstring>*>(context)->push_back(
      line.sourceAddress + L":" + std::to_wstring(line.destinationPort));
}

class FwLogReaderTest : public ::testing::Test {
 protected:
  void Append(const std::string& text) {
    std::ofstream out(install_.install().Path("firewall/firewall.log"),
                      std::ios::binary | std::ios::app);
    out << text;
  }
  // Cut to nothing in place, as copy-truncate rotation does.
  void Cut() {
    std::ofstream cut(install_.install().Path("firewall/firewall.log"),
                      std::ios::binary | std::ios::trunc);
  }
  void Replace(const std::string& text) {
    install_.install().WriteFile("firewall/firewall.log", text);
  }
  std::vector<std::wstring> Check(FWLogReader* reader) {
    std::vector<std::wstring> lines;
    reader->Check([] { return true; }, &Collect, &lines);
    return lines;
  }
  void Init(FWLogReader* reader) {
    ASSERT_TRUE(reader->Init(install_.Path("firewall/firewall.log"),
                             install_.Path("config/fwlog.ini")));
  }

  testing_support::WardenFwInstall install_;
};

TEST_F(FwLogReaderTest, ALineSplitAcrossReadsIsHandedOutOnceWhole) {
  Replace("#Version: 1.5\r\n\r\n" + Drop("203.0.113.7", 3389));
  std::string second = Drop("198.51.100.1", 445);
  Append(second.substr(0, 20));
  FWLogReader reader;
  Init(&reader);
  EXPECT_EQ(Check(&reader), std::vector<std::wstring>{L"203.0.113.7:3389"});
  Append(second.substr(20, second.size() - 22));  // all but "\r\n"
  EXPECT_TRUE(Check(&reader).empty());
  Append("\r\n" + Drop("198.51.100.2", 135));
  EXPECT_EQ(Check(&reader),
            (std::vector<std::wstring>{L"198.51.100.1:445", L"198.51.100.2:135"}));
  EXPECT_TRUE(Check(&reader).empty());
}

TEST_F(FwLogReaderTest, LinesLongerThanOneReadAreWhole) {
  // A header longer than a whole read, then a data line that straddles the read boundary.
  std::string header = "#" + std::string(FWLogReader::kReadBytes + 100, 'x') + "\n";
  std::string padding = "#" + std::string(FWLogReader::kReadBytes - header.size() % FWLogReader::kReadBytes - 10, 'y') + "\n";
  Replace(header + padding + Drop("203.0.113.7", 3389));
  FWLogReader reader;
  Init(&reader);
  EXPECT_EQ(Check(&reader), std::vector<std::wstring>{L"203.0.113.7:3389"});
}

TEST_F(FwLogReaderTest, ThePositionSurvivesARestartAndAShrunkLogStartsAtZero) {
  Replace(Drop("203.0.113.7", 3389) + Drop("203.0.113.8", 3389) + "partial");
  {
    FWLogReader reader;
    Init(&reader);
    EXPECT_EQ(Check(&reader).size(), 2u);
  }
  Append(" rest of a line that is no data\n" + Drop("203.0.113.9", 445));
  {
    FWLogReader reader;  // a restart: only what came after the saved position
    Init(&reader);
    EXPECT_EQ(Check(&reader), std::vector<std::wstring>{L"203.0.113.9:445"});
  }
  Replace(Drop("192.0.2.1", 135));  // a new, smaller log
  FWLogReader reader;
  Init(&reader);
  EXPECT_EQ(Check(&reader), std::vector<std::wstring>{L"192.0.2.1:135"});
  EXPECT_NE(install_.Log().find("set readpos to 0"), std::string::npos);
  EXPECT_EQ(reader.readPos(), Drop("192.0.2.1", 135).size());
}

TEST_F(FwLogReaderTest, ALogCutWhileOpenIsReopenedFromTheStart) {
  Replace(Drop("203.0.113.7", 3389) + Drop("203.0.113.8", 3389));
  FWLogReader reader;
  Init(&reader);
  EXPECT_EQ(Check(&reader).size(), 2u);
  Cut();
  EXPECT_TRUE(Check(&reader).empty());  // notices the cut and closes
  Append(Drop("192.0.2.1", 135));
  EXPECT_EQ(Check(&reader), std::vector<std::wstring>{L"192.0.2.1:135"});
}

TEST_F(FwLogReaderTest, ACopyTruncatedLogThatGrewPastTheOldPositionLosesNothing) {
  Replace(Drop("203.0.113.7", 3389) + Drop("203.0.113.8", 3389));
  {
    FWLogReader reader;
    Init(&reader);
    EXPECT_EQ(Check(&reader).size(), 2u);
    // Cut and written again with more than was read, before the next check: the size alone
    // does not tell, the bytes before the old position do.
    Cut();
    Append(Drop("192.0.2.1", 22) + Drop("192.0.2.2", 22) + Drop("192.0.2.3", 22));
    EXPECT_EQ(Check(&reader), (std::vector<std::wstring>{L"192.0.2.1:22", L"192.0.2.2:22",
                                                         L"192.0.2.3:22"}));
    EXPECT_NE(install_.Log().find("was truncated. set readpos to 0"), std::string::npos);
  }
  // The same after a restart: the bytes before the saved position are saved with it.
  Replace(Drop("198.51.100.1", 445) + Drop("198.51.100.2", 445) + Drop("198.51.100.3", 445) +
          Drop("198.51.100.4", 445));
  FWLogReader reader;
  Init(&reader);
  EXPECT_EQ(Check(&reader).size(), 4u);
}

TEST_F(FwLogReaderTest, ALineTooLongIsSkippedWholeWithOneLogLine) {
  // Longer than three times the bound, its end shaped like a data line of its own.
  Replace(std::string(FWLogReader::kMaxLineBytes * 3, 'x') + " " + Drop("203.0.113.66", 3389) +
          Drop("203.0.113.7", 3389));
  FWLogReader reader;
  Init(&reader);
  EXPECT_EQ(Check(&reader), std::vector<std::wstring>{L"203.0.113.7:3389"});
  EXPECT_EQ(testing_support::CountOccurrences(install_.Log(), "bytes. skipped"), 1u);
}

TEST_F(FwLogReaderTest, AnUnparsableSavedPositionStartsAtZero) {
  install_.install().WriteFile("config/fwlog.ini", "[context]\r\nreadpos=abc\r\n");
  Replace(Drop("203.0.113.7", 3389));
  FWLogReader reader;
  Init(&reader);
  EXPECT_EQ(reader.readPos(), 0u);
  EXPECT_EQ(Check(&reader).size(), 1u);
}

TEST_F(FwLogReaderTest, KeepGoingFalseReadsNothing) {
  Replace(Drop("203.0.113.7", 3389));
  FWLogReader reader;
  Init(&reader);
  std::vector<std::wstring> lines;
  reader.Check([] { return false; }, &Collect, &lines);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(Check(&reader).size(), 1u);
}

}  // namespace
