// The "sshd" event log backend (see eventlog_sshd.h).
#include "base/include/platform/eventlog_sshd.h"

#include <algorithm>
#include <cerrno>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/paths.h"
#include "base/include/platform/sshd_journal.h"
#include "base/include/platform/sshd_line_mapper.h"

namespace platform {
namespace {

constexpr std::string_view kSource = "sshd";

}  // namespace

SshdEventLog::SshdEventLog(std::unique_ptr<SshdLineSource> source, const Clock& clock)
    : source_(std::move(source)), clock_(clock) {}

SshdEventLog::SshdEventLog(std::wstring path, const Clock& clock)
    : SshdEventLog(std::make_unique<SshdLogFile>(std::move(path)), clock) {}

SshdEventLog::~SshdEventLog() { Close(); }

// The setting is matched in lower case, so "Journal" works too. An unknown value gives null with
// EINVAL; it does not fall back to the file.
std::unique_ptr<SshdEventLog> SshdEventLog::MakeConfigured() {
  std::wstring source = ToLower(PlatformSetting(L"sshd_source", L"file"));
  if (source == L"file") return std::make_unique<SshdEventLog>(SshdLogFile::ConfiguredPath());
  if (source == L"journal") {
    return std::make_unique<SshdEventLog>(
        std::make_unique<SshdJournal>(SshdJournal::ConfiguredDirectory()));
  }
  SetLastError(EINVAL);
  return nullptr;
}

bool SshdEventLog::Open(std::wstring_view /*logName*/) {
  Close();
  return source_->Open();
}

void SshdEventLog::Close() {
  source_->Close();
  records_.clear();
}

// The source calls this while PollSource runs, which has set pollTime_ beforehand. One line can
// stand for several attempts: with 3 attempts and nextNumber_ at 10 it gives records 10, 11 and 12
// with equal strings, and with 0 attempts none.
void SshdEventLog::TakeLine(std::string_view line, int64_t sourceTime) {
  SshdLogon logon;
  if (!MapSshdLine(line, pollTime_, &logon)) return;
  // The time in the line wins, then the one from the source, then the time of this poll. A
  // negative time becomes 0, as the cast to uint32_t below would turn it into one far in the
  // future.
  int64_t time = logon.time != 0 ? logon.time : sourceTime != 0 ? sourceTime : pollTime_;
  if (time < 0) time = 0;
  std::vector<std::string> strings = SshdInsertionStrings(logon);
  for (uint32_t i = 0; i < logon.attempts; ++i) {
    records_.push_back(Record{nextNumber_++, static_cast<uint32_t>(time), SshdEventId(logon),
                              logon.success ? kEventLogAuditSuccess : kEventLogAuditFailure,
                              i + 1 == logon.attempts ? std::move(strings) : strings});
  }
}

// fillLimit applies to this one poll, whether it succeeds or not; afterwards the limit is
// kMaxKeptRecords again.
bool SshdEventLog::PollSource(size_t fillLimit) {
  pollTime_ = clock_.WallSeconds();
  fillLimit_ = fillLimit;
  const bool polled = source_->Poll(this);
  fillLimit_ = kMaxKeptRecords;
  return polled;
}

bool SshdEventLog::GetNumberOfRecords(uint32_t* count) {
  if (!PollSource(kMaxKeptRecords)) return false;
  *count = static_cast<uint32_t>(records_.size());
  return true;
}

// Does not read the log: lines written since the last poll count here only after
// GetNumberOfRecords or ReadForward has polled.
bool SshdEventLog::GetOldestRecord(uint32_t* number) {
  if (!source_->IsOpen()) {
    SetLastError(EBADF);
    return false;
  }
  if (records_.empty()) {
    SetLastError(ENOENT);
    return false;
  }
  *number = records_.front().number;
  return true;
}

EventLogRead SshdEventLog::ReadForward(uint32_t from, uint8_t* buffer, size_t size,
                                       size_t* bytesRead, size_t* needed) {
  *bytesRead = 0;
  // Records before `from` have been read: they make room for the rest of a backlog.
  while (!records_.empty() && records_.front().number < from) records_.pop_front();
  // The log is read only when the kept records do not reach `from`.
  if ((records_.empty() || from > records_.back().number) &&
      !PollSource(std::min(records_.size() + kRefillRecords, kMaxKeptRecords))) {
    return EventLogRead::kFailed;
  }
  if (records_.empty() || from > records_.back().number) return EventLogRead::kNoRecord;
  // Numbers in records_ are consecutive, so a difference is an index. If the poll above has just
  // added 40 to 45 and from is 43, index is 3.
  size_t index = from <= records_.front().number ? 0 : from - records_.front().number;
  size_t filled = 0;
  for (; index < records_.size(); ++index) {
    const Record& r = records_[index];
    size_t need = PackedEventLogRecordSize(kSource, "", r.strings);
    // Records are packed whole: with 1000 bytes and records of 400, two go in and *bytesRead is
    // 800. When even the first does not fit, its size is reported so that the caller can return
    // with a larger buffer.
    if (filled + need > size) {
      if (filled == 0) {
        *needed = need;
        return EventLogRead::kBufferTooSmall;
      }
      break;
    }
    filled += PackEventLogRecord(r.number, r.time, r.eventId, r.type, kSource, "", r.strings,
                                 buffer + filled);
  }
  *bytesRead = filled;
  return EventLogRead::kOk;
}

}  // namespace platform
