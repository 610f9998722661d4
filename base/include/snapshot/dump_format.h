// Text output for crash dumps that is safe inside a signal handler: no allocation, no locks, no
// stdio. The pure helpers (calendar time, file name) are table-tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/include/platform/clock.h"

namespace snapshot {

// Collects text in a fixed buffer and writes it to a file descriptor with write(2).
class SignalSafeWriter {
 public:
  explicit SignalSafeWriter(int fd) : fd_(fd) {}
  ~SignalSafeWriter() { Flush(); }
  SignalSafeWriter(const SignalSafeWriter&) = delete;
  SignalSafeWriter& operator=(const SignalSafeWriter&) = delete;

  void Text(const char* s);
  void Bytes(const char* s, size_t n);
  // Decimal, zero-padded to at least minDigits digits.
  void Dec(int64_t v, int minDigits = 1);
  // "0x" followed by at least minDigits upper-case hexadecimal digits.
  void Hex(uint64_t v, int minDigits = 16);
  // Writes out what is buffered. False once any write has failed.
  bool Flush();
  bool ok() const { return error_ == 0; }
  // errno of the first failed write, 0 when none failed.
  int error() const { return error_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  char buf_[1024];
  size_t len_ = 0;
  int error_ = 0;
};

// Copies the bytes of a file (e.g. /proc/self/maps) to the writer. False when the file cannot
// be opened or read; what was read so far is written.
bool CopyFileTo(const char* path, SignalSafeWriter* out);

// Calendar time of an instant (milliseconds since 1970 UTC) in a zone utcOffsetSeconds east of
// UTC. Never calls into the C library's time zone code.
platform::LocalTime BreakDownTime(int64_t epochMs, int64_t utcOffsetSeconds);

// "<folder>/<prefix>-<yyyymmddhhmmss>-<mmm>.dmp" into out (capacity cap, terminated). Fields
// are zero-padded to their width (a wider value keeps all its digits). False when the name
// does not fit.
bool FormatDumpFileName(char* out, size_t cap, const char* folder, const char* prefix,
                        const platform::LocalTime& t);

// "SIGSEGV" and the like for the fault signals, "signal" for others.
const char* SignalName(int signo);

}  // namespace snapshot
