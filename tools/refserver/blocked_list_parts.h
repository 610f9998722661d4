// An agent's blocked-address list (report type 7). A list too long for one frame comes as
// consecutive messages {"iplist": "<part>", "part": k, "parts": n}, k = 1..n; a message
// without "part" is the whole list. Part 1 starts a new list, part n completes it and only
// then replaces the agent's list; a part out of order or a new part 1 discards the list being
// assembled.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace refserver {

// At most this many parts, and this many bytes assembled, per list.
constexpr uint64_t kMaxBlockedListParts = 10000;
constexpr size_t kMaxBlockedListBytes = 64u << 20;

class BlockedListAssembler {
 public:
  enum class Outcome {
    kWhole,     // the message was a whole list: *list
    kComplete,  // its last part completed a list: *list
    kPart,      // a part kept for a list still incomplete
    kBroken,    // the message broke the rules: *why; a partial list was discarded
  };

  // One type-7 body of the agent. *why is also set (and the partial list dropped) when a
  // kWhole or new part 1 replaces a list that was still incomplete. Thread-safe.
  Outcome Feed(const std::string& agentId, const std::string& body, std::string* list,
               std::string* why);

 private:
  struct Partial {
    uint64_t next = 0;   // the part expected next
    uint64_t parts = 0;  // n
    std::string text;
  };
  std::mutex mu_;
  std::map<std::string, Partial> partial_;  // GUARDED_BY(mu_), by agent
};

}  // namespace refserver
