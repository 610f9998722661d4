// The "sshd" event log backend (see eventlog_sshd.h).
#include "base/include/platform/eventlog/eventlog_sshd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/eventlog/sshd_journal.h"
#include "base/include/platform/eventlog/sshd_line_mapper.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/paths.h"

namespace platform {
namespace {

constexpr std::string_view kSource = "sshd";
constexpr std::string_view kPositionTag = "corvane sshd position";
constexpr size_t kMaxPositionFileBytes = 64 * 1024;

// "corvane sshd position\nsaved <seconds>\n<source position>\n"
std::string FormatPositionFile(int64_t saved, const std::string& position) {
  return std::string(kPositionTag) + "\nsaved " + std::to_string(saved) + "\n" + position + "\n";
}

bool ParsePositionFile(const std::string& text, int64_t* saved, std::string* position) {
  const size_t first = text.find('\n');
  if (first == std::string::npos || text.compare(0, first, kPositionTag) != 0) return false;
  const size_t second = text.find('\n', first + 1);
  if (second == std::string::npos) return false;
  const std::string savedLine = text.substr(first + 1, second - first - 1);
  long long value = 0;
  if (std::sscanf(savedLine.c_str(), "saved %lld", &value) != 1) return false;
  const size_t third = text.find('\n', second + 1);
  *position = text.substr(second + 1, third == std::string::npos ? std::string::npos
                                                                  : third - second - 1);
  *saved = value;
  return !position->empty();
}

}  // namespace

SshdEventLog::SshdEventLog(std::unique_ptr<SshdLineSource> source, const Clock& clock,
                           Options options)
    : source_(std::move(source)),
      clock_(clock),
      positionFile_(std::move(options.positionFile)),
      counter_(options.mode) {}

SshdEventLog::SshdEventLog(std::wstring path, const Clock& clock, Options options)
    : SshdEventLog(std::make_unique<SshdLogFile>(std::move(path)), clock, std::move(options)) {}

SshdEventLog::~SshdEventLog() { Close(); }

std::unique_ptr<SshdEventLog> SshdEventLog::MakeConfigured() {
  Options options;
  options.positionFile = BinDir() + L"eventlog/sshd.position";
  std::vector<EventLogNotice> notices;
  const std::wstring modeText = PlatformSetting(L"sshd_mode", L"normal");
  if (!ParseSshdMode(modeText, &options.mode)) {
    notices.push_back({true, "invalid sshd_mode [" + WideToUtf8(modeText) + "], using normal"});
  }
  const std::wstring configuredFile = PlatformSetting(L"sshd_log_file", L"");
  const std::wstring file = configuredFile.empty() ? SshdLogFile::kDefaultPath : configuredFile;
  std::wstring source = ToLower(PlatformSetting(L"sshd_source", L"auto"));
  if (source == L"auto") {
    // Debian 12 installs no syslog daemon: without its file, sshd's lines are in the journal.
    const bool useFile = !configuredFile.empty() || PathExists(file);
    source = useFile ? L"file" : L"journal";
    notices.push_back({false, useFile ? "sshd_source auto: reading " + WideToUtf8(file)
                                      : "sshd_source auto: " + WideToUtf8(file) +
                                            " is absent, reading the systemd journal"});
  }
  std::unique_ptr<SshdEventLog> log;
  if (source == L"file") {
    log = std::make_unique<SshdEventLog>(file, SystemClock(), std::move(options));
  } else if (source == L"journal") {
    log = std::make_unique<SshdEventLog>(
        std::make_unique<SshdJournal>(PlatformSetting(L"sshd_journal_dir", L"")), SystemClock(),
        std::move(options));
  } else {
    SetLastError(EINVAL);
    return nullptr;
  }
  for (EventLogNotice& notice : notices) log->Notice(notice.error, std::move(notice.text));
  return log;
}

bool SshdEventLog::Open(std::wstring_view /*logName*/) {
  Close();
  toldSaveFailure_ = false;
  if (!OpenResuming()) return false;
  polledPosition_ = source_->Position();
  return true;
}

bool SshdEventLog::OpenResuming() {
  std::string text, position;
  int64_t saved = 0;
  savedPosition_.clear();
  if (positionFile_.empty() || !ReadWholeFile(positionFile_, &text, kMaxPositionFileBytes) ||
      !ParsePositionFile(text, &saved, &position)) {
    return source_->Open();
  }
  savedPosition_ = position;
  savedAt_ = saved;
  if (backlogWindow_ == 0) return source_->Open();
  bool resumed = false;
  if (!source_->OpenAt(position, &resumed)) return false;
  const int64_t now = clock_.WallSeconds();
  if (!resumed) {
    Notice(false, "the saved sshd log position does not fit the log any more; reading from its "
                  "end");
    return true;
  }
  backlogNotBefore_ = now - static_cast<int64_t>(backlogWindow_);
  keepUntimedBacklog_ = saved >= backlogNotBefore_;
  Notice(false, "sshd log read on from where it was left " + std::to_string(now - saved) +
                    " s ago; lines older than " + std::to_string(backlogWindow_) +
                    " s are passed over");
  return true;
}

void SshdEventLog::Close() {
  if (source_->IsOpen()) {
    // Closed in the middle of a burst: the last position whose records were all handed out
    // is written, so that the next start reads on from there, not from the last write.
    if (!starts_.empty() && !handedOutPosition_.empty()) polledPosition_ = handedOutPosition_;
    if (starts_.empty() || !handedOutPosition_.empty()) SavePosition();
  }
  source_->Close();
  ClearRecords();
  polledPosition_.clear();
  handedOutPosition_.clear();
}

void SshdEventLog::SavePosition(bool whileReading) {
  if (positionFile_.empty() || polledPosition_.empty()) return;
  const int64_t now = clock_.WallSeconds();
  // Each save replaces the file, which costs the disk a moment (a discard, on some): while a
  // burst is read, the position is saved once a second, and once the log is read to its end.
  if (whileReading && now - savedAt_ < kSaveWhileReadingSeconds && now >= savedAt_) {
    handedOutPosition_ = polledPosition_;
    return;
  }
  // Written when it moved, and now and then while it stands still, so that after a restart
  // the age of the lines that carry no time can be told.
  const int64_t refresh = std::max<int64_t>(1, backlogWindow_ / 2);
  if (polledPosition_ == savedPosition_ && now - savedAt_ < refresh && now >= savedAt_) return;
  const size_t slash = positionFile_.rfind(L'/');
  if (!madeFolder_ && slash != std::wstring::npos) {
    madeFolder_ = MakeDirs(positionFile_.substr(0, slash));
  }
  if (!WriteFileAtomically(positionFile_, FormatPositionFile(now, polledPosition_), 0600)) {
    madeFolder_ = false;  // gone since, perhaps
    if (!toldSaveFailure_) {
      toldSaveFailure_ = true;
      Notice(true, "cannot save the sshd log position [" + WideToUtf8(positionFile_) + "] E" +
                       std::to_string(LastError()));
    }
    return;
  }
  savedPosition_ = polledPosition_;
  savedAt_ = now;
  handedOutPosition_.clear();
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

void SshdEventLog::TakeLine(std::string_view line, int64_t sourceTime, bool backlog) {
  if (!MapSshdLine(line, pollTime_, &logon_)) return;
  const uint32_t attempts = logon_.success() ? 1 : counter_.Count(logon_);
  if (attempts == 0) return;
  int64_t time = logon_.time != 0 ? logon_.time : sourceTime;
  if (backlog && (time == 0 ? !keepUntimedBacklog_ : time < backlogNotBefore_)) return;
  if (time == 0) time = pollTime_;
  if (time < 0) time = 0;
  char pidText[16];
  std::string_view strings[kSshdMaxInsertionStrings];
  const size_t count = SshdInsertionViews(logon_, pidText, strings);
  const size_t size = PackedEventLogRecordSize(kSource, "", strings, count);
  const uint16_t type = logon_.success() ? kEventLogAuditSuccess : kEventLogAuditFailure;
  const size_t at = packed_.size();
  packed_.resize(at + size);
  PackEventLogRecord(nextNumber_++, static_cast<uint32_t>(time), SshdEventId(logon_), type,
                     kSource, "", strings, count, packed_.data() + at, attempts);
  starts_.push_back(packedBase_ + at);
}

void SshdEventLog::Notice(bool error, std::string text) {
  if (notices_.size() < kMaxNotices) notices_.push_back({error, std::move(text)});
}

bool SshdEventLog::TakeNotice(EventLogNotice* notice) {
  if (notices_.empty()) return false;
  *notice = std::move(notices_.front());
  notices_.pop_front();
  return true;
}

bool SshdEventLog::PollSource(size_t fillLimit) {
  pollTime_ = clock_.WallSeconds();
  fillLimit_ = fillLimit;
  const bool polled = source_->Poll(this);
  fillLimit_ = kMaxKeptRecords;
  if (polled) polledPosition_ = source_->Position();
  return polled;
}

bool SshdEventLog::GetNumberOfRecords(uint32_t* count) {
  if (!source_->IsOpen()) {
    SetLastError(EBADF);
    return false;
  }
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
  if (!source_->IsOpen()) {
    SetLastError(EBADF);
    return EventLogRead::kFailed;
  }
  // Records before `from` have been read: they make room for the rest of a backlog.
  DropBefore(from);
  // The log is read only when the kept records do not reach `from`; everything polled before
  // has been handed out then.
  if (starts_.empty() || from >= nextNumber_) {
    SavePosition(/*whileReading=*/true);
    if (!PollSource(std::min(starts_.size() + kRefillRecords, kMaxKeptRecords))) {
      return EventLogRead::kFailed;
    }
    if (starts_.empty() || from >= nextNumber_) {
      SavePosition(/*whileReading=*/false);  // read to the end of the log
      return EventLogRead::kNoRecord;
    }
  }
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
