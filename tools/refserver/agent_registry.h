// The agents this server knows: what each said when it authenticated, its current channel
// key and the state of its channels. Keys never leave this class except to the channel code
// and the fleet state, which every enrolment and renewal is written to and which fills this
// registry at start-up and when another server process sharing it renews an agent.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/refserver/aes_envelope.h"
#include "tools/refserver/change_notifier.h"
#include "tools/refserver/fleet_state.h"

namespace refserver {

struct AgentView {
  std::string agentId;
  AgentFacts facts;
  uint32_t auths = 0;
  int64_t lastAuthMs = 0;
  bool cmdConnected = false;
  uint32_t reportConnections = 0;
};

int64_t WallClockMs();

class AgentRegistry {
 public:
  AgentRegistry(ChangeNotifier* notifier, FleetState* state) : notifier_(notifier), state_(state) {}

  // Takes every agent the fleet state holds. Called once before the listeners start.
  void LoadFromState();
  // Takes the agent's stored record again (another process renewed it).
  void ReloadFromState(const std::string& agentId);

  // Adds an agent under a fresh identifier of 16 lower-case hexadecimal digits. False when
  // the system has no random source.
  bool Enrol(const AgentFacts& facts, const ChannelKey& key, std::string* agentId);
  // Gives a known agent its new facts and key; false when the id is unknown.
  bool Renew(const std::string& agentId, const AgentFacts& facts, const ChannelKey& key);
  // Adds or renews an agent under the id it named itself.
  void Adopt(const std::string& agentId, const AgentFacts& facts, const ChannelKey& key);
  bool Known(const std::string& agentId) const;

  // The agent whose 16-byte wire field reads `fieldText`, with its current channel key.
  // An agent enrolled by another process sharing the fleet state is looked up there.
  bool FindByField(const std::string& fieldText, std::string* agentId, ChannelKey* key) const;

  void SetCmdConnected(const std::string& agentId, bool connected);
  void AddReportConnection(const std::string& agentId, int delta);

  std::vector<AgentView> List() const;
  bool Get(const std::string& agentId, AgentView* out) const;

 private:
  struct Entry {
    AgentView view;
    ChannelKey key{};
  };
  // REQUIRES: mu_ held. Returns the record to write to the fleet state.
  AgentRecord Store(const std::string& agentId, const AgentFacts& facts, const ChannelKey& key);
  // REQUIRES: mu_ held.
  void Put(const AgentRecord& record) const;
  bool FindCached(const std::string& fieldText, std::string* agentId, ChannelKey* key) const;

  ChangeNotifier* const notifier_;
  FleetState* const state_;
  mutable std::mutex mu_;
  // GUARDED_BY(mu_). A cache of the fleet state's agents, filled on lookups too.
  mutable std::map<std::string, Entry> agents_;
};

}  // namespace refserver
