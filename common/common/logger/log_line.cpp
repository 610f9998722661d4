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

void Append2(std::string* out, int v) {
  v = v < 0 ? 0 : v % 100;
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

void AppendUnsigned(std::string* out, uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out->push_back(digits[--n]);
}

void AppendSigned(std::string* out, int64_t v) {
  if (v < 0) {
    out->push_back('-');
    AppendUnsigned(out, static_cast<uint64_t>(-(v + 1)) + 1);
  } else {
    AppendUnsigned(out, static_cast<uint64_t>(v));
  }
}

}  // namespace

// Hand-formatted (this runs for every line): "%02u%02u %02u%02u%02u %s [%s:%s:%d] %d %s",
// or without the module when not merged, then " E%u" when there is an error code, and CR LF.
bool FormatLine(const LineFields& f, bool merged, std::string* out) {
  out->clear();
  const auto& t = f.time;
  Append2(out, t.month);
  Append2(out, t.day);
  out->push_back(' ');
  Append2(out, t.hour);
  Append2(out, t.minute);
  Append2(out, t.second);
  out->push_back(' ');
  out->append(LevelName(f.level));
  out->append(" [");
  if (merged) {
    out->append(f.module);
    out->push_back(':');
  }
  out->append(f.fileName);
  out->push_back(':');
  AppendSigned(out, f.line);
  out->append("] ");
  AppendSigned(out, static_cast<int32_t>(f.threadId));
  out->push_back(' ');
  out->append(f.message);
  if (f.errorCode != 0) {
    out->append(" E");
    AppendUnsigned(out, f.errorCode);
  }
  out->append("\r\n");
  // The buffer of the format holds the terminator too, so a line is at most 2047 bytes.
  return out->size() < kMaxLineBytes;
}

}  // namespace logger
