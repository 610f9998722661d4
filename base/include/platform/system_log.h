// The system's event log for services: syslog(3) under an identity, at the level matching the
// record type (1 error, 2 warning, anything else information).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum SystemLogType : int { kSystemLogError = 1, kSystemLogWarning = 2, kSystemLogInfo = 4 };

// An event id of -1 (0xFFFFFFFF) becomes 0xC0000002 for errors, 0x80000001 for warnings and
// 0x40000000 otherwise; other ids are kept.
uint32_t SystemLogEventId(int type, uint32_t eventId);

// Writes one record "<text> (event 0x%08X)" under ident.
void WriteSystemLog(const std::wstring& ident, int type, uint32_t eventId,
                    const std::wstring& text);

}  // namespace platform
