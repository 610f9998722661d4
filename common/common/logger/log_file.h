// One log file: opened on the first line, kept open, emptied when it grows past 10 MiB.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace logger {

constexpr uint64_t kResetSize = 10485760;  // 0xA00000

class LogFile {
 public:
  explicit LogFile(std::wstring path) : path_(std::move(path)) {}
  ~LogFile() { Close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends the line (one write), opening the file first when needed. A file that has grown
  // past kResetSize is emptied before the line. False when the file cannot be opened (the
  // reason goes to the debugger output) or the write fails. Thread-safe.
  bool Append(std::string_view line);
  void Close();
  const std::wstring& path() const { return path_; }

 private:
  bool OpenLocked();  // REQUIRES: mu_ held

  std::mutex mu_;
  const std::wstring path_;
  int fd_ = -1;        // GUARDED_BY(mu_)
  uint64_t size_ = 0;  // GUARDED_BY(mu_)
};

}  // namespace logger
