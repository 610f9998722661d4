// The event log cursor.
#include "warden/warden/eventlog.h"

#include <algorithm>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/log_escape.h"
#include "common/common/logger/logger.h"
#include "warden/warden/logformater.h"

namespace warden {
namespace {

// A textual SID "S-<revision>-<authority>-<sub>..." of decimal parts.
bool IsTextualSid(const std::wstring& text) {
  // Each hyphen must follow a digit, and one is needed after the revision: "S-1-5-18" passes,
  // while "S-12", "S--5" and "S-1-" do not.
  if (text.size() < 4 || text[0] != L'S' || text[1] != L'-') return false;
  int parts = 0;
  bool digit = false;
  for (size_t i = 2; i < text.size(); ++i) {
    if (text[i] == L'-') {
      if (!digit) return false;
      digit = false;
      ++parts;
    } else if (text[i] >= L'0' && text[i] <= L'9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit && parts >= 1;
}

}  // namespace

void EventRecord::Clear() {
  timeGenerated = 0;
  source.clear();
  eventId = 0;
  user.clear();
  message.clear();
  priority = 29;
  strings.clear();
  repeat = 1;
}

// next_ is not reset, so reopening a log goes on where the reader stood. NextView relies on this
// after a corrupt read.
bool EventLog::Open(const std::wstring& logName) {
  Close();
  logName_ = logName;
  const bool opened = backend_->Open(logName);
  // Taken before LogNotices, whose own calls could replace the last error.
  const uint32_t openError = platform::LastError();
  LogNotices();
  if (!opened) {
    LOG_ERROR_CODE(openError, L"open eventlog[%ls] failed.", logName.c_str());
    return false;
  }
  uint32_t count = 0;
  if (!backend_->GetNumberOfRecords(&count)) {
    LOG_ERROR_CODE(platform::LastError(), L"get number of eventlog[%ls] failed.", logName.c_str());
    backend_->Close();
    return false;
  }
  uint32_t oldest = 0;
  if (!backend_->GetOldestRecord(&oldest)) {
    if (count != 0) {
      LOG_ERROR_CODE(platform::LastError(), L"get oldestevent log[%ls] failed.", logName.c_str());
      backend_->Close();
      return false;
    }
    oldest = 0;  // an empty log has no oldest record
  }
  oldest_ = oldest;
  // Records may have been dropped meanwhile: with next_ at 120 and the oldest record at 300,
  // reading goes on at 300.
  next_ = std::max(next_, oldest_);
  buffer_.assign(kBufferBytes, 0);
  cursor_ = filled_ = 0;
  open_ = true;
  return true;
}

// With oldest record 101 and a count of 50, the log holds 101 to 150 and next_ becomes 151. The
// trial read then checks whether something was written in between.
bool EventLog::MoveToEnd() {
  uint32_t count = 0;
  if (!backend_->GetNumberOfRecords(&count)) {
    LOG_ERROR_CODE(platform::LastError(), L"get number of eventlog[%ls] failed.", logName_.c_str());
    return false;
  }
  uint32_t oldest = 0;
  if (backend_->GetOldestRecord(&oldest)) oldest_ = oldest;
  next_ = oldest_ + count;
  cursor_ = filled_ = 0;
  EventRecord record;
  if (ReadNext(&record, true, false)) {
    // Written after the count was taken: new, so the next read returns it (numbered next_ - 1)
    // again.
    --next_;
    // The buffer is dropped too, since its cursor already stands behind the record just read.
    cursor_ = filled_ = 0;
  }
  LOG_INFO(L"move to end.[%ls][%u]", logName_.c_str(), next_);
  return true;
}

// Leaves next_ and oldest_ alone so that a later Open can resume. It may be called repeatedly; the
// failure paths of Open close the backend directly because open_ is still false there.
void EventLog::Close() {
  if (open_) backend_->Close();
  open_ = false;
  buffer_.clear();
  buffer_.shrink_to_fit();
  cursor_ = filled_ = 0;
}

// Returns the record at next_ and moves the cursor past it. When there is none, or the read fails,
// the record is cleared so that no old content stays in it.
bool EventLog::ReadNext(EventRecord* record, bool formatMessage, bool collectStrings,
                        StringSelector select) {
  platform::EventLogRecordView view;
  if (!NextView(&view)) {
    record->Clear();
    return false;
  }
  FillRecord(view, record, formatMessage, collectStrings, select);
  // Numbers inside one read are consecutive; taking the record's own number also keeps the
  // cursor right when a log has gaps.
  next_ = std::max(next_, view.recordNumber) + 1;
  return true;
}

// Loops until a record decodes at cursor_. Each turn without one refills the buffer from next_,
// and a successful read is decoded by the loop condition itself.
bool EventLog::NextView(platform::EventLogRecordView* view) {
  if (next_ < oldest_) next_ = oldest_;
  if (!open_) return false;
  size_t length = 0;
  // Corrupt and changed logs share this count, which starts afresh with each call.
  int reopens = 0;
  while (cursor_ >= filled_ || (length = platform::DecodeEventLogRecord(
                                    buffer_.data() + cursor_, filled_ - cursor_, view)) == 0) {
    if (cursor_ < filled_) {
      // The rest of the buffer does not hold a record: read again from next_.
      LOG_ERROR(L"eventlog was corrupt.[%ls]", logName_.c_str());
    }
    cursor_ = filled_ = 0;
    size_t got = 0;
    size_t needed = 0;
    const platform::EventLogRead read =
        backend_->ReadForward(next_, buffer_.data(), buffer_.size(), &got, &needed);
    LogNotices();
    switch (read) {
      case platform::EventLogRead::kOk:
        filled_ = got;
        break;
      case platform::EventLogRead::kBufferTooSmall:
        LOG_ERROR(L"eventlog msg size too large[%ls][%u]", logName_.c_str(),
                  static_cast<uint32_t>(needed));
        // The buffer does not grow, so the record is skipped; asking for it again would fail the
        // same way and never end.
        ++next_;
        break;
      case platform::EventLogRead::kCorrupt:
        LOG_ERROR(L"eventlog was corrupt.[%ls]", logName_.c_str());
        // A log that keeps changing under the reader must not hold it: after a few reopens
        // the rest waits for the next read.
        if (++reopens > kMaxReopens || !Open(logName_)) return false;
        break;
      case platform::EventLogRead::kChanged:
        LOG_ERROR(L"event was cleared.[%ls]", logName_.c_str());
        // A new log may number its records afresh: all of them are new.
        next_ = 0;
        if (++reopens > kMaxReopens || !Open(logName_)) return false;
        break;
      case platform::EventLogRead::kNoRecord:
        return false;
      case platform::EventLogRead::kFailed:
        LOG_DEBUG(L"read eventlog[%ls] failed.%u.E%u", logName_.c_str(), next_,
                  platform::LastError());
        return false;
    }
  }
  cursor_ += length;
  return true;
}

void EventLog::LogNotices() {
  platform::EventLogNotice notice;
  while (backend_->TakeNotice(&notice)) {
    // Notices may quote settings and paths.
    const std::string text = platform::EscapeForLog(notice.text);
    if (notice.error) {
      LOG_ERROR(L"%s", text.c_str());
    } else {
      LOG_INFO(L"%s", text.c_str());
    }
  }
}

// The record may be reused between calls: the elements of its string list are overwritten in place
// and the surplus is cut off at the end.
void EventLog::FillRecord(const platform::EventLogRecordView& view, EventRecord* record,
                          bool formatMessage, bool collectStrings, StringSelector select) {
  platform::Utf8ToWide(view.source, &record->source);
  // Only the low 16 bits are the event code. The fallback message below uses the upper ones:
  // 0x80070010 gives event 16, facility 7 and "Failure".
  record->eventId = static_cast<uint16_t>(view.eventId & 0xFFFF);
  record->timeGenerated = view.timeGenerated;
  record->repeat = view.repeat;
  record->user.clear();
  record->message.clear();
  std::vector<std::wstring>& collected = record->strings;
  size_t collectedCount = 0;
  // With more strings than this the message and the list stay empty, but the other fields are
  // still filled.
  if (view.stringCount <= kMaxStrings) {
    size_t n = 0;
    platform::EventLogStrings strings(view);
    std::string_view text;
    // Emptying all the slots keeps arguments of an earlier record out of this message.
    if (formatMessage) args_.assign(kMaxStrings, std::wstring());
    const StringSelection* selected =
        collectStrings && select != nullptr ? select(record->eventId) : nullptr;
    while (strings.Next(&text)) {
      if (collectStrings) {
        if (collected.size() <= n) collected.emplace_back();
        // A string that is not selected leaves an empty slot, so indexes keep their meaning: a, b,
        // c with 0 and 2 selected gives a, "", c. Without a selection all strings are kept.
        if (selected == nullptr || selected->test(n)) {
          platform::Utf8ToWide(text, &collected[n]);
        } else {
          collected[n].clear();
        }
      }
      if (formatMessage) platform::Utf8ToWide(text, &args_[n]);
      ++n;
    }
    if (collectStrings) collectedCount = n;
    // Without a formatter, or when it has no text for the event, a short message is built from the
    // bits of the event id.
    if (formatMessage &&
        (formatter_ == nullptr ||
         !formatter_->Format(logName_, record->source, record->eventId, args_, &record->message))) {
      wchar_t text[64];
      swprintf(text, 64, L"(Facility: %u, Status: %ls)", (view.eventId >> 16) & 0x1FFF,
               (view.eventId & 0x80000000u) != 0 ? L"Failure" : L"Success");
      record->message = text;
    }
  } else {
    LOG_INFO(L"eventlog msg has too many strings to print.[%ls][%u]", logName_.c_str(),
             view.recordNumber);
  }
  // Cuts off strings left from a longer earlier record, or all of them when none were collected.
  collected.resize(collectedCount);
  if (!view.account.empty()) {
    platform::Utf8ToWide(view.account, &record->user);
    // The file log holds accounts already resolved; a SID left in textual form is one the
    // writer could not resolve.
    if (IsTextualSid(record->user)) LOG_ERROR(L"Cannot find SID for [%ls]", record->user.c_str());
  }
  switch (view.eventType) {
    case platform::kEventLogError:
    case platform::kEventLogAuditFailure:
      record->priority = 27;
      break;
    case platform::kEventLogWarning:
      record->priority = 28;
      break;
    default:
      record->priority = 29;
  }
}

}  // namespace warden
