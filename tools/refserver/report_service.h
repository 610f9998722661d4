// The reporting server: keeps every frame an agent sends (type, body, arrival order) and
// prints it. It never sends anything: the agent takes any data from us as a broken channel.
// Besides the report itself it keeps what the console shows of each agent: the last
// heartbeat, the whole blocked-address list (assembled from its parts) and the blocks the
// agent reported, and it hands each block the agent found itself to fleet-wide blocking.
// Reports sent again after a lost connection are dropped (see report_dedup.h).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "tools/refserver/agent_registry.h"
#include "tools/refserver/blocked_list_parts.h"
#include "tools/refserver/console.h"
#include "tools/refserver/fleet_state.h"
#include "tools/refserver/journal.h"
#include "tools/refserver/report_dedup.h"
#include "tools/refserver/tcp_server.h"

namespace refserver {

class ReportService {
 public:
  // onLocalBlock(agent, address, begin, minutes): an EventBlocked report; onFirstHeartbeat:
  // the first heartbeat after the agent's command channel came up that shows its blocking
  // running (see ExpectHeartbeat).
  struct Hooks {
    std::function<void(const std::string&, const std::string&, uint64_t, uint64_t)> onLocalBlock;
    std::function<void(const std::string&)> onFirstHeartbeat;
  };

  ReportService(AgentRegistry* registry, Journal* journal, FleetState* state, Console* console)
      : registry_(registry),
        journal_(journal),
        state_(state),
        console_(console),
        dedup_(&state->backend()) {}

  // Set before the listeners start.
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // The agent's next heartbeat that shows the blocking feature on calls onFirstHeartbeat: by
  // then its module runs with a policy (a new agent gets its first one only after connecting).
  void ExpectHeartbeat(const std::string& agentId);
  // Whether ExpectHeartbeat's heartbeat of the agent is still to come.
  bool AwaitingHeartbeat(const std::string& agentId) const;

  // The TcpServer handler: frames until the connection ends; all of one agent.
  void Handle(const std::shared_ptr<Connection>& conn);

  // Takes one report of the agent that came on the given connection (its name among all the
  // processes sharing the state). Public for the load benchmark and tests.
  void Accept(const std::string& agentId, const std::string& connection, uint32_t type,
              const std::string& body, const std::string& where);

  uint64_t resendsDropped() const { return dedup_.dropped(); }

 private:
  void KeepWardenEvent(const std::string& agentId, const std::string& body);

  AgentRegistry* const registry_;
  Journal* const journal_;
  FleetState* const state_;
  Console* const console_;
  Hooks hooks_;
  ReportDedup dedup_;
  BlockedListAssembler lists_;
  std::atomic<uint64_t> connections_{0};
  mutable std::mutex mu_;
  std::set<std::string> expectHeartbeat_;  // GUARDED_BY(mu_)
};

}  // namespace refserver
