// Pure pieces of a log line, apart from files: which module and file a source path names, the
// level word, and the line itself. Table-tested without touching the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/include/platform/clock.h"

namespace logger {

// Lines longer than this are not written (the line buffer of the format).
constexpr size_t kMaxLineBytes = 2048;
// The time a line starts with, "MMDD hhmmss ".
constexpr size_t kTimeTextBytes = 12;
// Messages are cut to this many wide characters.
constexpr size_t kMaxMessageChars = 1023;

// The folder that holds the source file: the text between the last two separators ('\' or
// '/'), lower-cased; empty when the path has fewer than two.
std::string ModuleFromPath(std::string_view sourcePath);
// The text after the last separator, or the whole path.
std::string_view FileNameFromPath(std::string_view sourcePath);
// Both from one look at the path (module not lower-cased).
void SplitSourcePath(std::string_view sourcePath, std::string_view* folder,
                     std::string_view* fileName);
// "DEBUG", "INFO ", "ERROR", or "UNKON" for any other level.
const char* LevelName(int level);

struct LineFields {
  platform::LocalTime time;
  int level;
  std::string_view module;     // printed only when merged
  std::string_view fileName;
  int line;
  uint32_t threadId;
  std::string_view message;    // UTF-8
  uint32_t errorCode;          // 0: no " E<code>" suffix
};

// A fixed buffer for one line. Trivially destructible, so a thread_local one stays usable while
// the process exits (lines logged from exit handlers).
struct LineBuffer {
  char data[kMaxLineBytes];
  size_t size = 0;
  bool overflow = false;

  void Clear() {
    size = 0;
    overflow = false;
  }
  void Append(std::string_view text) {
    if (overflow || text.size() >= kMaxLineBytes - size) {
      overflow = true;
      return;
    }
    std::memcpy(data + size, text.data(), text.size());
    size += text.size();
  }
  void Push(char c) { Append(std::string_view(&c, 1)); }
  // Room left for more text (one byte stays for the terminator), where it goes, and how a
  // writer that filled some of it says so.
  size_t room() const { return overflow ? 0 : kMaxLineBytes - 1 - size; }
  char* tail() { return data + size; }
  void Advance(size_t n) { size += n; }
  std::string_view view() const { return std::string_view(data, size); }
  // The line with a terminating zero (room for it is always kept).
  const char* c_str() {
    data[size] = '\0';
    return data;
  }
};

// Builds the line with its CR LF into out. False when it would not fit in the 2048-byte line
// buffer of the format (terminator included).
bool FormatLine(const LineFields& f, bool merged, LineBuffer* out);
// The same in two halves, for a message formatted straight into the buffer between them:
// everything before the message (f.message and f.errorCode are not used), then the " E<code>"
// suffix and the CR LF. Each is false when the line no longer fits.
bool BeginLine(const LineFields& f, bool merged, LineBuffer* out);
bool EndLine(uint32_t errorCode, LineBuffer* out);
// BeginLine in its two parts: the time "MMDD hhmmss " (the buffer is emptied first), and the
// head that follows it, "LEVEL [file:line] tid " (with "module:" before the file when merged),
// which depends only on where the line is logged from.
void BeginLineAt(const platform::LocalTime& time, LineBuffer* out);
bool AppendLineHead(const LineFields& f, bool merged, LineBuffer* out);
// Module names are ASCII: lower-cased without the locale.
std::string LowerAscii(std::string_view s);

// Where a line is logged from, as its head names it: the module, lower-cased (the one given,
// else the folder of the source file), and the file name ("NONE" without a source path, which
// also logs line 0).
struct LineSource {
  std::string module;
  std::string_view fileName;  // within sourcePath
};
LineSource SourceOf(const char* module, const char* sourcePath);

}  // namespace logger
