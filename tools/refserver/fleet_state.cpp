/*
 * Maps the fleet's records onto the hashes, sets, streams and expiring keys of a StateBackend and
 * back. Values are stored as text: each save or set method has a reader that parses the same field
 * names, and a missing field reads as empty or 0. Agents and policies are found through a set of
 * their ids, reports through streams that share one sequence counter. Apart from the process name
 * and the cached fleet-blocking switch, which settingsMu_ guards, the data lives in the backend,
 * so other processes see a change on their next read.
 */
#include "tools/refserver/fleet_state.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "tools/refserver/admin_token.h"

namespace refserver {
namespace {

// Changing any of these names or the key formats below cuts the server off from the state already
// stored.
const char kAgents[] = "corvane:agents";
// One counter numbers the reports of all streams, which lets ReportsSince merge them by seq.
const char kReportSeq[] = "corvane:reports:seq";
const char kFleetBlocks[] = "corvane:fleet-blocks";
const char kPolicies[] = "corvane:policies";
const char kSettings[] = "corvane:settings";
// Report types with a stream of their own: heartbeat, warden event, blocked list, logon.
const uint32_t kStreamTypes[] = {1, 4, 7, 8};

// Milliseconds of the monotonic clock, not the time of day. Only differences between readings mean
// something, so the value suits the age of the settings cache and must not be stored or compared
// with the "ms" fields.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One hash per agent holds both the enrolled record and the running status. The setters write just
// their own fields and rely on HashSet leaving the others in place.
std::string AgentKey(const std::string& id) { return "corvane:agent:" + id; }
std::string BlocksKey(const std::string& id) { return "corvane:blocks:" + id; }
std::string PolicyKey(const std::string& id) { return "corvane:policy:" + id; }

// Missing or non-numeric text gives 0. The full 64-bit range is read, so kPermanentMinutes
// survives being stored as decimal text.
uint64_t ToU64(const FieldMap& f, const char* name) {
  auto it = f.find(name);
  return it == f.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}
int64_t ToI64(const FieldMap& f, const char* name) {
  auto it = f.find(name);
  return it == f.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}
std::string Text(const FieldMap& f, const char* name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : it->second;
}

// Nothing is escaped, so an item that contains a comma comes back from Split as two.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}
// Empty items in the middle are kept, one at the end is dropped: "a,,b" gives three parts, "a,"
// gives one and an empty text none. The part counts checked in ToBlocks and FleetBlocks depend on
// this.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// An agent without a stored hash gives empty texts and zero times, which Connected takes as not
// connected.
AgentStatus ToStatus(const FieldMap& f) {
  AgentStatus s;
  s.cmdOwner = Text(f, "cmd_owner");
  s.cmdChangedMs = ToI64(f, "cmd_changed_ms");
  s.heartbeat = Text(f, "heartbeat");
  s.heartbeatMs = ToI64(f, "heartbeat_ms");
  s.blockedList = Text(f, "blocked");
  s.blockedListMs = ToI64(f, "blocked_ms");
  s.policyId = Text(f, "pushed_policy");
  s.allowlist = Text(f, "allowlist");
  return s;
}

// The seq comes from the stream entry itself; the other members come from the fields AddReport
// wrote.
StoredReport ToReport(const StreamEntry& e) {
  StoredReport r;
  r.seq = e.seq;
  r.timeMs = ToI64(e.fields, "ms");
  r.agentId = Text(e.fields, "agent");
  r.type = static_cast<uint32_t>(ToU64(e.fields, "type"));
  r.body = Text(e.fields, "body");
  return r;
}

// A block's fields as one value: "begin,minutes,count,origin".
std::string BlockValue(const BlockInfo& b) {
  return std::to_string(b.begin) + "," + std::to_string(b.minutes) + "," + std::to_string(b.count) +
         "," + b.origin;
}

// Reads back what BlockValue wrote: "1700000000,60,5,local" is a 60-minute block after 5 failed
// logons. The address is the hash field's name and the agent comes from the caller, since neither
// is in the value.
std::vector<BlockInfo> ToBlocks(const std::string& agentId, const FieldMap& fields) {
  std::vector<BlockInfo> out;
  for (const auto& [address, value] : fields) {
    std::vector<std::string> parts = Split(value);
    // A value with an empty origin ends in a comma, splits into three parts and is passed over
    // here.
    if (parts.size() != 4) continue;
    BlockInfo b;
    b.agentId = agentId;
    b.address = address;
    b.begin = std::strtoull(parts[0].c_str(), nullptr, 10);
    b.minutes = std::strtoull(parts[1].c_str(), nullptr, 10);
    b.count = std::strtoull(parts[2].c_str(), nullptr, 10);
    b.origin = parts[3];
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

// Type 4 gives "corvane:reports:4"; type 5 has no stream of its own and goes to the shared one, as
// does 0.
std::string ReportStreamKey(uint32_t type) {
  for (uint32_t t : kStreamTypes) {
    if (t == type) return "corvane:reports:" + std::to_string(type);
  }
  return "corvane:reports:other";
}

FleetState::FleetState(std::unique_ptr<StateBackend> backend, size_t reportMaxLen)
    : backend_(std::move(backend)), reportMaxLen_(reportMaxLen) {
  if (!RandomHex(8, &processId_)) {
    // Without a random source the name still has to differ from a peer's.
    processId_ = std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  }
}

void FleetState::SaveAgent(const AgentRecord& a) {
  FieldMap f = {{"variant", std::string(1, a.facts.variant)},
                {"userid", std::to_string(a.facts.userId)},
                {"computer", a.facts.computerName},
                {"addresses", Join(a.facts.addresses)},
                {"tenant", a.facts.tenantId},
                {"instance", a.facts.instanceId},
                {"starttime", std::to_string(a.facts.startTime)},
                {"peer", a.facts.peer},
                {"auths", std::to_string(a.auths)},
                {"last_auth_ms", std::to_string(a.lastAuthMs)},
                {"key", KeyToHex(a.key)}};
  backend_->HashSet(AgentKey(a.agentId), f);
  // The id joins the set after the hash is written, so that a process listing the agents in
  // between does not meet an id without its record.
  backend_->SetAdd(kAgents, a.agentId);
}

// The channel key decides whether a record counts: if its text does not decode, the agent is not
// loaded and *out stays as it was. This also covers a hash that holds status fields only.
bool FleetState::LoadAgent(const std::string& agentId, AgentRecord* out) {
  FieldMap f = backend_->HashGetAll(AgentKey(agentId));
  AgentRecord a;
  if (!KeyFromHex(Text(f, "key"), &a.key)) return false;
  a.agentId = agentId;
  std::string variant = Text(f, "variant");
  // A stored variant that is not exactly one character reads as '?'.
  a.facts.variant = variant.size() == 1 ? variant[0] : '?';
  a.facts.userId = ToU64(f, "userid");
  a.facts.computerName = Text(f, "computer");
  a.facts.addresses = Split(Text(f, "addresses"));
  a.facts.tenantId = Text(f, "tenant");
  a.facts.instanceId = Text(f, "instance");
  a.facts.startTime = ToU64(f, "starttime");
  a.facts.peer = Text(f, "peer");
  a.auths = static_cast<uint32_t>(ToU64(f, "auths"));
  a.lastAuthMs = ToI64(f, "last_auth_ms");
  *out = std::move(a);
  return true;
}

std::vector<AgentRecord> FleetState::LoadAgents() {
  std::vector<AgentRecord> out;
  for (const std::string& id : backend_->SetMembers(kAgents)) {
    AgentRecord a;
    if (LoadAgent(id, &a)) out.push_back(std::move(a));
  }
  return out;
}

// Each call renews the lease. Once the calls stop, the name expires and Connected reports this
// process's agents as gone, although their cmd_owner still names it.
void FleetState::Announce() {
  backend_->SetExpiring("corvane:process:" + processId_, "1", kProcessLeaseMs);
}

void FleetState::Leave() { backend_->Delete("corvane:process:" + processId_); }

// The lease is looked up only for another process's agents in a shared state. In an unshared one
// any owner that is set counts, since no peer could hold the channel.
bool FleetState::Connected(const AgentStatus& status) {
  if (status.cmdOwner.empty()) return false;
  if (status.cmdOwner == processId_ || !backend_->shared()) return true;
  return backend_->Exists("corvane:process:" + status.cmdOwner);
}

// An empty owner records that the channel went down; the change time is written either way.
void FleetState::SetCmdOwner(const std::string& agentId, const std::string& owner, int64_t nowMs) {
  backend_->HashSet(AgentKey(agentId),
                    {{"cmd_owner", owner}, {"cmd_changed_ms", std::to_string(nowMs)}});
}

void FleetState::SetHeartbeat(const std::string& agentId, const std::string& body, int64_t nowMs) {
  backend_->HashSet(AgentKey(agentId),
                    {{"heartbeat", body}, {"heartbeat_ms", std::to_string(nowMs)}});
}

void FleetState::SetBlockedList(const std::string& agentId, const std::string& iplist,
                                int64_t nowMs) {
  backend_->HashSet(AgentKey(agentId),
                    {{"blocked", iplist}, {"blocked_ms", std::to_string(nowMs)}});
}

// FleetBlocker reads this allowlist through Status, so it has to be the one belonging to the
// policy pushed.
void FleetState::SetPushedPolicy(const std::string& agentId, const std::string& policyId,
                                 const std::string& allowlist) {
  backend_->HashSet(AgentKey(agentId), {{"pushed_policy", policyId}, {"allowlist", allowlist}});
}

AgentStatus FleetState::Status(const std::string& agentId) {
  return ToStatus(backend_->HashGetAll(AgentKey(agentId)));
}

// Needs HashGetAllMany to return one map per key in the order of the keys; callers match the
// results to agentIds by position.
std::vector<AgentStatus> FleetState::Statuses(const std::vector<std::string>& agentIds) {
  std::vector<std::string> keys;
  for (const std::string& id : agentIds) keys.push_back(AgentKey(id));
  std::vector<AgentStatus> out;
  for (const FieldMap& f : backend_->HashGetAllMany(keys)) out.push_back(ToStatus(f));
  return out;
}

// The limit applies to each stream, so a flood of one type with its own stream does not push out
// reports of the others.
uint64_t FleetState::AddReport(StoredReport* r) {
  r->seq = backend_->StreamAppend(ReportStreamKey(r->type), kReportSeq,
                                  {{"agent", r->agentId},
                                   {"type", std::to_string(r->type)},
                                   {"ms", std::to_string(r->timeMs)},
                                   {"body", r->body}},
                                  reportMaxLen_, "report");
  return r->seq;
}

std::vector<StoredReport> FleetState::ReportsSince(uint64_t since, uint32_t type, size_t limit) {
  std::vector<StoredReport> out;
  if (type != 0) {
    for (const StreamEntry& e : backend_->StreamAfter(ReportStreamKey(type), since, limit)) {
      StoredReport r = ToReport(e);
      // The shared stream mixes types, so its entries have to be filtered.
      if (r.type == type) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> keys;
  for (uint32_t t : kStreamTypes) keys.push_back(ReportStreamKey(t));
  // Type 0 is not in kStreamTypes, so this names the shared stream.
  keys.push_back(ReportStreamKey(0));
  for (const std::string& key : keys) {
    // Each stream may hold all of the first `limit` reports, so each is asked for that many before
    // sorting and cutting. With limit 2, streams holding 3, 9 and 5, 6 give 3, 5, 6, 9 and then 3,
    // 5.
    for (const StreamEntry& e : backend_->StreamAfter(key, since, limit)) {
      out.push_back(ToReport(e));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const StoredReport& a, const StoredReport& b) { return a.seq < b.seq; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<StoredReport> FleetState::LatestReports(uint32_t type, size_t count, uint64_t before) {
  std::vector<StoredReport> out;
  for (const StreamEntry& e : backend_->StreamLatest(ReportStreamKey(type), count, before)) {
    out.push_back(ToReport(e));
  }
  return out;
}

uint64_t FleetState::LastReportSeq() { return backend_->Counter(kReportSeq); }

// The address is the field name, so an agent has one block per address and a new one replaces the
// old, its origin included.
void FleetState::PutBlock(const BlockInfo& b) {
  backend_->HashSet(BlocksKey(b.agentId), {{b.address, BlockValue(b)}});
}

void FleetState::RemoveBlock(const std::string& agentId, const std::string& address) {
  backend_->HashDelete(BlocksKey(agentId), address);
}

std::vector<BlockInfo> FleetState::Blocks(const std::string& agentId) {
  return ToBlocks(agentId, backend_->HashGetAll(BlocksKey(agentId)));
}

std::vector<std::vector<BlockInfo>> FleetState::BlocksOf(const std::vector<std::string>& agentIds) {
  std::vector<std::string> keys;
  for (const std::string& id : agentIds) keys.push_back(BlocksKey(id));
  std::vector<FieldMap> all = backend_->HashGetAllMany(keys);
  std::vector<std::vector<BlockInfo>> out;
  // Indexing all[i] needs one map for each id, an empty one for an agent without blocks.
  for (size_t i = 0; i < agentIds.size(); ++i) out.push_back(ToBlocks(agentIds[i], all[i]));
  return out;
}

// One block per address: a later one replaces the time and the source agent. The value must split
// into exactly three parts, so a source agent that is empty or contains a comma makes FleetBlocks
// pass the entry over.
void FleetState::PutFleetBlock(const FleetBlock& b) {
  backend_->HashSet(kFleetBlocks,
                    {{b.address, std::to_string(b.begin) + "," + std::to_string(b.minutes) + "," +
                                     b.sourceAgent}});
}

void FleetState::RemoveFleetBlock(const std::string& address) {
  backend_->HashDelete(kFleetBlocks, address);
}

// Blocks that have run out are returned too; the caller checks the time left.
std::vector<FleetBlock> FleetState::FleetBlocks() {
  std::vector<FleetBlock> out;
  for (const auto& [address, value] : backend_->HashGetAll(kFleetBlocks)) {
    std::vector<std::string> parts = Split(value);
    if (parts.size() != 3) continue;
    FleetBlock b;
    b.address = address;
    b.begin = std::strtoull(parts[0].c_str(), nullptr, 10);
    b.minutes = std::strtoull(parts[1].c_str(), nullptr, 10);
    b.sourceAgent = parts[2];
    out.push_back(std::move(b));
  }
  return out;
}

void FleetState::SavePolicy(const StoredPolicy& p) {
  backend_->HashSet(PolicyKey(p.key), {{"id", p.id},
                                       {"key", p.key},
                                       {"xml", p.xml},
                                       {"sealed", p.sealed},
                                       {"md5", p.md5},
                                       {"sealed_md5", p.sealedMd5},
                                       {"redis", p.inRedis ? "1" : "0"},
                                       {"ms", std::to_string(p.timeMs)}});
  // The set is what LoadPolicies walks; a policy hash whose key is not in it would not be found.
  backend_->SetAdd(kPolicies, p.key);
}

std::vector<StoredPolicy> FleetState::LoadPolicies() {
  std::vector<StoredPolicy> out;
  for (const std::string& key : backend_->SetMembers(kPolicies)) {
    FieldMap f = backend_->HashGetAll(PolicyKey(key));
    // Passes over a key whose hash is gone or belongs to another key.
    if (Text(f, "key") != key) continue;
    StoredPolicy p;
    p.id = Text(f, "id");
    p.key = key;
    p.xml = Text(f, "xml");
    p.sealed = Text(f, "sealed");
    p.md5 = Text(f, "md5");
    p.sealedMd5 = Text(f, "sealed_md5");
    p.inRedis = Text(f, "redis") == "1";
    p.timeMs = ToI64(f, "ms");
    out.push_back(std::move(p));
  }
  // The set gives no useful order, so the policies are put oldest first; those with equal times
  // may come in any order.
  std::sort(out.begin(), out.end(),
            [](const StoredPolicy& a, const StoredPolicy& b) { return a.timeMs < b.timeMs; });
  return out;
}

bool FleetState::FleetBlocking() {
  const int64_t now = WallMs();
  {
    // The lock is released before the backend is read, so a slow read does not hold up other
    // threads; several of them may then read at once. If another thread stored a later reading
    // after `now` was taken, the second test makes this call read for itself.
    std::lock_guard<std::mutex> lock(settingsMu_);
    if (now - settingsReadMs_ < kSettingsCacheMs && now >= settingsReadMs_) return fleetBlocking_;
  }
  bool on = Text(backend_->HashGetAll(kSettings), "fleet_blocking") == "1";
  std::lock_guard<std::mutex> lock(settingsMu_);
  fleetBlocking_ = on;
  settingsReadMs_ = now;
  return on;
}

// The backend is written first, then the cache, so this process acts on the change at once.
// Nothing is published here: others notice when their cached value is a second old, or sooner if
// ForgetSettings is called there.
void FleetState::SetFleetBlocking(bool on) {
  backend_->HashSet(kSettings, {{"fleet_blocking", on ? "1" : "0"}});
  std::lock_guard<std::mutex> lock(settingsMu_);
  fleetBlocking_ = on;
  settingsReadMs_ = WallMs();
}

void FleetState::ForgetSettings() {
  std::lock_guard<std::mutex> lock(settingsMu_);
  // Far enough back that any reading counts as stale, while now minus this value still fits in 64
  // bits; INT64_MIN itself would overflow.
  settingsReadMs_ = INT64_MIN / 2;
}

}  // namespace refserver
