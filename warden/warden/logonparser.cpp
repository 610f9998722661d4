// The logon event parser.
#include "warden/warden/logonparser.h"

#include "common/common/logger/logger.h"

namespace warden {
namespace {

// The published insertion-string layouts; the client address always stands two below the
// minimum number of strings.
constexpr LogonLayout kLayouts[] = {
    {528, true, 15, 13, 6, 0, 1},
    {529, false, 13, 11, 5, 0, 7},
    {4624, true, 20, 18, 11, 5, 6},
    {4625, false, 21, 19, 13, 5, 6},
};

}  // namespace

const LogonLayout* FindLogonLayout(uint16_t eventId) {
  for (const auto& layout : kLayouts) {
    if (layout.eventId == eventId) return &layout;
  }
  return nullptr;
}

bool ParseLogonEvent(const EventRecord& record, LogonEvent* event) {
  const LogonLayout* layout = FindLogonLayout(record.eventId);
  if (layout == nullptr) return false;
  event->success = layout->success;
  if (record.strings.size() < layout->minStrings) {
    LOG_ERROR(L"eventid:%u arraysize:%u arrayBound:%u", static_cast<uint32_t>(record.eventId),
              static_cast<uint32_t>(record.strings.size()),
              static_cast<uint32_t>(layout->minStrings));
    return false;
  }
  event->clientAddress = record.strings[layout->clientAddress];
  event->workstation = record.strings[layout->workstation];
  event->user = record.strings[layout->user];
  event->domain = record.strings[layout->domain];
  return true;
}

}  // namespace warden
