#include "common/common/logger/log_line.h"

#include <cctype>

namespace logger {
namespace {
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
}  // namespace

void SplitSourcePath(std::string_view sourcePath, std::string_view* folder,
                     std::string_view* fileName) {
  *folder = std::string_view();
  size_t i = sourcePath.size();
  while (i > 0 && !IsSeparator(sourcePath[i - 1])) --i;
  *fileName = sourcePath.substr(i);
  if (i <= 1) return;  // no separator, or only one at the very start
  const size_t last = i - 1;
  size_t j = last;
  while (j > 0 && !IsSeparator(sourcePath[j - 1])) --j;
  if (j == 0) return;  // only one separator
  *folder = sourcePath.substr(j, last - j);
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ModuleFromPath(std::string_view sourcePath) {
  std::string_view folder, fileName;
  SplitSourcePath(sourcePath, &folder, &fileName);
  return LowerAscii(folder);
}

LineSource SourceOf(const char* module, const char* sourcePath) {
  std::string_view folder;
  LineSource source{{}, "NONE"};
  if (sourcePath != nullptr) SplitSourcePath(sourcePath, &folder, &source.fileName);
  source.module = LowerAscii(module != nullptr ? std::string_view(module) : folder);
  return source;
}

std::string_view FileNameFromPath(std::string_view sourcePath) {
  std::string_view folder, fileName;
  SplitSourcePath(sourcePath, &folder, &fileName);
  return fileName;
}

const char* LevelName(int level) {
  switch (level) {
    case 0:
      return "DEBUG";
    case 1:
      return "INFO ";
    case 2:
      return "ERROR";
    default:
      return "UNKON";
  }
}

namespace {

void AppendUnsigned(LineBuffer* out, uint64_t v) {
  char digits[24];
  size_t n = sizeof(digits);
  do {
    digits[--n] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out->Append(std::string_view(digits + n, sizeof(digits) - n));
}

void AppendSigned(LineBuffer* out, int64_t v) {
  if (v < 0) {
    out->Push('-');
    AppendUnsigned(out, static_cast<uint64_t>(-(v + 1)) + 1);
  } else {
    AppendUnsigned(out, static_cast<uint64_t>(v));
  }
}

}  // namespace

// Hand-formatted (this runs for every line): "%02u%02u %02u%02u%02u %s [%s:%s:%d] %d %s",
// or without the module when not merged, then " E%u" when there is an error code, and CR LF.
void BeginLineAt(const platform::LocalTime& t, LineBuffer* out) {
  out->Clear();
  // "MMDD hhmmss " always fits an empty buffer: written without checks.
  char* p = out->data;
  auto two = [&p](int v) {
    v = v < 0 ? 0 : v % 100;
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  two(t.month);
  two(t.day);
  *p++ = ' ';
  two(t.hour);
  two(t.minute);
  two(t.second);
  *p++ = ' ';
  out->size = static_cast<size_t>(p - out->data);
}

bool AppendLineHead(const LineFields& f, bool merged, LineBuffer* out) {
  out->Append(std::string_view(LevelName(f.level), 5));
  out->Append(" [");
  if (merged) {
    out->Append(f.module);
    out->Push(':');
  }
  out->Append(f.fileName);
  out->Push(':');
  AppendSigned(out, f.line);
  out->Append("] ");
  AppendSigned(out, static_cast<int32_t>(f.threadId));
  out->Push(' ');
  return !out->overflow;
}

bool BeginLine(const LineFields& f, bool merged, LineBuffer* out) {
  BeginLineAt(f.time, out);
  return AppendLineHead(f, merged, out);
}

bool EndLine(uint32_t errorCode, LineBuffer* out) {
  if (errorCode != 0) {
    out->Append(" E");
    AppendUnsigned(out, errorCode);
  }
  out->Append("\r\n");
  // The buffer of the format holds the terminator too, so a line is at most 2047 bytes.
  return !out->overflow;
}

bool FormatLine(const LineFields& f, bool merged, LineBuffer* out) {
  BeginLine(f, merged, out);
  out->Append(f.message);
  return EndLine(f.errorCode, out);
}

}  // namespace logger
