// Turns a security log record into a LogonEvent when it is one of the four logon audit events
// (528 and 4624 successful logons, 529 and 4625 failed ones) and rejects every other record.
#pragma once

#include <string>

#include "warden/warden/eventlog.h"

namespace warden {

struct LogonEvent {
  bool success = false;
  std::wstring clientAddress;  // as logged: dotted IPv4, "-" or other text
  std::wstring workstation;
  std::wstring user;
  std::wstring domain;
  uint32_t attempts = 1;  // failed attempts the record stands for (EventRecord::repeat)
};

// Where one logon event keeps its fields among the insertion strings (counted from 0).
struct LogonLayout {
  uint16_t eventId;
  bool success;
  size_t minStrings;
  size_t clientAddress;
  size_t workstation;
  size_t user;
  size_t domain;
};

// The layout of eventId, or null when it is no logon event.
const LogonLayout* FindLogonLayout(uint16_t eventId);

// The insertion strings ParseLogonEvent reads of a record with eventId (none of another
// record), for a reader that converts only those (EventLog::ReadNext).
const EventLog::StringSelection* LogonStringsOf(uint16_t eventId);

// True when record is a logon event; event is then filled. A logon record with too few
// strings logs "eventid:%u arraysize:%u arrayBound:%u" and is refused; other records are
// refused silently.
bool ParseLogonEvent(const EventRecord& record, LogonEvent* event);

}  // namespace warden
