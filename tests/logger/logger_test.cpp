// The logger against real files in a staged installation.
#include "common/common/logger/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/common/logger/logger_state.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::ReadCrlfLines;
using testing_support::TempInstall;

// Logger state outlives a single test, so it is reset on both sides of each one. Tests that need
// settings call Config before their first line after a reset.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  // Runs before install_ is destroyed, so the logger lets go of this folder while it still exists.
  void TearDown() override { logger::ResetForTesting(); }
  void Config(const std::string& body) { install_.WriteFile("config/log.ini", body); }
  std::vector<std::string> Lines(const std::string& name) {
    return ReadCrlfLines(install_.Path("log/" + name + ".log"));
  }
  TempInstall install_;
};

// Everything after the time stamp: "LEVEL [...] tid message".
std::string AfterTime(const std::string& line) { return line.size() > 12 ? line.substr(12) : ""; }

// With no log.ini, lines of different modules share mylog.log and carry their module in the
// brackets.
TEST_F(LoggerTest, DefaultsMergeIntoTheDefaultLog) {
  EXPECT_EQ(WriteLog(kLogInfo, nullptr, "/src/common/comm/conn.cpp", 7, 0, L"hello %ls %d",
                     L"world", 3),
            1);
  EXPECT_EQ(WriteLog(kLogError, nullptr, "/src/warden/warden/audit.cpp", 9, 5, L"bad"), 1);
  auto lines = Lines("mylog");
  ASSERT_EQ(lines.size(), 2u);
  // "%02u%02u %02u%02u%02u " then level, [module:file:line], thread id, message.
  EXPECT_EQ(lines[0][4], ' ');
  // Four digits of date fill positions 0 to 3 and six of time 5 to 10, so the spaces sit at 4 and
  // 11 and AfterTime drops the first 12 characters.
  EXPECT_EQ(lines[0][11], ' ');
  EXPECT_EQ(AfterTime(lines[0]).substr(0, 24), "INFO  [comm:conn.cpp:7] ");
  EXPECT_NE(lines[0].find(" hello world 3"), std::string::npos);
  EXPECT_EQ(AfterTime(lines[1]).substr(0, 27), "ERROR [warden:audit.cpp:9] ");
  // A nonzero code is appended after the message; the first line was logged with 0 and has none.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 7), " bad E5");
}

// Without merging, the lower-cased folder picks the file, so Comm goes to comm.log, and the module
// is left out of the brackets. Lines with no module fall back to mylog.log.
TEST_F(LoggerTest, UnmergedLinesGoToTheModulesLog) {
  Config("[logger]\r\nmerge=no\r\n");
  WriteLog(kLogInfo, nullptr, "/src/common/Comm/conn.cpp", 7, 0, L"to comm");
  WriteLog(kLogInfo, nullptr, "conn.cpp", 8, 0, L"no module");
  // Without a path the line number means nothing, so 99 is printed as 0.
  WriteLog(kLogInfo, nullptr, nullptr, 99, 0, L"no source");
  auto comm = Lines("comm");
  ASSERT_EQ(comm.size(), 1u);
  EXPECT_EQ(AfterTime(comm[0]).substr(0, 19), "INFO  [conn.cpp:7] ");
  auto fallback = Lines("mylog");
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(AfterTime(fallback[0]).substr(0, 19), "INFO  [conn.cpp:8] ");
  EXPECT_EQ(AfterTime(fallback[1]).substr(0, 15), "INFO  [NONE:0] ");
}

// A caller's buffer holding one source path and then another: each line goes to the log of
// the module its path names at the time.
TEST_F(LoggerTest, ASourcePathBufferUsedAgainNamesItsNewModule) {
  Config("[logger]\r\nmerge=no\r\n");
  char path[64];
  std::strcpy(path, "/src/alpha/one.cpp");
  WriteLog(kLogInfo, nullptr, path, 5, 0, L"first");
  // Same address, same length and same line number as before: a lookup that compared only those
  // would send this line to alpha.log.
  std::strcpy(path, "/src/bravo/two.cpp");
  WriteLog(kLogInfo, nullptr, path, 5, 0, L"second");
  auto alpha = Lines("alpha");
  auto bravo = Lines("bravo");
  ASSERT_EQ(alpha.size(), 1u);
  ASSERT_EQ(bravo.size(), 1u);
  EXPECT_EQ(AfterTime(alpha[0]).substr(0, 18), "INFO  [one.cpp:5] ");
  EXPECT_EQ(AfterTime(bravo[0]).substr(0, 18), "INFO  [two.cpp:5] ");
  EXPECT_NE(bravo[0].find(" second"), std::string::npos);
}

