// Fleet-wide blocking: an address one agent blocked on its own is blocked on every other
// agent too (command 5004 with the time that is left), also on agents whose command channel
// comes up while the block lasts. An agent whose pushed policy's allowlist covers the
// address is left out. Off unless the server's setting turns it on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/refserver/agent_registry.h"
#include "tools/refserver/console.h"
#include "tools/refserver/fleet_state.h"

namespace refserver {

// Minutes left of a block from `begin` (seconds) for `minutes` at `now`: -1 for a permanent
// block, 0 when it is over, otherwise rounded up and at most INT32_MAX (5004's duration).
int64_t RemainingMinutes(uint64_t begin, uint64_t minutes, uint64_t now);

// True when the allowlist (addresses and CIDR prefixes, IPv4 or IPv6, separated by commas,
// semicolons or white space) holds the address. Entries that do not parse are passed over.
bool AllowlistCovers(const std::string& allowlist, const std::string& address);

// The body of command 5004.
std::string FwRuleBody(const std::string& address, int64_t durationMinutes);

class FleetBlocker {
 public:
  // send: delivers 5004 with the body to the agent; returns its SendResult status.
  using SendFn = std::function<int(const std::string& agentId, const std::string& body)>;
  // starting: true for an agent whose channel is up but whose blocking does not run yet (it
  // would refuse the rule); OnConnected gives it the fleet blocks once it runs.
  using StartingFn = std::function<bool(const std::string& agentId)>;
  FleetBlocker(FleetState* state, AgentRegistry* registry, SendFn send, Console* console,
               std::function<uint64_t()> nowSeconds, StartingFn starting = nullptr);

  // agentId blocked address from begin for minutes on its own finding.
  void OnLocalBlock(const std::string& agentId, const std::string& address, uint64_t begin,
                    uint64_t minutes);
  // agentId's command channel came up and its blocking runs.
  void OnConnected(const std::string& agentId);

 private:
  // Sends the block to the agent unless it is the source or its allowlist covers it.
  void Offer(const std::string& agentId, const FleetBlock& block, uint64_t now);

  FleetState* const state_;
  AgentRegistry* const registry_;
  const SendFn send_;
  Console* const console_;
  const std::function<uint64_t()> now_;
  const StartingFn starting_;
};

}  // namespace refserver
