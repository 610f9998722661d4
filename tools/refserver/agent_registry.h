// The agents this server knows: what each said when it authenticated, its current channel
// key and the state of its channels. Keys never leave this class except to the channel code.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/refserver/aes_envelope.h"
#include "tools/refserver/change_notifier.h"

namespace refserver {

struct AgentFacts {
  char variant = '0';
  uint64_t userId = 0;
  std::string computerName;
  std::vector<std::string> addresses;
  std::string tenantId;
  std::string instanceId;
  uint64_t startTime = 0;
  std::string peer;
};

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
  explicit AgentRegistry(ChangeNotifier* notifier) : notifier_(notifier) {}

  // Adds an agent under a fresh identifier of 16 lower-case hexadecimal digits. False when
  // the system has no random source.
  bool Enrol(const AgentFacts& facts, const ChannelKey& key, std::string* agentId);
  // Gives a known agent its new facts and key; false when the id is unknown.
  bool Renew(const std::string& agentId, const AgentFacts& facts, const ChannelKey& key);
  // Adds or renews an agent under the id it named itself.
  void Adopt(const std::string& agentId, const AgentFacts& facts, const ChannelKey& key);
  bool Known(const std::string& agentId) const;

  // The agent whose 16-byte wire field reads `fieldText`, with its current channel key.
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
  void Store(const std::string& agentId, const AgentFacts& facts, const ChannelKey& key);

  ChangeNotifier* const notifier_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> agents_;  // GUARDED_BY(mu_)
};

}  // namespace refserver
