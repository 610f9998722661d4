// The "sshd" event log backend: presents the SSH daemon's logon lines as records of the
// security log: 4625 for failed attempts, 4624 for accepted logons (the mapping is in
// sshd_line_mapper.h, what counts as one attempt in sshd_attempts.h). A line that stands for
// several attempts ("message repeated K times", or a try the daemon logs on two lines) is one
// record whose repeat count says how many (EventLogRecordView::repeat). The lines come from a
// source (sshd_line_source.h): the daemon's log file (sshd_log_file.h) or the systemd journal
// (sshd_journal.h).
//
// Open starts at the end of the log: lines already there are history and give no records,
// unless a position file names where an earlier instance stopped and a backlog window is set
// (SetBacklogWindow): then the lines written meanwhile that are at most that old become new
// records (lines that carry no time of their own only when the instance stopped within the
// window). The position is saved whenever every record read so far has been handed out.
// GetNumberOfRecords counts the records kept, so a reader that moves to the end after Open
// still gets the backlog.
//
// Record numbers start at 1 and only grow for the life of the instance, also across
// Close/Open and rotation. Records are kept until the reader has read past them; while
// kMaxKeptRecords are waiting, the rest of the log is left unread for a later call, so a
// backlog is read in parts and never dropped.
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
#include "base/include/platform/eventlog/sshd_attempts.h"
#include "base/include/platform/eventlog/sshd_line_mapper.h"
#include "base/include/platform/eventlog/sshd_line_source.h"
#include "base/include/platform/eventlog/sshd_log_file.h"

namespace platform {

struct SshdEventLogOptions {
  SshdMode mode = SshdMode::kNormal;
  // Where the read position is kept across restarts; empty: nowhere (start at the end).
  std::wstring positionFile;
};

class SshdEventLog final : public EventLog, private SshdLineSink {
 public:
  static constexpr size_t kMaxKeptRecords = 16384;
  static constexpr size_t kMaxLineBytes = SshdLogFile::kMaxLineBytes;
  static constexpr size_t kMaxNotices = 32;
  using Options = SshdEventLogOptions;

  // clock gives the time of lines that carry none (the "-E" form) and places classic syslog
  // times in their year; it must outlive the instance.
  SshdEventLog(std::unique_ptr<SshdLineSource> source, const Clock& clock = SystemClock(),
               Options options = Options());
  // Follows the log file at path.
  explicit SshdEventLog(std::wstring path, const Clock& clock = SystemClock(),
                        Options options = Options());
  ~SshdEventLog() override;
  SshdEventLog(const SshdEventLog&) = delete;
  SshdEventLog& operator=(const SshdEventLog&) = delete;

  // The backend as platform.ini sets it up: "sshd_source" auto (the default: the file when
  // "sshd_log_file" is set or /var/log/auth.log exists, the journal otherwise; a notice says
  // which), file or journal; "sshd_mode" normal (default) or aggressive; the position in
  // <bin dir>eventlog/sshd.position. Null (last error EINVAL) for an unknown "sshd_source".
  static std::unique_ptr<SshdEventLog> MakeConfigured();

  // Fails (last error set by the source) when the log cannot be opened.
  bool Open(std::wstring_view logName) override;
  void Close() override;
  bool GetNumberOfRecords(uint32_t* count) override;
  bool GetOldestRecord(uint32_t* number) override;
  EventLogRead ReadForward(uint32_t from, uint8_t* buffer, size_t size, size_t* bytesRead,
                           size_t* needed) override;
  void SetBacklogWindow(uint32_t seconds) override { backlogWindow_ = seconds; }
  bool TakeNotice(EventLogNotice* notice) override;
  // The source's signal of new lines.
  Waitable* NewRecordsSignal() override { return source_->NewLinesSignal(); }

 private:
  // A refill for ReadForward stops after about this many new records, so that they are handed
  // out while they are still in the cache.
  static constexpr size_t kRefillRecords = 256;
  static constexpr int64_t kSaveWhileReadingSeconds = 1;

  // Hands the source's new lines to TakeLine until fillLimit records are kept; the lines of
  // one poll that carry no time of their own get the time of the poll.
  bool PollSource(size_t fillLimit);
  bool HasRoom() const override { return starts_.size() < fillLimit_; }
  void TakeLine(std::string_view line, int64_t time, bool backlog) override;
  void Notice(bool error, std::string text) override;
  // Forgets the records numbered below `from`.
  void DropBefore(uint32_t from);
  void ClearRecords();
  // Opens the source where the position file says, when it can and a window is set.
  bool OpenResuming();
  // Writes the source's position after the last poll to the position file when it moved (or
  // the file is getting old); whileReading (more of the log may follow at once): only when the
  // last save is kSaveWhileReadingSeconds old. REQUIRES: every record of that poll has been
  // handed out.
  void SavePosition(bool whileReading = false);

  const std::unique_ptr<SshdLineSource> source_;
  const Clock& clock_;
  const std::wstring positionFile_;
  SshdAttemptCounter counter_;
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

  uint32_t backlogWindow_ = 0;
  int64_t backlogNotBefore_ = 0;     // backlog lines older than this are dropped
  bool keepUntimedBacklog_ = false;  // the last instance stopped within the window
  std::string polledPosition_;       // the source's position after the last poll
  std::string savedPosition_;        // what the position file holds
  // A position whose records were all handed out, not written yet (saves while reading wait a
  // second): written at Close if the records after it were not all handed out.
  std::string handedOutPosition_;
  int64_t savedAt_ = 0;              // when it was written
  bool toldSaveFailure_ = false;
  bool madeFolder_ = false;  // the position file's folder exists
  std::deque<EventLogNotice> notices_;
};

}  // namespace platform
