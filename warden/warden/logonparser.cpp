// The logon event parser.
#include "warden/warden/logonparser.h"

#include <iterator>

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

// Picks the same four positions that ParseLogonEvent reads, for 4625 for example 19, 13, 5 and 6.
// A field read there but not set here could reach the parser unconverted.
EventLog::StringSelection Positions(const LogonLayout& layout) {
  EventLog::StringSelection s;
  s.set(layout.clientAddress).set(layout.workstation).set(layout.user).set(layout.domain);
  return s;
}

}  // namespace

const EventLog::StringSelection* LogonStringsOf(uint16_t eventId) {
  static const EventLog::StringSelection kNone;
  // Built once, on the first call, so the returned pointers stay valid until the program ends. Row
  // i here belongs to row i of kLayouts, which the loop below relies on.
  static const EventLog::StringSelection kSelections[] = {
      Positions(kLayouts[0]), Positions(kLayouts[1]), Positions(kLayouts[2]),
      Positions(kLayouts[3])};
  // Stops the build when a layout is added to the table without its selection.
  static_assert(std::size(kLayouts) == std::size(kSelections));
  for (size_t i = 0; i < std::size(kLayouts); ++i) {
    if (kLayouts[i].eventId == eventId) return &kSelections[i];
  }
  return &kNone;
}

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
  // This one test covers all the reads below, since clientAddress is the highest position in each
  // layout: 4624 needs 20 strings and reads no further than position 18.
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
  event->attempts = record.repeat;
  return true;
}

}  // namespace warden
