// The "sshd" event log backend: follows the SSH daemon's log file (platform.ini setting
// "sshd_log_file", default /var/log/auth.log: the syslog file, or the file of sshd's "-E"
// option) and presents every logon line in it as a record of the security log (the mapping is
// in sshd_line_mapper.h: 4625 per failed attempt, 4624 per accepted logon).
//
// Open starts at the end of the file: lines already there are history and give no
// records. Every later call reads the lines written since, so the log looks like one that only
// grows. Record numbers start at 1 and only grow for the life of the instance, also across
// Close/Open and rotation. Records are kept until the reader has read past them; while
// kMaxKeptRecords are waiting, the rest of the file is left unread for a later call, so a
// backlog is read in parts and never dropped.
//
// Rotation: when the path names a new file (rotation by rename), the rest of the old file is
// read first, then the new file from its start. When the file gets shorter than the read
// position, or the bytes just before that position change (copy-truncate followed by new
// lines, or a file rewritten in place), the file is read again from its start. A line without
// its line feed waits until the line feed is written (or, after a rename, is taken as it is).
// Lines longer than kMaxLineBytes are passed over; bytes that are not text simply match
// nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/include/platform/clock.h"
#include "base/include/platform/eventlog.h"

namespace platform {

class SshdEventLog final : public EventLog {
 public:
  static constexpr size_t kMaxKeptRecords = 16384;
  static constexpr size_t kMaxLineBytes = 1024 * 1024;

  // clock gives the time of lines that carry none (the "-E" form) and places classic syslog
  // times in their year; it must outlive the instance.
  explicit SshdEventLog(std::wstring path, const Clock& clock = SystemClock());
  ~SshdEventLog() override;
  SshdEventLog(const SshdEventLog&) = delete;
  SshdEventLog& operator=(const SshdEventLog&) = delete;

  static std::wstring ConfiguredPath();

  // Fails (with the errno of open) when the file cannot be opened.
  bool Open(std::wstring_view logName) override;
  void Close() override;
  bool GetNumberOfRecords(uint32_t* count) override;
  bool GetOldestRecord(uint32_t* number) override;
  EventLogRead ReadForward(uint32_t from, uint8_t* buffer, size_t size, size_t* bytesRead,
                           size_t* needed) override;

 private:
  struct Record {
    uint32_t number;
    uint32_t time;
    uint32_t eventId;
    uint16_t type;
    std::vector<std::string> strings;
  };
  static constexpr size_t kFingerprintBytes = 64;

  bool OpenFile(bool atEnd);
  // Reads what the file gained since the last call and follows rotation.
  bool Poll();
  // Reads the file from the read position; *complete is false when it stopped because
  // kMaxKeptRecords records are waiting to be read.
  bool Drain(bool* complete);
  bool Rewritten();
  void RestartAtZero();
  void TakeBytes(const char* data, size_t size);
  void HandleLine(std::string_view line);

  const std::wstring path_;
  std::string narrowPath_;
  const Clock& clock_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t readPos_ = 0;      // file offset of the next byte to read
  std::string pending_;       // the start of a line whose line feed is not read yet
  bool discarding_ = false;   // inside a line longer than kMaxLineBytes
  std::string fingerprint_;   // the bytes just before readPos_ (up to kFingerprintBytes)
  std::deque<Record> records_;
  uint32_t nextNumber_ = 1;
  std::vector<char> chunk_;
};

}  // namespace platform
