// What the server knows of its fleet, kept in a StateBackend so that a restarted server, or
// a second server process on the same redis-server, serves the same fleet: the enrolled
// agents with their channel keys, each agent's connection, last heartbeat, blocked-address
// list and pushed policy, the reports (one stream per report type), the blocks reported, the
// fleet-wide blocks, the pushed policies and the server's settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/refserver/aes_envelope.h"
#include "tools/refserver/state_backend.h"

namespace refserver {

// Reports kept per report type unless the server is told otherwise.
constexpr size_t kDefaultReportMaxLen = 100000;
constexpr uint64_t kPermanentMinutes = UINT64_MAX;
// How long a server process counts as alive after its last announcement.
constexpr int64_t kProcessLeaseMs = 15000;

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

// An enrolled agent as stored.
struct AgentRecord {
  std::string agentId;
  AgentFacts facts;
  ChannelKey key{};
  uint32_t auths = 0;
  int64_t lastAuthMs = 0;
};

// What changes while an agent runs.
struct AgentStatus {
  std::string cmdOwner;      // the server process holding its command channel; empty: none
  int64_t cmdChangedMs = 0;  // when the channel came or went
  int64_t heartbeatMs = 0;
  std::string heartbeat;  // the last heartbeat's body
  int64_t blockedListMs = 0;
  std::string blockedList;  // the whole blocked-address list, as the "iplist" text
  std::string policyId;     // the last policy pushed to it
  std::string allowlist;    // that policy's allowlist setting
};

// A block an agent reported (EventBlocked) and has not reported lifted.
struct BlockInfo {
  std::string agentId;
  std::string address;
  uint64_t begin = 0;    // seconds since 1970
  uint64_t minutes = 0;  // kPermanentMinutes: permanent
  uint64_t count = 0;    // failed logons that led to it
  std::string origin;    // "local" (its own finding) or "fleet" (sent by this server)
};

// An address the server blocks on every agent because one agent blocked it.
struct FleetBlock {
  std::string address;
  std::string sourceAgent;
  uint64_t begin = 0;
  uint64_t minutes = 0;  // kPermanentMinutes: permanent
};

struct StoredReport {
  uint64_t seq = 0;
  int64_t timeMs = 0;
  std::string agentId;
  uint32_t type = 0;
  std::string body;
};

struct StoredPolicy {
  std::string id, key, xml, sealed, md5, sealedMd5;
  bool inRedis = false;
  int64_t timeMs = 0;
};

class FleetState {
 public:
  // backend: shared with nobody else in this process; reportMaxLen: per report type.
  FleetState(std::unique_ptr<StateBackend> backend, size_t reportMaxLen = kDefaultReportMaxLen);

  // This process's name among those sharing the state (16 hexadecimal digits).
  const std::string& processId() const { return processId_; }
  bool shared() const { return backend_->shared(); }
  StateBackend& backend() { return *backend_; }

  void SaveAgent(const AgentRecord& agent);
  std::vector<AgentRecord> LoadAgents();
  bool LoadAgent(const std::string& agentId, AgentRecord* out);

  // This process is alive: its name stays in the state for kProcessLeaseMs. Called every few
  // seconds; Leave takes the name out at once.
  void Announce();
  void Leave();
  // An agent's command channel is up: its owner is set and that process is alive (a process
  // that ended without a goodbye does not leave its agents "connected").
  bool Connected(const AgentStatus& status);

  void SetCmdOwner(const std::string& agentId, const std::string& owner, int64_t nowMs);
  void SetHeartbeat(const std::string& agentId, const std::string& body, int64_t nowMs);
  void SetBlockedList(const std::string& agentId, const std::string& iplist, int64_t nowMs);
  void SetPushedPolicy(const std::string& agentId, const std::string& policyId,
                       const std::string& allowlist);
  AgentStatus Status(const std::string& agentId);
  // The statuses of several agents at once, in the order given.
  std::vector<AgentStatus> Statuses(const std::vector<std::string>& agentIds);

  // Sets the report's seq; 0 when it could not be stored.
  uint64_t AddReport(StoredReport* report);
  // Reports after `since` in sequence order (type 0: every type), at most `limit`.
  std::vector<StoredReport> ReportsSince(uint64_t since, uint32_t type, size_t limit);
  // The newest `count` reports of one type below seq `before` (0: the newest), oldest first.
  std::vector<StoredReport> LatestReports(uint32_t type, size_t count, uint64_t before = 0);
  uint64_t LastReportSeq();

  void PutBlock(const BlockInfo& block);
  void RemoveBlock(const std::string& agentId, const std::string& address);
  std::vector<BlockInfo> Blocks(const std::string& agentId);
  std::vector<std::vector<BlockInfo>> BlocksOf(const std::vector<std::string>& agentIds);

  void PutFleetBlock(const FleetBlock& block);
  void RemoveFleetBlock(const std::string& address);
  std::vector<FleetBlock> FleetBlocks();

  void SavePolicy(const StoredPolicy& policy);
  std::vector<StoredPolicy> LoadPolicies();

  // Read at most once a second (another process may switch it); a "settings" event makes
  // the next call read it again.
  bool FleetBlocking();
  void SetFleetBlocking(bool on);
  void ForgetSettings();

  // Every event any process sharing the state published, this one's included.
  void OnEvent(StateBackend::EventHandler handler) { backend_->Subscribe(std::move(handler)); }
  void Publish(const std::string& message) { backend_->Publish(message); }

 private:
  const std::unique_ptr<StateBackend> backend_;
  const size_t reportMaxLen_;
  std::string processId_;
  static constexpr int64_t kSettingsCacheMs = 1000;
  std::mutex settingsMu_;
  bool fleetBlocking_ = false;              // GUARDED_BY(settingsMu_)
  int64_t settingsReadMs_ = INT64_MIN / 2;  // GUARDED_BY(settingsMu_)
};

// The stream a report type is kept in: its own for the types agents send, one for the rest.
std::string ReportStreamKey(uint32_t type);

}  // namespace refserver