// Only the exact lower-case word lowers the threshold to debug; "Debug" and an empty value leave
// it at info.
TEST_F(LoggerTest, LevelThresholdComparesExactly) {
  struct Case {
    const char* loglevel;
    int level;
    bool written;
  } cases[] = {
      {"debug", kLogDebug, true},  {"Debug", kLogDebug, false},  // exact compare: info
      {"error", kLogInfo, false},  {"error", kLogError, true},
      {"", kLogDebug, false},      {"info", kLogInfo, true},
  };
  for (const auto& c : cases) {
    // Resetting first lets go of the previous case's file and settings before the folder is
    // removed and log.ini rewritten.
    logger::ResetForTesting();
    std::filesystem::remove_all(install_.Path("log"));
    Config(std::string("[logger]\r\nloglevel=") + c.loglevel + "\r\n");
    // A line below the threshold still returns 1, because dropping it is not a failure. Only the
    // file shows whether it was written.
    EXPECT_EQ(WriteLog(c.level, nullptr, "/a/b/c.cpp", 1, 0, L"x"), 1) << c.loglevel;
    EXPECT_EQ(Lines("mylog").size(), c.written ? 1u : 0u) << c.loglevel << " " << c.level;
  }
}

TEST_F(LoggerTest, InitLoggerNamesTheDefaultLog) {
  WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 1, 0, L"before");
  // The name changes after logging has begun: the earlier line stays in mylog.log and the next one
  // opens a file under the new name.
  InitLogger(L"Corvane", nullptr);
  WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 2, 0, L"after");
  EXPECT_EQ(Lines("mylog").size(), 1u);
  EXPECT_EQ(Lines("Corvane").size(), 1u);
}

TEST_F(LoggerTest, FileOverTenMegabytesStartsAgainEmpty) {
  std::filesystem::create_directories(install_.Path("log"));
  {
    std::ofstream big(install_.Path("log/mylog.log"), std::ios::binary);
    // One byte over 10 * 1024 * 1024 = 10485760, the smallest size that triggers the restart.
    big << std::string(10485761, 'a');
  }
  WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 1, 0, L"fresh");
  auto lines = Lines("mylog");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("fresh"), std::string::npos);
}

// The limit itself is still allowed. A file at 10485760 bytes takes one more line and so ends up
// larger than the limit.
TEST_F(LoggerTest, FileOfExactlyTenMegabytesIsKept) {
  std::filesystem::create_directories(install_.Path("log"));
  {
    std::ofstream big(install_.Path("log/mylog.log"), std::ios::binary);
    big << std::string(10485760, 'a');
  }
  WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 1, 0, L"appended");
  EXPECT_GT(std::filesystem::file_size(install_.Path("log/mylog.log")), 10485760u);
}

TEST_F(LoggerTest, LongMessageIsCutTo1023Characters) {
  std::wstring longText(3000, L'z');
  // Cutting the text is not an error, so the call still returns 1.
  EXPECT_EQ(WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 1, 0, L"%ls", longText.c_str()), 1);
  auto lines = Lines("mylog");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" " + std::string(1023, 'z')), std::string::npos);
  // Together with the check above this fixes the cut at exactly 1023: that many in a row are
  // there, one more is not.
  EXPECT_EQ(lines[0].find(std::string(1024, 'z')), std::string::npos);
}

// In these wide format strings %s takes narrow UTF-8 text and %ls takes wide text; both end up as
// UTF-8 in the file.
TEST_F(LoggerTest, NarrowArgumentsAreUtf8) {
  WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 1, 0, L"%s|%ls", "h\xc3\xa9", L"\x4e2d");
  // A byte that is not UTF-8 (a user name from a log, say) must not cut the rest of the line.
  WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 2, 0, L"user [%s] from [%ls] count %d", "ro\xFFot",
           L"203.0.113.7", 5);
  auto lines = Lines("mylog");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("h\xc3\xa9|\xe4\xb8\xad"), std::string::npos);
  // The stray byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8, and the arguments after it
  // still come through.
  EXPECT_NE(lines[1].find("user [ro\xEF\xBF\xBDot] from [203.0.113.7] count 5"),
            std::string::npos)
      << lines[1];
}

