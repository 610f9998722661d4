#include "common/common/logger/log_line.h"

#include <cctype>

namespace logger {
namespace {
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
}  // namespace

std::string ModuleFromPath(std::string_view sourcePath) {
  size_t last = std::string_view::npos;
  for (size_t i = sourcePath.size(); i-- > 0;) {
    if (IsSeparator(sourcePath[i])) {
      last = i;
      break;
    }
  }
  if (last == std::string_view::npos || last == 0) return std::string();
  size_t prev = std::string_view::npos;
  for (size_t i = last; i-- > 0;) {
    if (IsSeparator(sourcePath[i])) {
      prev = i;
      break;
    }
  }
  if (prev == std::string_view::npos) return std::string();
  std::string module(sourcePath.substr(prev + 1, last - prev - 1));
  for (auto& c : module) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return module;
}

std::string_view FileNameFromPath(std::string_view sourcePath) {
  for (size_t i = sourcePath.size(); i-- > 0;) {
    if (IsSeparator(sourcePath[i])) return sourcePath.substr(i + 1);
  }
  return sourcePath;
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

void Append2(LineBuffer* out, int v) {
  v = v < 0 ? 0 : v % 100;
  out->Push(static_cast<char>('0' + v / 10));
  out->Push(static_cast<char>('0' + v % 10));
}

void AppendUnsigned(LineBuffer* out, uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out->Push(digits[--n]);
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
bool FormatLine(const LineFields& f, bool merged, LineBuffer* out) {
  out->Clear();
  const auto& t = f.time;
  Append2(out, t.month);
  Append2(out, t.day);
  out->Push(' ');
  Append2(out, t.hour);
  Append2(out, t.minute);
  Append2(out, t.second);
  out->Push(' ');
  out->Append(LevelName(f.level));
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
  out->Append(f.message);
  if (f.errorCode != 0) {
    out->Append(" E");
    AppendUnsigned(out, f.errorCode);
  }
  out->Append("\r\n");
  // The buffer of the format holds the terminator too, so a line is at most 2047 bytes.
  return !out->overflow;
}

}  // namespace logger
