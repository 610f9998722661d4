// A cursor over one event log: reads its records forward from where it stopped, survives a
// cleared or corrupt log by reopening it, skips records too large for its buffer, and turns
// each record into an EventRecord. The backend's notices go to the module's log.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "base/include/platform/eventlog/eventlog.h"

namespace warden {

class LogFormater;

// One record as read.
struct EventRecord {
  uint32_t timeGenerated = 0;  // seconds since 1970-01-01 UTC
  std::wstring source;
  uint16_t eventId = 0;  // low 16 bits of the identifier
  std::wstring user;     // "domain\name", the textual SID when it cannot be resolved, or empty
  std::wstring message;  // only when formatting was asked for
  int priority = 29;     // 27 error / audit failure, 28 warning, 29 others
  std::vector<std::wstring> strings;  // only when collecting was asked for
  uint32_t repeat = 1;  // occurrences of the event the record stands for (1..1000)

  // Empties every field; the strings keep their capacity for the next record.
  void Clear();
};

class EventLog {
 public:
  static constexpr size_t kBufferBytes = 10240;
  // A record with more insertion strings than this is not taken apart.
  static constexpr size_t kMaxStrings = 96;
  // Reopenings of a cleared or corrupt log within one read; then the read gives up until the
  // next one, so a log that keeps looking changed cannot hold the reader.
  static constexpr int kMaxReopens = 4;

  // The insertion strings (by position) a reader needs of records with an event id; the
  // others are collected empty. Null: all of them.
  using StringSelection = std::bitset<kMaxStrings>;
  using StringSelector = const StringSelection* (*)(uint16_t eventId);

  // backend is not owned; formatter may be null (formatting then always falls back).
  EventLog(platform::EventLog* backend, LogFormater* formatter)
      : backend_(backend), formatter_(formatter) {}
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Opens logName (closing an open log first), reads its oldest record number and raises the
  // next record to read to it. False (logged) on failure.
  bool Open(const std::wstring& logName);
  // Makes the next read return only records written from now on (a record written while it
  // moves is one of them). False (logged) when the record count cannot be read.
  bool MoveToEnd();
  // Fills record with the next record; false when there is none (yet) or the log cannot be
  // read (logged at debug level). Records too large for the buffer are skipped, a cleared or
  // corrupt log is reopened, all with their log line. Reading goes on at the first record of
  // a log that was cleared. With select, only the strings it names are converted.
  bool ReadNext(EventRecord* record, bool formatMessage, bool collectStrings,
                StringSelector select = nullptr);
  void Close();
  // Passed on to the backend (platform::EventLog::SetBacklogWindow) before the next Open.
  void SetBacklogWindow(uint32_t seconds) { backend_->SetBacklogWindow(seconds); }
  // The backend's signal of new records (platform::EventLog::NewRecordsSignal), or null.
  platform::Waitable* NewRecordsSignal() { return backend_->NewRecordsSignal(); }

  uint32_t next() const { return next_; }
  uint32_t oldest() const { return oldest_; }
  const std::wstring& logName() const { return logName_; }

 private:
  // The next record in the buffer, reading more from the backend when it is used up; false
  // as ReadNext.
  bool NextView(platform::EventLogRecordView* view);
  // Sets every field of record, overwriting its strings in place so that their buffers serve
  // record after record.
  void FillRecord(const platform::EventLogRecordView& view, EventRecord* record, bool formatMessage,
                  bool collectStrings, StringSelector select);
  // Writes the backend's notices to the log.
  void LogNotices();

  platform::EventLog* const backend_;
  LogFormater* const formatter_;
  std::wstring logName_;
  bool open_ = false;
  uint32_t oldest_ = 0;
  uint32_t next_ = 0;
  std::vector<uint8_t> buffer_;
  size_t cursor_ = 0;
  size_t filled_ = 0;
  std::vector<std::wstring> args_;  // the argument table of the formatter
};

}  // namespace warden
