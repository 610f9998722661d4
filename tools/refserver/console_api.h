// The JSON behind the web console's pages (routes under /api/console/): the agents with
// their health, the attack timeline, the blocked addresses with where and why each is
// blocked, block and unblock, the warden policy form and its push, and the fleet-wide
// blocking switch. Everything is read from the fleet state, so every server process sharing
// it shows the same fleet.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/refserver/agent_registry.h"
#include "tools/refserver/command_service.h"
#include "tools/refserver/console.h"
#include "tools/refserver/fleet_state.h"
#include "tools/refserver/http_message.h"
#include "tools/refserver/policy_store.h"

namespace refserver {

// The warden settings the policy form offers: name, kind ("bool", "int" or "text"), default
// and range, as the module reads them.
struct PolicyField {
  const char* name;
  const char* kind;
  const char* label;
  int64_t defaultValue;  // bool: 0 or 1
  int64_t min;
  int64_t max;
};
const std::vector<PolicyField>& WardenPolicyFields();

// "firewall down" for error bit 0, "error bit N" for the others; empty for 0.
std::vector<std::string> ErrorWords(uint64_t errorBits);
// "agent", "cd" (login-failure blocking), "it" (logon reports), "bit N".
std::vector<std::string> FeatureWords(uint64_t featureBits);

class ConsoleApi {
 public:
  struct Parts {
    AgentRegistry* registry = nullptr;
    FleetState* state = nullptr;
    CommandService* commands = nullptr;
    PolicyStore* policies = nullptr;
    Console* console = nullptr;
    std::function<uint64_t()> nowSeconds;
  };
  explicit ConsoleApi(Parts parts) : p_(std::move(parts)) {}

  // Routes /api/console/...; thread-safe. The caller has checked who asks.
  HttpResponse Serve(const HttpRequest& request);

  // One server-sent "attack" event per warden event report after `*seq`; moves *seq on.
  std::string EventsAfter(uint64_t* seq);
  uint64_t LastReportSeq() { return p_.state->LastReportSeq(); }

  // Sends 5004 to one agent and notes the block (or its end) for the Blocked page. Returns
  // the command's status (200 sent, 202 relayed, else the failure).
  int SendFwRule(const std::string& agentId, const std::string& address, int64_t minutes,
                 std::string* error);

 private:
  HttpResponse Agents();
  HttpResponse Attacks(const HttpRequest& request);
  HttpResponse Blocked(const HttpRequest& request);
  HttpResponse Block(const HttpRequest& request);
  HttpResponse Unblock(const HttpRequest& request);
  HttpResponse GetPolicy();
  HttpResponse PushPolicy(const HttpRequest& request);
  HttpResponse Settings(const HttpRequest& request);

  // Every known agent with its status, read at once.
  std::vector<std::pair<AgentView, AgentStatus>> Fleet();
  Json::Value AttackJson(const StoredReport& report, const Json::Value& decoded);
  std::vector<std::string> Targets(const Json::Value& root);

  const Parts p_;
};

}  // namespace refserver
