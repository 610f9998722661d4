/*
 * Turns the complete lines of a growing text log into FwLogLine records for a handler. Init
 * restores the saved position and the bytes just before it; each Check then opens the log if
 * needed, compares those bytes to see whether the file was rewritten, and reads chunk by chunk up
 * to the end. readPos_ counts only bytes that were handed out or skipped, so an unfinished line
 * waits in pending_ and can be read again after a reopen. Until Init has set a log path, Check
 * does nothing.
 */
#include "warden/warden/fwlogreader.h"

#include <cstdlib>
#include <cwctype>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/firewall/firewall_rules.h"
#include "base/include/platform/log_escape.h"
#include "base/include/platform/paths.h"
#include "base/include/platform/profile.h"
#include "common/common/logger/logger.h"

namespace warden {
namespace {

// The highest field used is index 16 (the path), so a line needs 17 fields.
constexpr size_t kMinFields = 17;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Ten digits are let in because 4294967295 has ten; even 9999999999 fits the 64-bit sum, so the
// range test after the loop sees the true value.
bool ParsePort(std::string_view field, uint32_t* out) {
  if (field.empty() || field.size() > 10) return false;
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool ParseFwLogLine(std::string_view line, FwLogLine* out) {
  while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return false;
  std::string_view fields[kMinFields];
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    std::string_view field =
        line.substr(start, blank == std::string_view::npos ? line.npos : blank - start);
    // Fields past the 17th are counted but not stored, which keeps the write inside the array.
    if (count < kMinFields) fields[count] = field;
    ++count;
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (count < kMinFields) return false;
  uint32_t sourcePort = 0, destinationPort = 0;
  // A port written as "-" fails here and drops the line. Nothing has been written to out yet, so a
  // refused line leaves it unchanged.
  if (!ParsePort(fields[6], &sourcePort) || !ParsePort(fields[7], &destinationPort)) return false;
  out->date = platform::Utf8ToWide(fields[0]);
  out->time = platform::Utf8ToWide(fields[1]);
  out->action = platform::Utf8ToWide(fields[2]);
  out->protocol = platform::Utf8ToWide(fields[3]);
  out->sourceAddress = platform::Utf8ToWide(fields[4]);
  out->destinationAddress = platform::Utf8ToWide(fields[5]);
  out->sourcePort = sourcePort;
  out->destinationPort = destinationPort;
  out->path = platform::Utf8ToWide(fields[16]);
  return true;
}

bool IsRefusedKnock(const FwLogLine& line, const std::vector<uint16_t>& ports) {
  bool protectedPort = false;
  // Compared without narrowing destinationPort to 16 bits, so 65558 does not pass for port 22. An
  // empty list matches nothing.
  for (uint16_t port : ports) protectedPort = protectedPort || line.destinationPort == port;
  return protectedPort && line.protocol == L"TCP" && line.path == L"RECEIVE" &&
         line.action == L"DROP";
}

std::vector<uint16_t> ProtectedPorts(bool log) {
  bool refused = false;
  std::vector<uint16_t> ports = platform::ProtectedPortsSetting(&refused);
  if (refused && log) {
    // ports already holds the fallback here, so the setting is read again to show the refused
    // text.
    LOG_ERROR(L"invalid protected_ports [%ls], using %ls",
              platform::EscapeForLog(platform::PlatformSetting(L"protected_ports", L"")).c_str(),
              platform::kDefaultProtectedPorts);
  }
  return ports;
}

bool FWLogReader::Init() {
  std::wstring logPath = platform::FirewallLogPath();
  if (logPath.empty()) {
    LOG_ERROR(L"query logfilepath failed.[%ls]", L"PublicProfile");
    return false;
  }
  // The overload locks mu_ itself, so this one must not hold it: a std::mutex cannot be locked
  // twice by one thread.
  return Init(logPath, platform::BinDir() + L"config/fwlog.ini");
}

bool FWLogReader::Init(const std::wstring& logPath, const std::wstring& settingsPath) {
  std::lock_guard<std::mutex> lock(mu_);
  LOG_DEBUG(L"logfile is %ls", logPath.c_str());
  // Drops the open file and half line of an earlier Init, so that the next Check opens the new
  // path.
  CloseLocked();
  logPath_ = logPath;
  settingsPath_ = settingsPath;
  std::wstring text = platform::GetProfileString(settingsPath_, L"context", L"readpos", L"");
  readPos_ = 0;
  if (!text.empty() && text.size() <= 20) {
    uint64_t v = 0;
    bool digits = true;
    for (wchar_t c : text) {
      if (c < L'0' || c > L'9') {
        digits = false;
        break;
      }
      uint64_t next = v * 10 + static_cast<uint64_t>(c - L'0');
      // Catches overflow: for 18446744073709551616, v is 1844674407370955161 before the last digit
      // and next wraps to 0, and 0 / 10 is not v. The position then stays 0.
      if (next / 10 != v) {
        digits = false;
        break;
      }
      v = next;
    }
    if (digits) readPos_ = v;
  }
  tail_.clear();
  const std::wstring tail = platform::GetProfileString(settingsPath_, L"context", L"readtail", L"");
  // The tail is stored as two hex digits per byte, at most 128 for 64 bytes. One that is missing,
  // of odd length, too long or unreadable ends up empty, and SameFileAsRead then has nothing to
  // object to.
  if (readPos_ > 0 && tail.size() % 2 == 0 && tail.size() <= kTailBytes * 2) {
    for (size_t i = 0; i + 1 < tail.size(); i += 2) {
      const std::string hex = platform::WideToUtf8(tail.substr(i, 2));
      char* end = nullptr;
      const unsigned long byte = std::strtoul(hex.c_str(), &end, 16);
      if (end != hex.c_str() + 2) {
        tail_.clear();
        break;
      }
      tail_.push_back(static_cast<char>(byte));
    }
  }
  return true;
}

// Must be given the bytes readPos_ moves over, in file order, or SameFileAsRead compares the wrong
// ones. A tail of 64 bytes plus 10 new ones makes 74, and the oldest 10 are erased.
void FWLogReader::RememberTail(std::string_view consumed) {
  if (consumed.size() >= kTailBytes) {
    tail_.assign(consumed.substr(consumed.size() - kTailBytes));
    return;
  }
  tail_.append(consumed);
  if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
}

bool FWLogReader::SameFileAsRead() {
  // A tail longer than the position would make the subtraction below wrap around. Otherwise
  // position 1000 with 64 tail bytes compares bytes 936 to 999; a short read counts as a different
  // file.
  if (readPos_ == 0 || tail_.empty() || tail_.size() > readPos_) return true;
  char buf[kTailBytes];
  const int64_t got = file_.ReadAt(readPos_ - tail_.size(), buf, tail_.size());
  return got == static_cast<int64_t>(tail_.size()) &&
         std::string_view(buf, tail_.size()) == tail_;
}

uint64_t FWLogReader::readPos() const {
  std::lock_guard<std::mutex> lock(mu_);
  return readPos_;
}

void FWLogReader::SaveReadPos() {
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring tail;
  // unsigned char keeps bytes from 0x80 up from giving negative indexes into kHex.
  for (unsigned char c : tail_) {
    tail.push_back(kHex[c >> 4]);
    tail.push_back(kHex[c & 15]);
  }
  // A failed write is only logged: reading goes on from the position in memory, and the next save
  // writes both keys again.
  if (!platform::WriteProfileString(settingsPath_, L"context", L"readpos",
                                    std::to_wstring(readPos_)) ||
      !platform::WriteProfileString(settingsPath_, L"context", L"readtail", tail)) {
    LOG_ERROR_CODE(platform::LastError(), L"save readpos to [%ls] failed.",
                   settingsPath_.c_str());
  }
}

void FWLogReader::CloseLocked() {
  // The bytes in pending_ are not yet part of readPos_, so reopening at readPos_ reads them again.
  file_.Close();
  pending_.clear();
  skipping_ = false;
}

bool FWLogReader::OpenLog() {
  pending_.clear();
  if (!file_.Open(logPath_)) {
    LOG_ERROR(L"open [%ls] failed.E%u", logPath_.c_str(), platform::LastError());
    return false;
  }
  int64_t size = file_.Size();
  if (size < 0) {
    LOG_ERROR(L"getfilesize [%ls] failed.", logPath_.c_str());
    file_.Close();
    return false;
  }
  bool changed = false;
  // Position 5000 in a log of 1200 bytes starts over at 0. The tail goes too, as it describes
  // bytes before the old position.
  if (readPos_ > static_cast<uint64_t>(size)) {
    LOG_INFO(L"readpos[%llu] is larger than size[%llu]. set readpos to 0",
             static_cast<unsigned long long>(readPos_), static_cast<unsigned long long>(size));
    readPos_ = 0;
    tail_.clear();
    changed = true;
  }
  if (!file_.Seek(readPos_)) {
    LOG_ERROR(L"setfilepos [%ls] failed.", logPath_.c_str());
    file_.Close();
    return false;
  }
  LOG_INFO(L"set [%ls] readpos to [%llu]", logPath_.c_str(),
           static_cast<unsigned long long>(readPos_));
  if (changed) SaveReadPos();
  return true;
}

void FWLogReader::Check(const std::function<bool()>& keepGoing, FwLogLineHandler handler,
                        void* context) {
  // Held while the handler runs as well, so a handler must not call readPos, CloseFile or Init on
  // this reader.
  std::unique_lock<std::mutex> lock(mu_);
  if (logPath_.empty()) return;  // not initialised
  if (!file_.is_open() && !OpenLog()) {
    // Released before the wait, so that readPos and CloseFile are not held up by it.
    lock.unlock();
    platform::SleepMs(500, clock_);
    return;
  }
  if (!SameFileAsRead()) {
    // Cut and written again since the last check (copy-truncate): all of it is new.
    LOG_INFO(L"[%ls] was truncated. set readpos to 0", logPath_.c_str());
    readPos_ = 0;
    tail_.clear();
    pending_.clear();
    SaveReadPos();
    // The open file still stands at its old offset; resetting readPos_ alone would not move it.
    if (!file_.Seek(0)) {
      CloseLocked();
      return;
    }
  }
  char buf[kReadBytes];
  while (keepGoing()) {
    int64_t got = file_.Read(buf, sizeof(buf));
    if (got < 0) {
      LOG_ERROR_CODE(platform::LastError(), L"read [%ls] failed.", logPath_.c_str());
      CloseLocked();
      return;
    }
    if (got == 0) {
      int64_t size = file_.Size();
      // The file stays open and pending_ is kept, so a half-written line is completed by a later
      // check.
      if (size >= 0 && static_cast<uint64_t>(size) >= readPos_ && file_.PathNamesOpenFile()) {
        return;  // up to date; the next check goes on from here
      }
      // Reset here because a new file may already be larger than readPos_, which OpenLog's size
      // test would not notice. A log that merely shrank is left to that test.
      if (size >= 0 && static_cast<uint64_t>(size) >= readPos_) {
        // Rotated: a new file under the log's name is read from its start.
        LOG_INFO(L"[%ls] was replaced. set readpos to 0", logPath_.c_str());
        readPos_ = 0;
        tail_.clear();
        SaveReadPos();
      }
      CloseLocked();  // cut or replaced: the next check reopens it
      return;
    }
    std::string_view data(buf, static_cast<size_t>(got));
    size_t lastLf = data.rfind('\n');
    if (lastLf == std::string_view::npos) {
      if (skipping_) {
        readPos_ += data.size();
        RememberTail(data);
        SaveReadPos();
        continue;
      }
      pending_.append(data);
      if (pending_.size() > kMaxLineBytes) {
        // Said once; the rest of the line, up to its line feed, goes unread as well.
        LOG_ERROR(L"line at [%llu] of [%ls] is longer than %u bytes. skipped",
                  static_cast<unsigned long long>(readPos_), logPath_.c_str(),
                  static_cast<unsigned>(kMaxLineBytes));
        // Counts the dropped bytes as read, so that a reopen does not meet the same line start
        // again.
        readPos_ += pending_.size();
        RememberTail(pending_);
        pending_.clear();
        skipping_ = true;
        SaveReadPos();
      }
      continue;
    }
    size_t start = 0;
    size_t lf = data.find('\n');
    if (skipping_) {
      // The end of a line that was too long.
      skipping_ = false;
      start = lf + 1;
      lf = start <= lastLf ? data.find('\n', start) : std::string_view::npos;
    }
    // The line began in earlier reads. Its old bytes go into the tail now, before the chunk's own
    // bytes are added below, to keep file order.
    if (!pending_.empty()) {
      RememberTail(pending_);
      pending_.append(data.substr(0, lf));
      // With 100 bytes pending and the line feed at 40, pending_ is now 140 long and 100 is added;
      // the chunk's 41 bytes are counted below.
      readPos_ += pending_.size() - lf;  // the part that came from earlier reads
      ParseLine(pending_, handler, context);
      pending_.clear();
      start = lf + 1;
      lf = start <= lastLf ? data.find('\n', start) : std::string_view::npos;
    }
    while (start <= lastLf) {
      ParseLine(data.substr(start, lf - start), handler, context);
      start = lf + 1;
      if (start > lastLf) break;
      lf = data.find('\n', start);
    }
    // Moved and saved only after the lines were handled, so a stop in between repeats lines
    // instead of losing them. With the last line feed at 8000 in a chunk of 8192, the position
    // grows by 8001 and 191 bytes become pending.
    readPos_ += lastLf + 1;
    RememberTail(data.substr(0, lastLf + 1));
    SaveReadPos();
    pending_.assign(data.substr(lastLf + 1));
  }
}

void FWLogReader::ParseLine(std::string_view line, FwLogLineHandler handler, void* context) {
  if (line.empty()) return;
  // line_ is overwritten by the next data line, so a handler must copy what it wants to keep.
  if (ParseFwLogLine(line, &line_) && handler != nullptr) handler(line_, context);
}

void FWLogReader::CloseFile() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
}

}  // namespace warden
