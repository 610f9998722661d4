// The heads remembered per thread: each must be the head the line would get if built in full,
// whatever was remembered before.
#include "common/common/logger/line_site.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/common/logger/log_line.h"

namespace {

// The head and module of a line built in full, as a line of an unremembered site is.
std::string FullHead(const char* module, const char* path, int line, int level, bool merged,
                     uint32_t threadId, std::string* moduleName) {
  std::string_view folder;
  std::string_view file = "NONE";
  if (path != nullptr) {
    logger::SplitSourcePath(path, &folder, &file);
  } else {
    line = 0;
  }
  *moduleName = logger::LowerAscii(module != nullptr ? std::string_view(module) : folder);
  logger::LineBuffer head;
  EXPECT_TRUE(logger::AppendLineHead({{}, level, *moduleName, file, line, threadId, {}, 0},
                                     merged, &head));
  return std::string(head.view());
}

void ExpectSameAsFull(const char* module, const char* path, int line, int level, bool merged,
                      uint32_t threadId) {
  std::string moduleName;
  const std::string full = FullHead(module, path, line, level, merged, threadId, &moduleName);
  const logger::LineSite* site = logger::SiteFor(module, path, line, level, merged, threadId);
  ASSERT_NE(site, nullptr) << (path ? path : "(no path)");
  EXPECT_EQ(site->head(), full) << (path ? path : "(no path)");
  EXPECT_EQ(site->module(), moduleName) << (path ? path : "(no path)");
}

TEST(LineSite, EverySiteGetsTheHeadOfALineBuiltInFull) {
  struct Case {
    const char* module;
    const char* path;
    int line, level;
    bool merged;
    uint32_t threadId;
  } cases[] = {
      {nullptr, "/src/common/Comm/conn.cpp", 7, 1, true, 42},
      {nullptr, "/src/common/Comm/conn.cpp", 7, 1, false, 42},  // merged or not
      {nullptr, "/src/common/Comm/conn.cpp", 7, 2, true, 42},   // another level
      {nullptr, "/src/common/Comm/conn.cpp", 8, 1, true, 42},   // another line
      {nullptr, "/src/common/Comm/conn.cpp", 7, 1, true, 43},   // another thread (a child)
      {"Warden", "/src/common/Comm/conn.cpp", 7, 1, true, 42},  // a module given
      {nullptr, nullptr, 99, 0, true, 42},                      // no source: "NONE:0"
      {nullptr, "audit.cpp", -5, 1, true, 42},
  };
  // Twice over, and each case again right after the others: found or built, the head is the
  // same.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      ExpectSameAsFull(c.module, c.path, c.line, c.level, c.merged, c.threadId);
    }
  }
  // More sites than are remembered.
  for (int line = 0; line < 40; ++line) {
    ExpectSameAsFull(nullptr, "/src/warden/warden/audit.cpp", line, 1, false, 42);
  }
}

TEST(LineSite, ABufferUsedAgainForAnotherTextIsNotMistakenForIt) {
  char path[64];
  char module[16];
  std::strcpy(path, "/src/alpha/one.cpp");
  ExpectSameAsFull(nullptr, path, 10, 1, true, 42);
  std::strcpy(path, "/src/bravo/two.cpp");  // same length, same address
  ExpectSameAsFull(nullptr, path, 10, 1, true, 42);
  std::strcpy(module, "Comm");
  ExpectSameAsFull(module, path, 10, 1, true, 42);
  std::strcpy(module, "Auth");
  ExpectSameAsFull(module, path, 10, 1, true, 42);
}

TEST(LineSite, TextsTooLongToRememberAreLeftToTheFullLine) {
  const std::string longPath = "/src/" + std::string(logger::LineSite::kMaxPath, 'x') + "/a.cpp";
  EXPECT_EQ(logger::SiteFor(nullptr, longPath.c_str(), 1, 1, true, 42), nullptr);
  const std::string longFile = "/src/m/" + std::string(logger::LineSite::kMaxHead, 'f');
  EXPECT_EQ(logger::SiteFor(nullptr, longFile.c_str(), 1, 1, true, 42), nullptr);
}

}  // namespace
