// The head of a line depends only on where it is logged from: remembered per thread for the
// last few places, since building it reads the whole source path and a thread logs from the
// same places again and again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace logger {

struct LineSite {
  static constexpr size_t kMaxPath = 192;
  static constexpr size_t kMaxModule = 64;
  static constexpr size_t kMaxHead = 160;

  // No initialisers: the entries are thread_local, zeroed without a guard on every access,
  // and an entry without a head is never found.

  // The key: the arguments as given, with copies of the texts, so that a buffer used again for
  // another text is never mistaken for the one remembered.
  const char* moduleArg;
  const char* sourcePath;
  uint16_t moduleArgSize;
  uint16_t sourcePathSize;
  int sourceLine;
  int level;
  uint32_t threadId;
  bool merged;
  char moduleArgCopy[kMaxModule];
  char sourcePathCopy[kMaxPath];

  // What it gives: the head (AppendLineHead) and the lower-cased module.
  uint16_t headSize;
  uint16_t moduleSize;
  char headText[kMaxHead];
  char moduleText[kMaxModule];

  std::string_view head() const { return std::string_view(headText, headSize); }
  std::string_view module() const { return std::string_view(moduleText, moduleSize); }
};

// The site of a line logged with these arguments (as WriteLog takes them), or nullptr when its
// texts are too long to remember: the caller then builds the line in full. Valid until the
// thread's next call.
const LineSite* SiteFor(const char* module, const char* sourcePath, int sourceLine, int level,
                        bool merged, uint32_t threadId);

}  // namespace logger
