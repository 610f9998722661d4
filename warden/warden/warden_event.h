// The findings the login auditor hands to the module's event sink, and the sink itself.
#pragma once

#include <cstdint>
#include <string>

namespace warden {

enum LoginEventType : int32_t {
  EventAttack = 0,             // the address is attacking: block it from time for period minutes
  EventRefused = 1,            // the firewall dropped a connection from a known address
  EventLoginWhileBlocked = 2,  // a successful logon came from an attacking address
  EventUnblocked = 3,          // the address's block rule was removed
  EventBlocked = 4,            // a block rule was set for the address
  EventNoAddress = 5,          // a failed logon carried no usable client address
};

// Block time meaning "for ever".
constexpr uint64_t kPermanentBlock = 0xFFFFFFFFFFFFFFFFull;

struct LoginEvent {
  int32_t type = EventAttack;
  std::wstring workstation;
  std::wstring user;
  std::wstring domain;
  uint64_t time = 0;    // seconds since 1970-01-01 UTC
  uint64_t period = 0;  // block minutes, kPermanentBlock = permanent
  int32_t count = 0;    // failures that led to the finding
};

// Called with the client address and the finding, on the thread that found it (it may hold
// the auditor's lock).
typedef void (*LoginEventSink)(const std::wstring& address, const LoginEvent& event,
                               void* context);

}  // namespace warden
