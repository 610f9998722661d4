// test-labels: root
// The logger on a real file system that fills up: a small tmpfs mounted over the log folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "common/common/logger/logger.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::ReadCrlfLines;
using testing_support::TempInstall;

// The tmpfs has to be in place before the first line is logged, or the log file would be created
// on the disk underneath it.
class LoggerFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts a small tmpfs)";
    logDir_ = install_.Path("log");
    std::filesystem::create_directories(logDir_);
    if (::mount("tmpfs", logDir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") !=
        0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // TearDown runs even when SetUp skips, so this flag keeps it from unmounting a folder that was
    // never mounted.
    mounted_ = true;
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override {
    logger::ResetForTesting();  // closes the file before the unmount
    // MNT_DETACH lets the unmount succeed even if something still has a file open there.
    if (mounted_) ::umount2(logDir_.c_str(), MNT_DETACH);
  }

  TempInstall install_;
  std::string logDir_;
  bool mounted_ = false;
};

TEST_F(LoggerFullDiskTest, LinesAfterTheDiskFilledUpStartCleanAndSayHowManyWereLost) {
  // Most of the room goes to a file that is removed later, as an admin would free space.
  {
    std::ofstream filler(logDir_ + "/filler", std::ios::binary);
    // Takes 40 of the 64 KiB, and the closing brace flushes it before logging starts.
    filler << std::string(40 * 1024, 'f');
  }
  int written = 0;
  int lost = 0;
  // Stops at the fifth lost line; the 2000 only ends the loop if no write fails, since that many
  // lines far exceed 64 KiB.
  for (int i = 0; i < 2000 && lost < 5; ++i) {
    if (WriteLog(kLogInfo, nullptr, "/src/agent/policy.cpp", 7, 0,
                 L"line %d of a log that runs out of room", i) == 1) {
      ++written;
    } else {
      ++lost;
    }
  }
  ASSERT_EQ(lost, 5) << "the file system never filled up";
  ASSERT_GT(written, 0);
  std::filesystem::remove(logDir_ + "/filler");
  ASSERT_EQ(WriteLog(kLogInfo, nullptr, "/src/agent/policy.cpp", 8, 0, L"after recovery"), 1);

  const auto lines = ReadCrlfLines(logDir_ + "/mylog.log");
  // One line from before, the notice and the recovery line; this also guards the index size() - 2
  // below.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines.back().find(" after recovery"), std::string::npos) << lines.back();
  // The notice is written just ahead of the first line that succeeds again. Its count must equal
  // the five failed calls above, and 28 is ENOSPC on Linux.
  const std::string& notice = lines[lines.size() - 2];
  EXPECT_NE(notice.find("ERROR [logger:logger.cpp:"), std::string::npos) << notice;
  EXPECT_NE(notice.find(" 5 log lines were lost: the log could not be written E28"),
            std::string::npos)
      << notice;
  // Every line is one line: a half-written one is never glued to the next.
  const std::regex stamp(R"(\d{4} \d{6} (INFO |ERROR) \[)");
  size_t cut = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Two stamps in one line would mean that a new line was joined to the remains of a cut one.
    const auto stamps = std::distance(
        std::sregex_iterator(lines[i].begin(), lines[i].end(), stamp), std::sregex_iterator());
    // These words stand at or near the end of their messages, so a line cut earlier lacks them.
    const bool whole = lines[i].find("room") != std::string::npos ||
                       lines[i].find("lost") != std::string::npos ||
                       lines[i].find("recovery") != std::string::npos;
    if (whole) {
      EXPECT_EQ(stamps, 1) << "line " << i << ": " << lines[i];
      // match_continuous demands that the stamp starts at the first character.
      EXPECT_TRUE(std::regex_search(lines[i], stamp, std::regex_constants::match_continuous))
          << "line " << i << ": " << lines[i];
    } else {
      ++cut;
      // The cut may fall inside the stamp itself, so none at all is fine too.
      EXPECT_LE(stamps, 1) << "line " << i << ": " << lines[i];
    }
  }
  EXPECT_LE(cut, 1u) << "at most the line the disk filled up in is cut";
}

}  // namespace
