// One log file: opened on the first line, kept open, emptied when it grows past 10 MiB.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>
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

  // Appends the line, opening the file first when needed; the line has reached the operating
  // system when this returns. A file that has grown past kResetSize is emptied before the
  // write. False when the file cannot be opened (the reason goes to the debugger output) or
  // the write fails. Thread-safe: lines that arrive while another thread is writing are
  // gathered and written by that thread in one call (group commit), in arrival order.
  bool Append(std::string_view line);
  void Close();
  const std::wstring& path() const { return path_; }

 private:
  struct Waiter {
    bool done = false;
    bool ok = false;
  };

  bool OpenLocked();  // REQUIRES: mu_ held
  // Empties an oversized file, then writes bytes. REQUIRES: the caller is the writer (writing_).
  bool WriteBatch(std::string_view bytes);

  std::mutex mu_;
  std::condition_variable written_;
  const std::wstring path_;
  int fd_ = -1;                    // GUARDED_BY(mu_); used by the writer outside mu_
  uint64_t size_ = 0;              // owned by the writer
  bool writing_ = false;           // GUARDED_BY(mu_): one thread writes at a time
  std::string pending_;            // GUARDED_BY(mu_): lines waiting for the writer
  std::vector<Waiter*> waiters_;   // GUARDED_BY(mu_): their callers
};

}  // namespace logger
