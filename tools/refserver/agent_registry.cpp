/*
 * Keeps the known agents in a map that caches the fleet state. Enrol, Renew and Adopt follow one
 * path: change the map under mu_, then, with the lock released, save the record, publish the
 * change and wake local waiters. Saving comes before publishing so that a process reacting to the
 * message finds the new record. Lookups try the map first and turn to a shared fleet state only on
 * a miss.
 */
#include "tools/refserver/agent_registry.h"

#include <chrono>

#include "tools/refserver/admin_token.h"
#include "tools/refserver/channel_wire.h"

namespace refserver {

// Wall time, which can be set back; use it for time stamps, not to measure durations.
int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool AgentRegistry::Enrol(const AgentFacts& facts, const ChannelKey& key, std::string* agentId) {
  std::string id;
  AgentRecord record;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Draws again if the map already has the id. The lock is held from this test through Store, so
    // no other thread can take the id in between.
    do {
      if (!RandomHex(8, &id)) return false;
    } while (agents_.count(id) != 0);
    record = Store(id, facts, key);
  }
  state_->SaveAgent(record);
  state_->Publish("agent " + id);
  notifier_->Notify();
  *agentId = id;
  return true;
}

// Known runs before the lock is taken because it locks mu_ itself, and std::mutex cannot be locked
// twice by one thread.
bool AgentRegistry::Renew(const std::string& agentId, const AgentFacts& facts,
                          const ChannelKey& key) {
  // Known also finds an agent another process sharing the state enrolled a moment ago.
  if (!Known(agentId)) return false;
  AgentRecord record;
  {
    std::lock_guard<std::mutex> lock(mu_);
    record = Store(agentId, facts, key);
  }
  state_->SaveAgent(record);
  state_->Publish("agent " + agentId);
  notifier_->Notify();
  return true;
}

void AgentRegistry::Adopt(const std::string& agentId, const AgentFacts& facts,
                          const ChannelKey& key) {
  AgentRecord record;
  {
    std::lock_guard<std::mutex> lock(mu_);
    record = Store(agentId, facts, key);
  }
  state_->SaveAgent(record);
  state_->Publish("agent " + agentId);
  notifier_->Notify();
}

AgentRecord AgentRegistry::Store(const std::string& agentId, const AgentFacts& facts,
                                 const ChannelKey& key) {
  // Creates the entry on first use. On a renewal the connection fields are left alone, so open
  // channels stay counted, while auths goes up by one.
  Entry& e = agents_[agentId];
  e.view.agentId = agentId;
  e.view.facts = facts;
  e.view.auths++;
  e.view.lastAuthMs = WallClockMs();
  e.key = key;
  AgentRecord record;
  record.agentId = agentId;
  record.facts = facts;
  record.key = key;
  record.auths = e.view.auths;
  record.lastAuthMs = e.view.lastAuthMs;
  return record;
}

// Const because lookups call it to fill the mutable map. It overwrites the stored facts but leaves
// the connection state, which belongs to this process.
void AgentRegistry::Put(const AgentRecord& record) const {
  Entry& e = agents_[record.agentId];
  e.view.agentId = record.agentId;
  e.view.facts = record.facts;
  e.view.auths = record.auths;
  e.view.lastAuthMs = record.lastAuthMs;
  e.key = record.key;
}

void AgentRegistry::LoadFromState() {
  std::vector<AgentRecord> records = state_->LoadAgents();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const AgentRecord& r : records) Put(r);
  }
  notifier_->Notify();
}

void AgentRegistry::ReloadFromState(const std::string& agentId) {
  AgentRecord record;
  // Read before locking, so a slow load does not hold up other callers. If there is no record, the
  // cached entry stays.
  if (!state_->LoadAgent(agentId, &record)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Put(record);
  }
  notifier_->Notify();
}

bool AgentRegistry::Known(const std::string& agentId) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (agents_.count(agentId) != 0) return true;
  }
  std::string id;
  ChannelKey key{};
  // FindByField also matches an id cut to the field's length; comparing the id found makes Known
  // answer for the exact one only.
  return state_->shared() && FindByField(agentId, &id, &key) && id == agentId;
}

bool AgentRegistry::FindByField(const std::string& fieldText, std::string* agentId,
                                ChannelKey* key) const {
  // A cached key is returned without asking the fleet state, so a renewal elsewhere shows only
  // after ReloadFromState.
  if (FindCached(fieldText, agentId, key)) return true;
  // Enrolled by another server process sharing the fleet state.
  AgentRecord record;
  if (!state_->shared() || !state_->LoadAgent(fieldText, &record)) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Put(record);
  }
  *agentId = record.agentId;
  *key = record.key;
  return true;
}

bool AgentRegistry::FindCached(const std::string& fieldText, std::string* agentId,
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
    // A 20-character id matches its first 16 characters. Ids that fit the field were already
    // covered by the exact search.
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
  // An empty owner marks the agent's command channel as closed. Unknown agents returned earlier,
  // so nothing is written for them.
  state_->SetCmdOwner(agentId, connected ? state_->processId() : std::string(), WallClockMs());
  state_->Publish("status " + agentId);
  notifier_->Notify();
}

void AgentRegistry::AddReportConnection(const std::string& agentId, int delta) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = agents_.find(agentId);
    if (it == agents_.end()) return;
    uint32_t& n = it->second.view.reportConnections;
    // Stops at 0 instead of wrapping: 1 with delta -2 gives 0. Otherwise unsigned arithmetic does
    // the subtraction: 2 with delta -1 gives 1.
    n = delta < 0 && n < static_cast<uint32_t>(-delta) ? 0 : n + delta;
  }
  notifier_->Notify();
}

std::vector<AgentView> AgentRegistry::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AgentView> out;
  // Copies the views under the lock, so the caller can use the list while entries change; the keys
  // are left out.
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
