// Read access to the host's security event log: records in log order, numbered, read forward
// from a record number into a caller's buffer that holds as many whole records as fit. Portable
// logic (the event log cursor) uses this interface; the backend is chosen by the platform.ini
// setting "eventlog_backend" ("file", the default: a record file, see eventlog_file.h).
//
// Calls report failure by their result and leave the errno they saw as the last error
// (error.h); none logs. One instance is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Waitable;

// Record types, as the log marks them.
enum EventLogType : uint16_t {
  kEventLogError = 1,
  kEventLogWarning = 2,
  kEventLogInformation = 4,
  kEventLogAuditSuccess = 8,
  kEventLogAuditFailure = 16,
};

// Outcome of one ReadForward.
enum class EventLogRead {
  kOk,              // the buffer holds one or more whole records
  kBufferTooSmall,  // the record at the start does not fit; *needed holds its size
  kCorrupt,         // the record at the read position cannot be read
  kChanged,         // the log was cleared or replaced since Open
  kNoRecord,        // there is no record with that number (yet)
  kFailed,          // anything else; the last error holds the errno
};

// A record can stand for several occurrences of the same event ("message repeated N times" in
// a syslog file): it carries how many, up to this bound, instead of being stored N times. A
// count above the bound is stored as the bound.
constexpr uint32_t kMaxEventLogRepeat = 1000;

// One record decoded from a read buffer. The views point into the buffer.
struct EventLogRecordView {
  uint32_t recordNumber = 0;
  uint32_t timeGenerated = 0;  // seconds since 1970-01-01 UTC
  uint32_t eventId = 0;        // the full 32-bit identifier
  uint16_t eventType = 0;      // EventLogType
  uint16_t repeat = 1;         // occurrences the record stands for, 1..kMaxEventLogRepeat
  std::string_view source;     // UTF-8
  std::string_view account;    // UTF-8: "domain\name", a textual SID "S-1-...", or empty
  uint32_t stringCount = 0;
  const uint8_t* strings = nullptr;  // stringCount length-prefixed UTF-8 strings
  size_t stringsSize = 0;
};

// Walks the insertion strings of a decoded record in order.
class EventLogStrings {
 public:
  explicit EventLogStrings(const EventLogRecordView& record)
      : p_(record.strings), end_(record.strings + record.stringsSize), left_(record.stringCount) {}
  // False once every string was returned (or the block is malformed). Inline: a reader
  // calls it for every string of every record.
  bool Next(std::string_view* text) {
    uint32_t n;
    if (left_ == 0 || end_ - p_ < 4) return false;
    std::memcpy(&n, p_, 4);
    if (static_cast<size_t>(end_ - p_ - 4) < n) return false;
    *text = std::string_view(reinterpret_cast<const char*>(p_ + 4), n);
    p_ += 4 + n;
    --left_;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t left_;
};

// The packed form of one record in a read buffer; every record starts 4-byte aligned and
// begins with its total length. Backends build records with AppendEventLogRecord and the
// cursor takes them apart with DecodeEventLogRecord.
//
// Size of the packed record (the size ReadForward needs for it).
size_t PackedEventLogRecordSize(std::string_view source, std::string_view account,
                                const std::vector<std::string>& strings);
// Writes the record at out (which has room for PackedEventLogRecordSize bytes); returns that
// size. repeat 0 is stored as 1, above kMaxEventLogRepeat as kMaxEventLogRepeat.
size_t PackEventLogRecord(uint32_t recordNumber, uint32_t timeGenerated, uint32_t eventId,
                          uint16_t eventType, std::string_view source, std::string_view account,
                          const std::vector<std::string>& strings, uint8_t* out,
                          uint32_t repeat = 1);
// The same over `count` strings at `strings`, for a backend that holds views.
size_t PackedEventLogRecordSize(std::string_view source, std::string_view account,
                                const std::string_view* strings, size_t count);
size_t PackEventLogRecord(uint32_t recordNumber, uint32_t timeGenerated, uint32_t eventId,
                          uint16_t eventType, std::string_view source, std::string_view account,
                          const std::string_view* strings, size_t count, uint8_t* out,
                          uint32_t repeat = 1);
// Decodes the record at data (size bytes available). Returns its length, or 0 when the bytes
// do not hold a whole, well-formed record.
size_t DecodeEventLogRecord(const uint8_t* data, size_t size, EventLogRecordView* out);

// Something a backend has to say that is no failure of a call (which source it chose, a line
// it passed over): the reader of the log writes it to the module's log.
struct EventLogNotice {
  bool error = false;  // an error line; an info line otherwise
  std::string text;
};

class EventLog {
 public:
  virtual ~EventLog() = default;

  // Opens the named log ("security"); an open log is closed first.
  virtual bool Open(std::wstring_view logName) = 0;
  virtual void Close() = 0;
  // Number of records in the log (0 for an empty log).
  virtual bool GetNumberOfRecords(uint32_t* count) = 0;
  // Number of the oldest record; fails (ENOENT) for an empty log.
  virtual bool GetOldestRecord(uint32_t* number) = 0;
  // Reads whole records starting at record number `from`, in log order, into buffer (size
  // bytes): as many as fit. kOk sets *bytesRead; kBufferTooSmall sets *needed.
  virtual EventLogRead ReadForward(uint32_t from, uint8_t* buffer, size_t size, size_t* bytesRead,
                                   size_t* needed) = 0;

  // A backend that remembers where it stopped reading may, at the next Open, hand over what
  // was written meanwhile as new records, but only what is at most `seconds` old (the window
  // in which failures count). 0, the default, starts every Open at the end. Backends that
  // always start at the end ignore it.
  virtual void SetBacklogWindow(uint32_t seconds) {}
  // The oldest notice not yet taken; false when there is none.
  virtual bool TakeNotice(EventLogNotice* notice) { return false; }
  // Signalled when new records may have been written (spuriously at times), so a reader can
  // read at once instead of at its next period; null when the backend cannot tell. It lives
  // as long as the backend; one other thread may wait on it while the log is read.
  virtual Waitable* NewRecordsSignal() { return nullptr; }
};

// The configured backend, built anew on every call; null (last error EINVAL) for an unknown
// "eventlog_backend" setting.
std::unique_ptr<EventLog> MakeConfiguredEventLog();

}  // namespace platform
