/*
 * Pins down the text of a log line, from source path to finished bytes. The first tests cover what
 * goes into a line: module and file name cut from a path, and the level name. The later ones pass
 * a fixed set of fields through FormatLine into a LineBuffer and compare the text, or the length
 * where the line just fits.
 */
#include "common/common/logger/log_line.h"

#include <gtest/gtest.h>

namespace {

// The module is the folder between the last two separators, and slash and backslash both count.
// With fewer than two separators there is no such folder, so the module is empty.
TEST(LogLine, ModuleAndFileFromPath) {
  struct Case {
    const char* path;
    const char* module;
    const char* file;
  } cases[] = {
      {"/src/common/common/Comm/conn.cpp", "comm", "conn.cpp"},  // folder, lower-cased
      {"c:\\src\\warden\\audit.cpp", "warden", "audit.cpp"},     // Windows separators
      {"audit.cpp", "", "audit.cpp"},                            // no separator at all
      {"warden/audit.cpp", "", "audit.cpp"},                     // only one separator
      {"/audit.cpp", "", "audit.cpp"},                           // separator at the start
      {"/x/Warden\\audit.cpp", "warden", "audit.cpp"},             // mixed: backslash last
      {"c:\\x\\warden/audit.cpp", "warden", "audit.cpp"},          // mixed: slash last
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger::ModuleFromPath(c.path), c.module) << c.path;
    EXPECT_EQ(logger::FileNameFromPath(c.path), c.file) << c.path;
  }
}

TEST(LogLine, LevelNamesAreFiveCharacters) {
  EXPECT_STREQ(logger::LevelName(0), "DEBUG");
  EXPECT_STREQ(logger::LevelName(1), "INFO ");
  EXPECT_STREQ(logger::LevelName(2), "ERROR");
  // Levels outside 0 to 2 still give five characters, which keeps the columns aligned.
  EXPECT_STREQ(logger::LevelName(3), "UNKON");
  EXPECT_STREQ(logger::LevelName(-1), "UNKON");
}

logger::LineFields Fields(std::string_view message, uint32_t code) {
  return logger::LineFields{{2026, 3, 7, 9, 5, 4, 0, 6}, 1, "comm", "conn.cpp", 42, 1234,
                            message, code};
}

// Month, day, hour, minute and second take two digits each, so 3, 7, 9, 5, 4 prints as "0307
// 090504".
TEST(LogLine, MergedAndUnmergedFormats) {
  logger::LineBuffer line;
  ASSERT_TRUE(logger::FormatLine(Fields("hello", 0), true, &line));
  EXPECT_EQ(line.view(), "0307 090504 INFO  [comm:conn.cpp:42] 1234 hello\r\n");
  // The buffer still holds the previous line here, so FormatLine must replace it, not append.
  ASSERT_TRUE(logger::FormatLine(Fields("hello", 0), false, &line));
  EXPECT_EQ(line.view(), "0307 090504 INFO  [conn.cpp:42] 1234 hello\r\n");
  ASSERT_TRUE(logger::FormatLine(Fields("hello", 5), true, &line));
  EXPECT_EQ(line.view(), "0307 090504 INFO  [comm:conn.cpp:42] 1234 hello E5\r\n");
}

TEST(LogLine, LineThatDoesNotFitIsRefused) {
  logger::LineBuffer line;
  logger::LineBuffer head;
  ASSERT_TRUE(logger::FormatLine(Fields("", 0), true, &head));
  // The head was built with an empty message and already includes the line ending.
  const size_t room = logger::kMaxLineBytes - 1 - head.size;  // bytes left for the message
  const std::string fits(room, 'x'), tooLong(room + 1, 'x');
  EXPECT_TRUE(logger::FormatLine(Fields(fits, 0), true, &line));
  EXPECT_EQ(line.size, logger::kMaxLineBytes - 1);
  EXPECT_FALSE(logger::FormatLine(Fields(tooLong, 0), true, &line));
  // The " E<code>" suffix counts too.
  EXPECT_FALSE(logger::FormatLine(Fields(fits, 5), true, &line));
}

}  // namespace
