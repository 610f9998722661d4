/*
 * Formats numbers, text, times and dump file names in fixed buffers, without heap allocation, and
 * writes output straight to a descriptor. Text, Dec, Hex and CopyFileTo all go through
 * SignalSafeWriter::Bytes, which calls Flush only when the buffer is full and more is waiting, so
 * the tail stays buffered until another Flush. A write error is kept in error_, and while it is
 * set Flush discards what was buffered. BreakDownTime yields the LocalTime fields that
 * FormatDumpFileName prints.
 */
#include "base/include/snapshot/dump_format.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace snapshot {
namespace {

// Appends v in decimal, zero-padded to width, at out[*pos] while it fits in cap - 1.
bool AppendDec(char* out, size_t cap, size_t* pos, uint64_t v, int width) {
  char digits[24];
  int n = 0;
  // Digits are collected last first and copied out reversed: 5 at width 3 is stored as 5, 0, 0 and
  // comes out as "005". The do loop gives zero one digit.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width && n < static_cast<int>(sizeof(digits))) digits[n++] = '0';
  // All or nothing: on failure neither out nor *pos changes. The >= keeps one place for the
  // terminator, which the caller writes.
  if (*pos + static_cast<size_t>(n) >= cap) return false;
  while (n > 0) out[(*pos)++] = digits[--n];
  return true;
}

bool AppendText(char* out, size_t cap, size_t* pos, const char* s) {
  size_t n = std::strlen(s);
  if (*pos + n >= cap) return false;
  std::memcpy(out + *pos, s, n);
  *pos += n;
  return true;
}

}  // namespace

void SignalSafeWriter::Bytes(const char* s, size_t n) {
  while (n > 0) {
    if (len_ == sizeof(buf_) && !Flush()) return;
    size_t room = sizeof(buf_) - len_;
    size_t take = n < room ? n : room;
    std::memcpy(buf_ + len_, s, take);
    len_ += take;
    s += take;
    n -= take;
  }
}

void SignalSafeWriter::Text(const char* s) { Bytes(s, std::strlen(s)); }

void SignalSafeWriter::Dec(int64_t v, int minDigits) {
  char digits[24];
  size_t pos = 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit in int64_t.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) digits[pos++] = '-';
  // A sign and 20 digits fit in digits, so the result needs no check. The sign is not counted in
  // minDigits: -7 with 3 gives "-007".
  AppendDec(digits, sizeof(digits), &pos, magnitude, minDigits > 20 ? 20 : minDigits);
  Bytes(digits, pos);
}

void SignalSafeWriter::Hex(uint64_t v, int minDigits) {
  // 64 bits need at most 16 hex digits; 0x2A with minDigits 4 becomes "0x002A".
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n < minDigits && n < 16) digits[n++] = '0';
  char out[18];
  size_t pos = 0;
  out[pos++] = '0';
  out[pos++] = 'x';
  while (n > 0) out[pos++] = digits[--n];
  Bytes(out, pos);
}

bool SignalSafeWriter::Flush() {
  size_t done = 0;
  while (error_ == 0 && done < len_) {
    // write may take only part of the data, so done advances and the rest is tried again. A return
    // of 0 becomes EIO, which ends the loop.
    ssize_t n = ::write(fd_, buf_ + done, len_ - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error_ = n < 0 ? errno : EIO;
    }
  }
  // Emptied even after a failure, so that Bytes always finds room; the unsent bytes are lost.
  len_ = 0;
  return error_ == 0;
}

// The result covers opening and reading only; write errors stay in the writer, and the last bytes
// may still be in its buffer.
bool CopyFileTo(const char* path, SignalSafeWriter* out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out->Bytes(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ok = n == 0;
    break;
  }
  ::close(fd);
  return ok;
}

platform::LocalTime BreakDownTime(int64_t epochMs, int64_t utcOffsetSeconds) {
  int64_t ms = epochMs % 1000;
  int64_t secs = epochMs / 1000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ms becomes second -1 and
  // 999 ms. The day split below does the same.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  secs += utcOffsetSeconds;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil date from a day count (proleptic Gregorian calendar, eras of 400 years).
  const int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day last. Day 0 gives z 719468, era 4, doe
  // 135080, yoe 369, doy 306 and mp 10, hence 1 January; January and February add one to the year,
  // giving 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  int64_t weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday
  if (weekday < 0) weekday += 7;
  return platform::LocalTime{
      static_cast<int>(year),       static_cast<int>(month),           static_cast<int>(day),
      static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60),
      static_cast<int>(ms),         static_cast<int>(weekday)};
}

bool FormatDumpFileName(char* out, size_t cap, const char* folder, const char* prefix,
                        const platform::LocalTime& t) {
  if (cap == 0) return false;
  size_t pos = 0;
  // A negative field prints as zeros, since the cast would turn it into a huge number.
  auto dec = [&](int v, int width) {
    return AppendDec(out, cap, &pos, static_cast<uint64_t>(v < 0 ? 0 : v), width);
  };
  // The first part that does not fit stops the chain. Folder "/tmp" and prefix "app" can give
  // "/tmp/app-20240305070809-042.dmp".
  bool ok = AppendText(out, cap, &pos, folder) && AppendText(out, cap, &pos, "/") &&
            AppendText(out, cap, &pos, prefix) && AppendText(out, cap, &pos, "-") &&
            dec(t.year, 4) && dec(t.month, 2) && dec(t.day, 2) && dec(t.hour, 2) &&
            dec(t.minute, 2) && dec(t.second, 2) && AppendText(out, cap, &pos, "-") &&
            dec(t.millisecond, 3) && AppendText(out, cap, &pos, ".dmp");
  // On failure the name is made empty, so a cut path is not left behind; pos stays below cap.
  out[ok ? pos : 0] = '\0';
  return ok;
}

// Returns string literals, so nothing is allocated or freed; unlisted signals share one name.
const char* SignalName(int signo) {
  switch (signo) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

}  // namespace snapshot
