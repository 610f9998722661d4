#include "tools/refserver/agent_registry.h"

#include <openssl/rand.h>

#include <chrono>

#include "tools/refserver/channel_wire.h"

namespace refserver {

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool AgentRegistry::Enrol(const AgentFacts& facts, const ChannelKey& key, std::string* agentId) {
  static const char kDigits[] = "0123456789abcdef";
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    do {
      unsigned char raw[8];
      if (RAND_bytes(raw, sizeof(raw)) != 1) return false;
      id.clear();
      for (unsigned char b : raw) {
        id.push_back(kDigits[b >> 4]);
        id.push_back(kDigits[b & 15]);
      }
    } while (agents_.count(id) != 0);
    Store(id, facts, key);
  }
  notifier_->Notify();
  *agentId = id;
  return true;
}

bool AgentRegistry::Renew(const std::string& agentId, const AgentFacts& facts,
                          const ChannelKey& key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (agents_.count(agentId) == 0) return false;
    Store(agentId, facts, key);
  }
  notifier_->Notify();
  return true;
}

void AgentRegistry::Adopt(const std::string& agentId, const AgentFacts& facts,
                          const ChannelKey& key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Store(agentId, facts, key);
  }
  notifier_->Notify();
}

void AgentRegistry::Store(const std::string& agentId, const AgentFacts& facts,
                          const ChannelKey& key) {
  Entry& e = agents_[agentId];
  e.view.agentId = agentId;
  e.view.facts = facts;
  e.view.auths++;
  e.view.lastAuthMs = WallClockMs();
  e.key = key;
}

bool AgentRegistry::Known(const std::string& agentId) const {
  std::lock_guard<std::mutex> lock(mu_);
  return agents_.count(agentId) != 0;
}

bool AgentRegistry::FindByField(const std::string& fieldText, std::string* agentId,
                                ChannelKey* key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto exact = agents_.find(fieldText);
  if (exact != agents_.end()) {
    *agentId = exact->first;
    *key = exact->second.key;
    return true;
  }
  // Identifiers longer than the field travel cut to 16 bytes.
  for (const auto& [id, entry] : agents_) {
    if (id.size() > kAgentIdFieldBytes && AgentIdFromField(AgentIdField(id)) == fieldText) {
      *agentId = id;
      *key = entry.key;
      return true;
    }
  }
  return false;
}

void AgentRegistry::SetCmdConnected(const std::string& agentId, bool connected) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = agents_.find(agentId);
    if (it == agents_.end()) return;
    it->second.view.cmdConnected = connected;
  }
  notifier_->Notify();
}

void AgentRegistry::AddReportConnection(const std::string& agentId, int delta) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = agents_.find(agentId);
    if (it == agents_.end()) return;
    uint32_t& n = it->second.view.reportConnections;
    n = delta < 0 && n < static_cast<uint32_t>(-delta) ? 0 : n + delta;
  }
  notifier_->Notify();
}

std::vector<AgentView> AgentRegistry::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AgentView> out;
  for (const auto& [id, entry] : agents_) out.push_back(entry.view);
  return out;
}

bool AgentRegistry::Get(const std::string& agentId, AgentView* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = agents_.find(agentId);
  if (it == agents_.end()) return false;
  *out = it->second.view;
  return true;
}

}  // namespace refserver
