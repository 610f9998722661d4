/*
 * Converts one record to UTF-8 and hands it to syslog, opening and closing the log around it so
 * that each record goes out under its own identity.
 */
#include "base/include/platform/system_log.h"

#include <syslog.h>

#include "base/include/platform/codec.h"

namespace platform {

uint32_t SystemLogEventId(int type, uint32_t eventId) {
  if (eventId != 0xFFFFFFFFu) return eventId;
  if (type == kSystemLogError) return 0xC0000002u;
  if (type == kSystemLogWarning) return 0x80000001u;
  return 0x40000000u;
}

void WriteSystemLog(const std::wstring& ident, int type, uint32_t eventId,
                    const std::wstring& text) {
  // openlog keeps this pointer, not a copy, so name has to live until closelog.
  const std::string name = WideToUtf8(ident);
  const std::string message = WideToUtf8(text);
  const int priority =
      type == kSystemLogError ? LOG_ERR : type == kSystemLogWarning ? LOG_WARNING : LOG_INFO;
  ::openlog(name.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(priority, "%s (event 0x%08X)", message.c_str(), SystemLogEventId(type, eventId));
  ::closelog();
}

}  // namespace platform
