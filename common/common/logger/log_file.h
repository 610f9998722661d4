// One log file: opened on the first line, kept open, emptied when it grows past 10 MiB.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

namespace logger {

constexpr uint64_t kResetSize = 10485760;  // 0xA00000

class LogFile {
 public:
  // Writes bytes to a descriptor as write(2) does (tests inject one that fails).
  using WriteFn = ssize_t (*)(int fd, const void* data, size_t size);
  // The line (with its CR LF) that says `lost` lines were not written, the last failure
  // having had the error `error`. Called by the writing thread, outside the file's lock.
  using NoticeFn = std::function<std::string(uint64_t lost, uint32_t error)>;

  LogFile(std::wstring path, NoticeFn notice, WriteFn write = nullptr);
  ~LogFile() { Close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends the line, opening the file first when needed; the line has reached the operating
  // system when this returns. A file that has grown past kResetSize is emptied before the
  // write. False when the file cannot be opened (the reason goes to the debugger output) or
  // the line could not be written whole (a full disk): such lines are counted, and the first
  // write that works again starts on a line of its own, after the notice of how many were
  // lost. Thread-safe: lines that arrive while another thread is writing are gathered and
  // written by that thread in one call (group commit), in arrival order.
  bool Append(std::string_view line);
  void Close();
  const std::wstring& path() const { return path_; }

 private:
  struct Waiter {
    size_t end = 0;  // where its line ends in the batch
    bool done = false;
    bool ok = false;
  };

  bool OpenLocked();  // REQUIRES: mu_ held
  // Empties an oversized file, then writes what an earlier failure left to mend (a line break
  // after a cut line, the notice of lost lines) and bytes. Returns how many bytes of `bytes`
  // were written. REQUIRES: the caller is the writer (writing_).
  size_t WriteBatch(std::string_view bytes);

  std::mutex mu_;
  std::condition_variable written_;
  const std::wstring path_;
  const NoticeFn notice_;
  const WriteFn write_;
  int fd_ = -1;                    // GUARDED_BY(mu_); used by the writer outside mu_
  // Owned by the writer (or, while there is none, by whoever holds mu_):
  uint64_t size_ = 0;
  uint64_t lost_ = 0;              // lines not written since the last write that worked
  uint32_t lostError_ = 0;         // the error of the last failure
  bool cutLine_ = false;           // the file ends in the middle of a line
  bool writing_ = false;           // GUARDED_BY(mu_): one thread writes at a time
  int closers_ = 0;                // GUARDED_BY(mu_): Close() calls waiting for the writer
  std::string pending_;            // GUARDED_BY(mu_): lines waiting for the writer
  std::vector<Waiter*> waiters_;   // GUARDED_BY(mu_): their callers
};

}  // namespace logger
