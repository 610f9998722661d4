// A log file whose disk fills up: what the file holds after short and failed writes, with a
// writer that runs out of room where each case says.
#include "common/common/logger/log_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "tests/support/temp_install.h"

namespace {

constexpr size_t kUnlimited = SIZE_MAX;

// Bytes the disk still takes; write(2) on a full file system writes what fits, then fails.
size_t g_room = kUnlimited;

ssize_t WriteWithinRoom(int fd, const void* data, size_t size) {
  if (g_room == 0) {
    errno = ENOSPC;
    return -1;
  }
  const size_t n = size < g_room ? size : g_room;
  const ssize_t written = ::write(fd, data, n);
  if (written > 0 && g_room != kUnlimited) g_room -= static_cast<size_t>(written);
  return written;
}

std::string Notice(uint64_t lost, uint32_t error) {
  return "<lost " + std::to_string(lost) + " E" + std::to_string(error) + ">\r\n";
}

TEST(LogFile, AfterAFullDiskTheNextLineStartsOnItsOwnLineAfterTheCountOfLostLines) {
  struct Step {
    size_t room;  // what the disk takes during this line
    bool written;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // one line each: "line-a\r\n", "line-b\r\n", ...
    std::string expected;
  } cases[] = {
      {"a line cut in the middle",
       {{kUnlimited, true}, {3, false}, {0, false}, {kUnlimited, true}},
       "line-a\r\nlin\r\n<lost 2 E28>\r\nline-d\r\n"},
      {"the disk full at a line's end",
       {{kUnlimited, true}, {0, false}, {kUnlimited, true}},
       "line-a\r\n<lost 1 E28>\r\nline-c\r\n"},
      {"the notice cut as well",
       {{kUnlimited, true}, {3, false}, {4, false}, {kUnlimited, true}},
       "line-a\r\nlin\r\n<l\r\n<lost 2 E28>\r\nline-d\r\n"},
      {"nothing lost", {{kUnlimited, true}, {kUnlimited, true}}, "line-a\r\nline-b\r\n"},
  };
  for (const auto& c : cases) {
    testing_support::TempInstall dir;
    const std::string path = dir.Path("test.log");
    {
      logger::LogFile file(platform::Utf8ToWide(path), &Notice, &WriteWithinRoom);
      for (size_t i = 0; i < c.steps.size(); ++i) {
        g_room = c.steps[i].room;
        const std::string line = std::string("line-") + static_cast<char>('a' + i) + "\r\n";
        EXPECT_EQ(file.Append(line), c.steps[i].written) << c.name << ", line " << i;
      }
    }
    g_room = kUnlimited;
    EXPECT_EQ(testing_support::ReadFileOrEmpty(path), c.expected) << c.name;
  }
}

}  // namespace
