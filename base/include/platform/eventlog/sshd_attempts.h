// How many failed logon attempts each line of the SSH daemon's log stands for, so that every
// rejected try is counted once although the daemon may log it on two lines:
//   - "Invalid user U from A port P" (or "User U from A not allowed because ...") opens a
//     connection of a user the daemon does not know. It counts one attempt at once, so that a
//     probe that never sends a password is counted too; the first attempt line of that
//     connection ("Failed ... for invalid user", "PAM: Authentication failure for illegal
//     user") is then already counted.
//   - "PAM: Authentication failure for U from A" is logged for every keyboard-interactive try;
//     the daemon adds its own "Failed keyboard-interactive/pam" line for some of them only
//     (at the default log level, from the third try of a connection on). The PAM line counts;
//     the Failed line that follows it from the same address does not.
// In aggressive mode a connection that ends before any attempt was counted for it (a banner
// that is no SSH, no common algorithm, closed at the prompt, timed out) counts one attempt.
//
// The lines of one try carry the client address, most also its port: attempts are matched by
// address and port where both lines have them, by address otherwise. What is remembered is
// bounded (kMaxTracked addresses and connections, the oldest forgotten first), so a flood of
// addresses or ports costs no more memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/include/platform/eventlog/sshd_line_mapper.h"

namespace platform {

enum class SshdMode { kNormal, kAggressive };

// "normal" or "aggressive" (any case); false for other text.
bool ParseSshdMode(std::wstring_view text, SshdMode* mode);

class SshdAttemptCounter {
 public:
  static constexpr size_t kMaxTracked = 4096;
  // Pending PAM failures and refused users one address can hold.
  static constexpr uint32_t kMaxCredits = 1000;
  // Connections of unknown users one address can hold before its first attempt (the daemon
  // itself lets at most 100 connections wait for authentication by default).
  static constexpr size_t kMaxPendingConnections = 64;

  explicit SshdAttemptCounter(SshdMode mode = SshdMode::kNormal) : mode_(mode) {}

  // The failed attempts `line` stands for that no earlier line counted: 0 for a line that
  // counts none (kNone, kAccepted, a second line of a try, a connection line in normal mode).
  uint32_t Count(const SshdLogon& line);

  SshdMode mode() const { return mode_; }

 private:
  struct AddressState {
    uint32_t pamCredit = 0;     // PAM failures whose "Failed" line may still follow
    uint32_t unattributed = 0;  // PAM failures not yet tied to a connection (aggressive)
    uint32_t portlessInvalid = 0;         // refused users announced without a port
    std::vector<std::string> invalidPorts;  // connections of unknown users, none tried yet
  };
  struct ConnectionState {
    bool counted = false;  // an attempt or an error of this connection was counted
  };

  // A map that forgets its oldest entries beyond kMaxTracked.
  template <typename V>
  class Bounded {
   public:
    V* Find(const std::string& key) {
      auto it = map_.find(key);
      return it == map_.end() ? nullptr : &it->second;
    }
    V& Get(const std::string& key);

   private:
    std::unordered_map<std::string, V> map_;
    std::deque<std::string> order_;
  };

  uint32_t CountFailedAttempt(const SshdLogon& line);
  uint32_t CountPamFailure(const SshdLogon& line);
  uint32_t CountAnnouncedUser(const SshdLogon& line);
  uint32_t CountConnectionEnd(const SshdLogon& line);
  // Marks the connection of line as counted; true when it was not yet.
  bool MarkCounted(const SshdLogon& line);
  // Takes the invalid-user credit of line's connection (or, with an empty port, of the newest
  // connection of the address); false when there is none.
  static bool TakeInvalidCredit(AddressState* address, const std::string& port);

  const SshdMode mode_;
  Bounded<AddressState> addresses_;
  Bounded<ConnectionState> connections_;  // aggressive mode only
  std::string key_;                       // reused for connection keys
};

}  // namespace platform