// The service logs as root: a link planted in the log folder must not be followed, or the
// 10 MiB reset would truncate whatever it points at.
TEST_F(LoggerTest, RefusesALinkPlantedInTheLogFolder) {
  std::filesystem::create_directories(install_.Path("log"));
  install_.WriteFile("victim.txt", "precious");
  ASSERT_EQ(::symlink(install_.Path("victim.txt").c_str(), install_.Path("log/mylog.log").c_str()),
            0);
  // Unlike a filtered line, a line whose log file is refused returns 0.
  EXPECT_EQ(WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 1, 0, L"nope"), 0);
  EXPECT_EQ(install_.ReadFile("victim.txt"), "precious");
}

// Opening a FIFO for writing normally blocks until a reader appears, and this test has none, so a
// plain open would hang here.
TEST_F(LoggerTest, RefusesAFifoPlantedInTheLogFolder) {
  std::filesystem::create_directories(install_.Path("log"));
  ASSERT_EQ(::mkfifo(install_.Path("log/mylog.log").c_str(), 0666), 0);
  EXPECT_EQ(WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 1, 0, L"nope"), 0);  // and no hang
}

TEST_F(LoggerTest, LogIniThatIsNotTextGivesDefaults) {
  std::string garbage;
  // The multiplier is odd, so each run of 256 steps yields every byte value once, NUL included,
  // and the content is the same on every run.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919) & 0xFF));
  Config(garbage);
  EXPECT_EQ(WriteLog(kLogDebug, nullptr, "/a/b/c.cpp", 1, 0, L"hidden"), 1);
  EXPECT_EQ(WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 2, 0, L"shown"), 1);
  auto lines = Lines("mylog");
  ASSERT_EQ(lines.size(), 1u);
  // The module in the brackets shows that merging is on, and the missing first line that the
  // threshold is info.
  EXPECT_NE(lines[0].find("[b:c.cpp:2]"), std::string::npos);
}

TEST_F(LoggerTest, FilterPluginVetoesLines) {
  // The file name is joined on directly, so the macro's value has to end with a slash. The plugin
  // is put in the bin folder before the first line is logged.
  std::filesystem::copy_file(std::string(CORVANE_TEST_FIXTURE_DIR) + "logfilter.so",
                             install_.Path("logfilter.so"));
  Config("[logger]\r\nfilter=true\r\n");
  // A veto counts as handled, so the caller gets 1 just as for a written line.
  EXPECT_EQ(WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 1, 0, L"please veto me"), 1);
  EXPECT_EQ(WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 2, 0, L"keep me"), 1);
  auto lines = Lines("mylog");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("keep me"), std::string::npos);
}

// A filter that is switched on but absent must not cost any lines: they are written unfiltered.
TEST_F(LoggerTest, MissingFilterPluginStillLogs) {
  Config("[logger]\r\nfilter=true\r\n");
  EXPECT_EQ(WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 1, 0, L"still here"), 1);
  EXPECT_EQ(Lines("mylog").size(), 1u);
}

TEST_F(LoggerTest, ConsoleModeEchoesToStandardOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard output so that it can be put back before the assertions print
  // anything.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  SetLoggerConsoleMode(1);
  WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 1, 0, L"echoed");
  // Turned off while output still goes to the pipe, so that an echo of the next line would be
  // caught.
  SetLoggerConsoleMode(0);
  WriteLog(kLogInfo, nullptr, "/a/b/c.cpp", 2, 0, L"quiet");
  ::dup2(saved, STDOUT_FILENO);
  ::close(fds[1]);
  char buf[512];
  // Both write ends are closed by now, so if nothing was echoed this returns 0 instead of waiting
  // forever.
  ssize_t n = ::read(fds[0], buf, sizeof(buf));
  ::close(fds[0]);
  std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_NE(out.find("echoed\r\n"), std::string::npos);
  EXPECT_EQ(out.find("quiet"), std::string::npos);
}

// SetUp has pointed the bin folder at this test's installation, so the whole path can be compared.
TEST_F(LoggerTest, BinDirEndsWithSlash) {
  EXPECT_EQ(std::wstring(GetBinFilePath()), install_.wdir());
}

}  // namespace
