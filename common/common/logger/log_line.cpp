#include "common/common/logger/log_line.h"

#include <cctype>
#include <cstdio>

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

bool FormatLine(const LineFields& f, bool merged, std::string* out) {
  char head[512];
  int n;
  const auto& t = f.time;
  const int fileLen = static_cast<int>(f.fileName.size());
  if (merged) {
    n = std::snprintf(head, sizeof(head), "%02u%02u %02u%02u%02u %s [%.*s:%.*s:%d] %d ",
                      t.month, t.day, t.hour, t.minute, t.second, LevelName(f.level),
                      static_cast<int>(f.module.size()), f.module.data(), fileLen,
                      f.fileName.data(), f.line, static_cast<int>(f.threadId));
  } else {
    n = std::snprintf(head, sizeof(head), "%02u%02u %02u%02u%02u %s [%.*s:%d] %d ", t.month,
                      t.day, t.hour, t.minute, t.second, LevelName(f.level), fileLen,
                      f.fileName.data(), f.line, static_cast<int>(f.threadId));
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof(head)) return false;
  char tail[24];
  int tn = f.errorCode != 0 ? std::snprintf(tail, sizeof(tail), " E%u\r\n", f.errorCode)
                            : std::snprintf(tail, sizeof(tail), "\r\n");
  // The buffer of the format holds the terminator too, so the line is at most 2047 bytes.
  if (static_cast<size_t>(n) + f.message.size() + static_cast<size_t>(tn) >= kMaxLineBytes)
    return false;
  out->assign(head, static_cast<size_t>(n));
  out->append(f.message);
  out->append(tail, static_cast<size_t>(tn));
  return true;
}

}  // namespace logger
