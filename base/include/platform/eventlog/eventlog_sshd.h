// The "sshd" event log backend: presents every logon line of the SSH daemon's log as a record
// of the security log (the mapping is in sshd_line_mapper.h: 4625 per failed attempt, 4624 per
// accepted logon). The lines come from a source (sshd_line_source.h): the daemon's log file
// (sshd_log_file.h) or the systemd journal (sshd_journal.h), chosen with the "sshd_source"
// setting of platform.ini ("file", the default, or "journal").
//
// Open starts at the end of the log: lines already there are history and give no records.
// Every later call reads the lines written since, so the log looks like one that only grows.
// Record numbers start at 1 and only grow for the life of the instance, also across Close/Open
// and rotation. Records are kept until the reader has read past them; while kMaxKeptRecords
// are waiting, the rest of the log is left unread for a later call, so a backlog is read in
// parts and never dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/include/platform/clock.h"
#include "base/include/platform/eventlog/eventlog.h"
#include "base/include/platform/eventlog/sshd_line_mapper.h"
#include "base/include/platform/eventlog/sshd_line_source.h"
#include "base/include/platform/eventlog/sshd_log_file.h"

namespace platform {

class SshdEventLog final : public EventLog, private SshdLineSink {
 public:
  static constexpr size_t kMaxKeptRecords = 16384;
  static constexpr size_t kMaxLineBytes = SshdLogFile::kMaxLineBytes;

  // clock gives the time of lines that carry none (the "-E" form) and places classic syslog
  // times in their year; it must outlive the instance.
  SshdEventLog(std::unique_ptr<SshdLineSource> source, const Clock& clock = SystemClock());
  // Follows the log file at path.
  explicit SshdEventLog(std::wstring path, const Clock& clock = SystemClock());
  ~SshdEventLog() override;
  SshdEventLog(const SshdEventLog&) = delete;
  SshdEventLog& operator=(const SshdEventLog&) = delete;

  // The backend as platform.ini sets it up; null (last error EINVAL) for an unknown
  // "sshd_source".
  static std::unique_ptr<SshdEventLog> MakeConfigured();

  // Fails (last error set by the source) when the log cannot be opened.
  bool Open(std::wstring_view logName) override;
  void Close() override;
  bool GetNumberOfRecords(uint32_t* count) override;
  bool GetOldestRecord(uint32_t* number) override;
  EventLogRead ReadForward(uint32_t from, uint8_t* buffer, size_t size, size_t* bytesRead,
                           size_t* needed) override;

 private:
  // A refill for ReadForward stops after about this many new records, so that they are handed
  // out while they are still in the cache.
  static constexpr size_t kRefillRecords = 256;

  // Hands the source's new lines to TakeLine until fillLimit records are kept; the lines of
  // one poll that carry no time of their own get the time of the poll.
  bool PollSource(size_t fillLimit);
  bool HasRoom() const override { return starts_.size() < fillLimit_; }
  void TakeLine(std::string_view line, int64_t time) override;
  // Forgets the records numbered below `from`.
  void DropBefore(uint32_t from);
  void ClearRecords();

  const std::unique_ptr<SshdLineSource> source_;
  const Clock& clock_;
  // The kept records, packed as ReadForward hands them out, oldest first: record
  // firstNumber_ + i begins at packed_[starts_[i] - packedBase_]. Offsets count from the
  // first byte ever packed, so dropping old bytes moves only packedBase_.
  std::vector<uint8_t> packed_;
  std::deque<uint64_t> starts_;
  uint64_t packedBase_ = 0;
  uint32_t firstNumber_ = 1;
  uint32_t nextNumber_ = 1;
  size_t fillLimit_ = kMaxKeptRecords;  // the records a poll fills up to
  int64_t pollTime_ = 0;                // wall-clock seconds when the poll began
  SshdLogon logon_;                     // the line being mapped (its buffers serve every line)
};

}  // namespace platform
