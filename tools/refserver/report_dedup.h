// Drops the reports an agent sends again after a reporting connection failed: the agent
// keeps what it sent on a connection that then broke and sends it again, byte for byte,
// after its next authentication, so that no block report is lost. A report whose agent,
// type and body equal one received from the same agent on an earlier connection within the
// last two minutes is such a resend. The same report twice on one connection is two events
// (a user can fail to log on twice), and heartbeats are never taken for resends.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace refserver {

constexpr int64_t kResendWindowMs = 120000;

class ReportDedup {
 public:
  // True when the report is a resend (and must be dropped). Thread-safe; nowMs must not go
  // backwards by much between calls of one agent.
  bool IsResend(const std::string& agentId, uint64_t connection, uint32_t type,
                std::string_view body, int64_t nowMs);
  uint64_t dropped() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };
  struct Seen {
    int64_t ms;
    uint64_t connection;
    Digest digest;
  };
  struct AgentSeen {
    std::deque<Seen> order;  // by arrival, for expiry
    // How often each digest occurs in `order`, by connection.
    std::unordered_map<Digest, std::map<uint64_t, uint32_t>, DigestHash> counts;
  };

  mutable std::mutex mu_;
  std::map<std::string, AgentSeen> agents_;  // GUARDED_BY(mu_)
  uint64_t dropped_ = 0;                     // GUARDED_BY(mu_)
};

}  // namespace refserver
