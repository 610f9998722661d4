// The "sshd" event log backend (see eventlog_sshd.h).
#include "base/include/platform/eventlog/eventlog_sshd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/paths.h"
#include "base/include/platform/eventlog/sshd_journal.h"
#include "base/include/platform/eventlog/sshd_line_mapper.h"

namespace platform {
namespace {

constexpr std::string_view kSource = "sshd";

}  // namespace

SshdEventLog::SshdEventLog(std::unique_ptr<SshdLineSource> source, const Clock& clock)
    : source_(std::move(source)), clock_(clock) {}

SshdEventLog::SshdEventLog(std::wstring path, const Clock& clock)
    : SshdEventLog(std::make_unique<SshdLogFile>(std::move(path)), clock) {}

SshdEventLog::~SshdEventLog() { Close(); }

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
  ClearRecords();
}

void SshdEventLog::ClearRecords() {
  packedBase_ += packed_.size();
  packed_.clear();
  starts_.clear();
  firstNumber_ = nextNumber_;
}

void SshdEventLog::DropBefore(uint32_t from) {
  while (!starts_.empty() && firstNumber_ < from) {
    starts_.pop_front();
    ++firstNumber_;
  }
  if (starts_.empty()) {
    ClearRecords();
    return;
  }
  // The bytes before the oldest kept record go once they are the larger part.
  const size_t head = static_cast<size_t>(starts_.front() - packedBase_);
  if (head > packed_.size() / 2) {
    packed_.erase(packed_.begin(), packed_.begin() + static_cast<ptrdiff_t>(head));
    packedBase_ += head;
  }
}

void SshdEventLog::TakeLine(std::string_view line, int64_t sourceTime) {
  if (!MapSshdLine(line, pollTime_, &logon_)) return;
  int64_t time = logon_.time != 0 ? logon_.time : sourceTime != 0 ? sourceTime : pollTime_;
  if (time < 0) time = 0;
  char pidText[16];
  std::string_view strings[kSshdMaxInsertionStrings];
  const size_t count = SshdInsertionViews(logon_, pidText, strings);
  const size_t size = PackedEventLogRecordSize(kSource, "", strings, count);
  const uint32_t eventId = SshdEventId(logon_);
  const uint16_t type = logon_.success ? kEventLogAuditSuccess : kEventLogAuditFailure;
  for (uint32_t i = 0; i < logon_.attempts; ++i) {
    const size_t at = packed_.size();
    packed_.resize(at + size);
    PackEventLogRecord(nextNumber_++, static_cast<uint32_t>(time), eventId, type, kSource, "",
                       strings, count, packed_.data() + at);
    starts_.push_back(packedBase_ + at);
  }
}

bool SshdEventLog::PollSource(size_t fillLimit) {
  pollTime_ = clock_.WallSeconds();
  fillLimit_ = fillLimit;
  const bool polled = source_->Poll(this);
  fillLimit_ = kMaxKeptRecords;
  return polled;
}

bool SshdEventLog::GetNumberOfRecords(uint32_t* count) {
  if (!PollSource(kMaxKeptRecords)) return false;
  *count = static_cast<uint32_t>(starts_.size());
  return true;
}

bool SshdEventLog::GetOldestRecord(uint32_t* number) {
  if (!source_->IsOpen()) {
    SetLastError(EBADF);
    return false;
  }
  if (starts_.empty()) {
    SetLastError(ENOENT);
    return false;
  }
  *number = firstNumber_;
  return true;
}

EventLogRead SshdEventLog::ReadForward(uint32_t from, uint8_t* buffer, size_t size,
                                       size_t* bytesRead, size_t* needed) {
  *bytesRead = 0;
  // Records before `from` have been read: they make room for the rest of a backlog.
  DropBefore(from);
  // The log is read only when the kept records do not reach `from`.
  if ((starts_.empty() || from >= nextNumber_) &&
      !PollSource(std::min(starts_.size() + kRefillRecords, kMaxKeptRecords))) {
    return EventLogRead::kFailed;
  }
  if (starts_.empty() || from >= nextNumber_) return EventLogRead::kNoRecord;
  // Whole records from `from` on, as many as fit, in one copy.
  const size_t first = from <= firstNumber_ ? 0 : from - firstNumber_;
  const size_t begin = static_cast<size_t>(starts_[first] - packedBase_);
  size_t end = begin;
  for (size_t i = first; i < starts_.size(); ++i) {
    const size_t next =
        i + 1 < starts_.size() ? static_cast<size_t>(starts_[i + 1] - packedBase_) : packed_.size();
    if (next - begin > size) {
      if (end == begin) {
        *needed = next - begin;
        return EventLogRead::kBufferTooSmall;
      }
      break;
    }
    end = next;
  }
  std::memcpy(buffer, packed_.data() + begin, end - begin);
  *bytesRead = end - begin;
  return EventLogRead::kOk;
}

}  // namespace platform
