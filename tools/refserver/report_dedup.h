// Drops the reports an agent sends again after a reporting connection failed: the agent
// keeps what it sent on a connection that then broke and sends it again, byte for byte,
// after its next authentication, so that no block report is lost. A report whose agent,
// type and body equal one received from the same agent on an earlier connection within the
// last two minutes is such a resend. The same report twice on one connection is two events
// (a user can fail to log on twice). Heartbeats and blocked-address lists are the agent's
// state, not events: they are never taken for resends (the module sends the same list again
// whenever it starts, within seconds of the last one when the host restarts). What was
// seen lives in the fleet state, so a resend to a restarted server, or to another server
// process sharing the state, is caught as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/refserver/state_backend.h"

namespace refserver {

constexpr int64_t kResendWindowMs = 120000;

class ReportDedup {
 public:
  explicit ReportDedup(StateBackend* state) : state_(state) {}

  // True when the report is a resend (and must be dropped). connection names the reporting
  // connection uniquely among every process sharing the state. Thread-safe.
  bool IsResend(const std::string& agentId, const std::string& connection, uint32_t type,
                std::string_view body, int64_t nowMs);
  uint64_t dropped() const { return dropped_.load(); }

 private:
  StateBackend* const state_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace refserver
