// Counting the attempts of the SSH daemon's log lines (see sshd_attempts.h).
#include "base/include/platform/eventlog/sshd_attempts.h"

#include <algorithm>
#include <cwctype>

namespace platform {
namespace {

// Testing a >= cap first keeps cap - a from wrapping, and comparing b with that gap means a + b
// can't overflow. With a cap of 1000, 999 and 5 give 1000, because 5 >= 1.
uint32_t AddCapped(uint32_t a, uint32_t b, uint32_t cap) {
  return a >= cap || b >= cap - a ? cap : a + b;
}

}  // namespace

// On false, *mode keeps the caller's value, which is how MakeConfigured falls back to its default.
// Spaces are not trimmed.
bool ParseSshdMode(std::wstring_view text, SshdMode* mode) {
  std::wstring lower(text);
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  if (lower == L"normal") {
    *mode = SshdMode::kNormal;
  } else if (lower == L"aggressive") {
    *mode = SshdMode::kAggressive;
  } else {
    return false;
  }
  return true;
}

// Eviction follows insertion order: a hit does not move a key back in order_. The reference stays
// good until a later Get on the same map evicts its entry.
template <typename V>
V& SshdAttemptCounter::Bounded<V>::Get(const std::string& key) {
  auto it = map_.find(key);
  if (it != map_.end()) return it->second;
  while (map_.size() >= kMaxTracked && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  return map_[key];
}

uint32_t SshdAttemptCounter::Count(const SshdLogon& line) {
  switch (line.kind) {
    case SshdLineKind::kFailedAttempt:
      return CountFailedAttempt(line);
    case SshdLineKind::kPamFailure:
      return CountPamFailure(line);
    case SshdLineKind::kInvalidUser:
    case SshdLineKind::kUserRefused:
      return CountAnnouncedUser(line);
    case SshdLineKind::kConnectionError:
      // The mode is tested first, so normal mode never fills connections_.
      return mode_ == SshdMode::kAggressive && MarkCounted(line) ? line.attempts : 0;
    case SshdLineKind::kConnectionClosed:
      return CountConnectionEnd(line);
    case SshdLineKind::kNone:
    case SshdLineKind::kAccepted:
      break;
  }
  return 0;
}

bool SshdAttemptCounter::TakeInvalidCredit(AddressState* address, const std::string& port) {
  std::vector<std::string>& ports = address->invalidPorts;
  if (port.empty()) {
    if (!ports.empty()) {
      ports.pop_back();
      return true;
    }
  } else {
    auto it = std::find(ports.begin(), ports.end(), port);
    if (it != ports.end()) {
      ports.erase(it);
      return true;
    }
  }
  // A port that matches no listed connection may still belong to a user announced without one.
  if (address->portlessInvalid == 0) return false;
  --address->portlessInvalid;
  return true;
}

uint32_t SshdAttemptCounter::CountFailedAttempt(const SshdLogon& line) {
  uint32_t attempts = line.attempts;
  const bool keyboard = line.method != "password";
  // The common case, a wrong password for a known user, is one attempt with nothing to match.
  if (keyboard || line.invalidUser) {
    if (AddressState* address = addresses_.Find(line.workstation)) {
      if (keyboard) {
        const uint32_t paired = std::min(attempts, address->pamCredit);
        address->pamCredit -= paired;
        // CountConnectionEnd may have zeroed unattributed while pamCredit remained, so the
        // subtraction is limited to what is left.
        address->unattributed -= std::min(paired, address->unattributed);
        attempts -= paired;
      }
      // When PAM credit covered the whole line, the invalid-user credit stays for another
      // connection, and attempts can't drop below zero.
      if (line.invalidUser && attempts > 0 && TakeInvalidCredit(address, line.port)) --attempts;
    }
  }
  // Marked even when attempts is 0, so the end of this connection adds nothing.
  if (mode_ == SshdMode::kAggressive) MarkCounted(line);
  return attempts;
}

uint32_t SshdAttemptCounter::CountPamFailure(const SshdLogon& line) {
  AddressState& address = addresses_.Get(line.workstation);
  uint32_t attempts = line.attempts;
  if (line.invalidUser && TakeInvalidCredit(&address, "")) --attempts;
  // The credit is the full line.attempts, not the reduced count, since a Failed line repeats the
  // whole try. An announced user (1), its PAM failure (0) and its Failed keyboard line (0) add up
  // to one attempt.
  address.pamCredit = AddCapped(address.pamCredit, line.attempts, kMaxCredits);
  if (mode_ == SshdMode::kAggressive) {
    address.unattributed = AddCapped(address.unattributed, line.attempts, kMaxCredits);
  }
  return attempts;
}

uint32_t SshdAttemptCounter::CountAnnouncedUser(const SshdLogon& line) {
  AddressState& address = addresses_.Get(line.workstation);
  if (line.port.empty()) {
    address.portlessInvalid = AddCapped(address.portlessInvalid, 1, kMaxCredits);
  } else if (std::find(address.invalidPorts.begin(), address.invalidPorts.end(), line.port) ==
             address.invalidPorts.end()) {
    // The oldest port gives way; the first attempt on that connection may then be counted again.
    if (address.invalidPorts.size() >= kMaxPendingConnections) {
      address.invalidPorts.erase(address.invalidPorts.begin());
    }
    address.invalidPorts.push_back(line.port);
  }
  if (mode_ == SshdMode::kAggressive) MarkCounted(line);
  return line.attempts;
}

uint32_t SshdAttemptCounter::CountConnectionEnd(const SshdLogon& line) {
  if (mode_ != SshdMode::kAggressive) return 0;
  if (!MarkCounted(line)) return 0;  // its attempts were counted already
  // PAM lines name no port: the failures they counted belong to a connection of the address
  // that ends now.
  if (AddressState* address = addresses_.Find(line.workstation)) {
    if (address->unattributed > 0) {
      // One ending connection absorbs all the address's pending failures: after three PAM failures
      // the first uncounted end gives 0, the next 1.
      address->unattributed = 0;
      return 0;
    }
  }
  return 1;
}

bool SshdAttemptCounter::MarkCounted(const SshdLogon& line) {
  // Without a port, connections can't be told apart, so each such line passes as new.
  if (line.port.empty()) return true;
  key_.assign(line.workstation);
  key_ += ' ';
  key_ += line.port;
  ConnectionState& connection = connections_.Get(key_);
  const bool first = !connection.counted;
  connection.counted = true;
  return first;
}

}  // namespace platform
