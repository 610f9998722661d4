/*
 * Answers the web console's requests by joining the registry's agents with their fleet state, and
 * turns its actions into agent commands. Serve picks a handler by method and path; the reading
 * handlers build JSON from Fleet, stored reports and block lists, while the acting ones validate
 * the body, resolve the agents through Targets and send through CommandService. Fleet state is
 * updated only for agents whose command was sent or relayed, and a change is published after it is
 * written, so that a listener reading the state on that event finds it. Invalid input leaves a
 * handler through Throw with an HTTP status.
 */
#include "tools/refserver/console_api.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "tools/refserver/admin_json.h"
#include "tools/refserver/channel_wire.h"
#include "tools/refserver/fleet_blocking.h"
#include "tools/refserver/warden_wire.h"

namespace refserver {
namespace {

// Upper limit for the policy's whole numbers and for the block minutes a request may give.
constexpr int64_t kInt32Max = 2147483647;
// The attack timeline reads at most this many of the newest event reports.
constexpr size_t kTimelineScan = 10000;
constexpr size_t kTimelineDefault = 200;
// Reports fetched in one read; 20 full pages reach the scan limit of 10000.
constexpr size_t kTimelinePage = 500;
constexpr size_t kBlockedDefault = 1000;

// Addresses and prefixes travel to the agent as they were typed: IPv4, IPv6 and CIDR text
// only, so nothing else reaches the command body or the log.
bool IsAddressText(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  return text.find_first_not_of("0123456789abcdefABCDEF.:/") == std::string::npos;
}

Json::Value Strings(const std::vector<std::string>& items) {
  // Starting from an array value makes an empty list appear as [] instead of null.
  Json::Value v(Json::arrayValue);
  for (const std::string& s : items) v.append(Utf8(s));
  return v;
}

}  // namespace

const std::vector<PolicyField>& WardenPolicyFields() {
  // One table drives both the form in GetPolicy and the checks in PushPolicy, so a changed range
  // takes effect in both. For the "text" kind, max is a length in bytes, not a value.
  static const std::vector<PolicyField> fields = {
      {"enable_cd", "bool", "Block password guessing", 0, 0, 1},
      {"failed_count", "int", "Failed logons allowed in the window (0 means 5)", 5, 0, kInt32Max},
      {"check_periods", "int", "Counting window (seconds)", 30, 0, kInt32Max},
      {"first_block_periodm", "int", "First block time (minutes)", 720, 0, kInt32Max},
      {"check_intervals", "int", "Log check interval (seconds; 0 means 2)", 2, 0, kInt32Max},
      {"enable_it", "bool", "Report successful logons", 0, 0, 1},
      {"allowlist", "text", "Never block (addresses and prefixes)", 0, 0, 4096},
  };
  return fields;
}

std::vector<std::string> ErrorWords(uint64_t bits) {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    // The shift binds tighter than the &, so this tests bit i alone. The value 5 has bits 0 and 2
    // set and gives "firewall down" and "error bit 2".
    if ((bits >> i & 1) == 0) continue;
    out.push_back(i == 0 ? "firewall down" : "error bit " + std::to_string(i));
  }
  return out;
}

std::vector<std::string> FeatureWords(uint64_t bits) {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    if ((bits >> i & 1) == 0) continue;
    static const char* const kNames[] = {"agent", "cd", "it"};
    // Only bits 0 to 2 have names, and the index test must match the size of kNames. The value 10
    // has bits 1 and 3 set and gives "cd" and "bit 3".
    out.push_back(i < 3 ? kNames[i] : "bit " + std::to_string(i));
  }
  return out;
}

HttpResponse ConsoleApi::Serve(const HttpRequest& request) {
  using Handler = std::function<HttpResponse()>;
  // Built anew for each call because the handlers capture this request by reference; they run
  // before Serve returns, so the reference stays valid. A known path with the wrong method finds
  // no entry and gets the same 404 as an unknown path.
  const std::map<std::pair<std::string, std::string>, Handler> routes = {
      {{"GET", "/api/console/agents"}, [&] { return Agents(); }},
      {{"GET", "/api/console/attacks"}, [&] { return Attacks(request); }},
      {{"GET", "/api/console/blocked"}, [&] { return Blocked(request); }},
      {{"POST", "/api/console/block"}, [&] { return Block(request); }},
      {{"POST", "/api/console/unblock"}, [&] { return Unblock(request); }},
      {{"GET", "/api/console/policy"}, [&] { return GetPolicy(); }},
      {{"POST", "/api/console/policy"}, [&] { return PushPolicy(request); }},
      {{"POST", "/api/console/settings"}, [&] { return Settings(request); }},
  };
  auto it = routes.find({request.method, request.path});
  if (it == routes.end()) Throw(404, "no such route: " + request.path);
  return it->second();
}

std::vector<std::pair<AgentView, AgentStatus>> ConsoleApi::Fleet() {
  std::vector<AgentView> agents = p_.registry->List();
  std::vector<std::string> ids;
  for (const AgentView& a : agents) ids.push_back(a.agentId);
  // One call fetches all statuses. The loop below pairs them with the agents by index, so the
  // result must hold one status per id, in the order of ids.
  std::vector<AgentStatus> statuses = p_.state->Statuses(ids);
  std::vector<std::pair<AgentView, AgentStatus>> out;
  for (size_t i = 0; i < agents.size(); ++i) out.emplace_back(agents[i], statuses[i]);
  return out;
}

HttpResponse ConsoleApi::Agents() {
  Json::Value v(Json::objectValue);
  v["agents"] = Json::Value(Json::arrayValue);
  for (const auto& [a, s] : Fleet()) {
    Json::Value j;
    j["agentid"] = Utf8(a.agentId);
    j["computer"] = Utf8(a.facts.computerName);
    j["addresses"] = Strings(a.facts.addresses);
    j["userid"] = static_cast<Json::UInt64>(a.facts.userId);
    j["connected"] = p_.state->Connected(s);
    j["since_ms"] = static_cast<Json::Int64>(s.cmdChangedMs);
    j["last_auth_ms"] = static_cast<Json::Int64>(a.lastAuthMs);
    j["heartbeat_ms"] = static_cast<Json::Int64>(s.heartbeatMs);
    Json::Value hb;
    // An agent without a readable heartbeat still gets its row, only without the policy, version,
    // feature and error members. The page must therefore treat those as optional.
    if (!s.heartbeat.empty() && ParseJsonObject(s.heartbeat, &hb)) {
      // The heartbeat is the agent's own JSON, so each member's type is checked before it is read;
      // anything but a string shows as empty.
      j["policyid"] = Utf8(hb["policyid"].isString() ? hb["policyid"].asString() : "");
      j["policymd5"] = Utf8(hb["policymd5"].isString() ? hb["policymd5"].asString() : "");
      j["version"] = Utf8(hb["ver"].isString() ? hb["ver"].asString() : "");
      uint64_t features = DecimalMember(hb, "features");
      uint64_t err = DecimalMember(hb, "err");
      j["features"] = static_cast<Json::UInt64>(features);
      j["feature_words"] = Strings(FeatureWords(features));
      j["error"] = static_cast<Json::UInt64>(err);
      j["error_words"] = Strings(ErrorWords(err));
    }
    j["pushed_policy"] = Utf8(s.policyId);
    v["agents"].append(j);
  }
  return JsonResponse(v);
}

Json::Value ConsoleApi::AttackJson(const StoredReport& r, const Json::Value& d) {
  // Starts from the decoded report and then sets the server's own members, which replace decoded
  // ones of the same name. The computer name is looked up now, so it is the agent's current one,
  // or empty if the registry has no such agent.
  Json::Value j = d;
  j["seq"] = static_cast<Json::UInt64>(r.seq);
  j["time_ms"] = static_cast<Json::Int64>(r.timeMs);
  j["agentid"] = Utf8(r.agentId);
  AgentView view;
  j["computer"] = p_.registry->Get(r.agentId, &view) ? Utf8(view.facts.computerName) : "";
  return j;
}

HttpResponse ConsoleApi::Attacks(const HttpRequest& request) {
  Params params = ParseQuery(request.query);
  const std::string agentId = StringParam(params, "agentid");
  const std::string ip = StringParam(params, "ip");
  const size_t limit = UintParam(params, "limit", kTimelineDefault, kTimelineScan);
  // Newest first, a page at a time, until enough match or kTimelineScan were read.
  std::vector<Json::Value> rows;
  uint64_t before = 0;
  size_t scanned = 0;
  // Ends at whichever comes first: enough rows, the scan limit, or an empty page. The scan limit
  // bounds the work when a filter matches little or nothing.
  while (rows.size() < limit && scanned < kTimelineScan) {
    std::vector<StoredReport> page = p_.state->LatestReports(
        kWardenEventReport, std::min(kTimelinePage, kTimelineScan - scanned), before);
    if (page.empty()) break;
    scanned += page.size();
    // A page runs from oldest to newest, so its front is the oldest report read so far and the
    // next read continues below it. The inner loop walks the page backwards to take the newest
    // first.
    before = page.front().seq;
    for (auto r = page.rbegin(); r != page.rend() && rows.size() < limit; ++r) {
      if (!agentId.empty() && r->agentId != agentId) continue;
      // Most reports miss an address filter: looking at the bytes first spares decoding them.
      if (!ip.empty() && r->body.find(ip) == std::string::npos) continue;
      Json::Value d;
      std::string error;
      if (!DecodeWardenReport(r->type, r->body, &d, &error)) continue;
      if (!ip.empty() && d["ip"].asString().find(ip) == std::string::npos) continue;
      rows.push_back(AttackJson(*r, d));
    }
  }
  // Rows were collected newest first so that the limit keeps the newest; the response lists them
  // oldest first.
  std::reverse(rows.begin(), rows.end());
  Json::Value v(Json::objectValue);
  v["attacks"] = Json::Value(Json::arrayValue);
  for (Json::Value& row : rows) v["attacks"].append(std::move(row));
  v["last"] = static_cast<Json::UInt64>(p_.state->LastReportSeq());
  return JsonResponse(v);
}

HttpResponse ConsoleApi::Blocked(const HttpRequest& request) {
  Params params = ParseQuery(request.query);
  const std::string filter = StringParam(params, "ip");
  const size_t limit = UintParam(params, "limit", kBlockedDefault, 100000);
  const uint64_t now = p_.nowSeconds();
  std::map<std::string, FleetBlock> fleet;
  // std::move is only a cast here, so b.address is still intact when the map copies it as the key;
  // the assignment then moves the rest. The map serves to name a row's origin and to fill the
  // "fleet" list.
  for (FleetBlock& b : p_.state->FleetBlocks()) fleet[b.address] = std::move(b);

  Json::Value v(Json::objectValue);
  v["now"] = static_cast<Json::UInt64>(now);
  v["fleet_blocking"] = p_.state->FleetBlocking();
  v["rows"] = Json::Value(Json::arrayValue);
  uint64_t total = 0;
  std::vector<std::pair<AgentView, AgentStatus>> fleetNow = Fleet();
  std::vector<std::string> ids;
  for (const auto& entry : fleetNow) ids.push_back(entry.first.agentId);
  // Fetched for all agents in one call; blocks[n] belongs to ids[n], and so to fleetNow[n].
  std::vector<std::vector<BlockInfo>> blocks = p_.state->BlocksOf(ids);
  for (size_t n = 0; n < fleetNow.size(); ++n) {
    const AgentView& a = fleetNow[n].first;
    const AgentStatus& s = fleetNow[n].second;
    std::vector<std::string> listed;
    if (!ParseBlockedList(s.blockedList, &listed)) continue;
    std::map<std::string, BlockInfo> known;
    for (BlockInfo& b : blocks[n]) known[b.address] = std::move(b);
    // The agent's own list decides which rows exist, and the stored block records only add
    // details. A record whose address is not in that list produces no row.
    for (const std::string& address : listed) {
      if (!filter.empty() && address.find(filter) == std::string::npos) continue;
      // Counting goes on past the limit, so "total" covers every match: 1500 matches with a limit
      // of 1000 give 1000 rows and a total of 1500.
      if (++total > limit) continue;
      Json::Value j;
      j["address"] = Utf8(address);
      j["agentid"] = Utf8(a.agentId);
      j["computer"] = Utf8(a.facts.computerName);
      auto k = known.find(address);
      if (k != known.end()) {
        const BlockInfo& b = k->second;
        j["origin"] = b.origin;
        j["since"] = static_cast<Json::UInt64>(b.begin);
        j["count"] = static_cast<Json::UInt64>(b.count);
        bool permanent = b.minutes == kPermanentMinutes;
        j["permanent"] = permanent;
        // A permanent block has no end, so "until" and "remaining_s" are left out and readers must
        // look at "permanent" first.
        if (!permanent) {
          j["until"] = static_cast<Json::UInt64>(b.begin + b.minutes * 60);
          uint64_t end = b.begin + b.minutes * 60;
          // The values are unsigned, so the comparison must come before the subtraction or a past
          // end would wrap to a huge number. A block from 1000 for 2 minutes ends at 1120: at 1100
          // there are 20 seconds left, at 1200 there are 0.
          j["remaining_s"] = static_cast<Json::UInt64>(end <= now ? 0 : end - now);
        }
      } else {
        // In the agent's list without a report of how it came: from the fleet, or from
        // before this server knew the agent.
        j["origin"] = fleet.count(address) != 0 ? "fleet" : "unknown";
      }
      v["rows"].append(j);
    }
  }
  v["total"] = static_cast<Json::UInt64>(total);
  v["fleet"] = Json::Value(Json::arrayValue);
  // The "ip" filter and the limit apply to the rows above only; this list holds every fleet-wide
  // block, sorted by address text.
  for (const auto& [address, b] : fleet) {
    Json::Value j;
    j["address"] = Utf8(address);
    j["source"] = Utf8(b.sourceAgent);
    j["since"] = static_cast<Json::UInt64>(b.begin);
    j["permanent"] = b.minutes == kPermanentMinutes;
    int64_t left = RemainingMinutes(b.begin, b.minutes, now);
    j["remaining_minutes"] = static_cast<Json::Int64>(left);
    v["fleet"].append(j);
  }
  return JsonResponse(v);
}

int ConsoleApi::SendFwRule(const std::string& agentId, const std::string& address, int64_t minutes,
                           std::string* error) {
  // The sign of minutes carries the meaning: positive is a duration, 0 ends the block, and a
  // negative value blocks permanently.
  CommandService::SendResult r =
      p_.commands->Send(agentId, kMsgWardenFwRule, FwRuleBody(address, minutes));
  // A failed send returns before the record is touched, so the Blocked page does not note a rule
  // that never left. A relayed command (202) counts as sent, and the record is written without
  // waiting for the agent's answer.
  if (r.status != 200 && r.status != 202) {
    *error = r.error;
    return r.status;
  }
  if (minutes == 0) {
    p_.state->RemoveBlock(agentId, address);
  } else {
    // Records the block as starting now, with a count of 0 and "console" as its origin, which
    // Blocked shows for this address.
    p_.state->PutBlock(BlockInfo{agentId, address, p_.nowSeconds(),
                                 minutes < 0 ? kPermanentMinutes : static_cast<uint64_t>(minutes),
                                 0, "console"});
  }
  return r.status;
}

std::vector<std::string> ConsoleApi::Targets(const Json::Value& root) {
  std::vector<std::string> out;
  // A true "all" wins over any "agentid" and picks the agents connected at this moment. Any other
  // value of "all" falls through to the single id.
  if (root["all"].isBool() && root["all"].asBool()) {
    for (const auto& [a, s] : Fleet()) {
      if (p_.state->Connected(s)) out.push_back(a.agentId);
    }
    if (out.empty()) Throw(409, "no agent is connected");
    return out;
  }
  std::string agentId = StringMember(root, "agentid", "");
  // Callers can rely on a list that is not empty. A single id is not checked here; an unknown or
  // unconnected agent shows up as the status of the send.
  if (agentId.empty()) Throw(400, "name the agent with \"agentid\", or send \"all\": true");
  out.push_back(agentId);
  return out;
}

HttpResponse ConsoleApi::Block(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  std::string ip = StringMember(root, "ip", "");
  if (!IsAddressText(ip)) Throw(400, "\"ip\" must be an IPv4 or IPv6 address or prefix");
  // Stays -1, which SendFwRule takes as permanent, unless the request gives a duration.
  int64_t minutes = -1;
  if (!(root["permanent"].isBool() && root["permanent"].asBool())) {
    const Json::Value& m = root["minutes"];
    // The type tests come first because asInt64 throws on a value it cannot convert. A missing
    // "minutes" reads as null and is refused too, as is 0, which would mean unblock further down.
    if (!m.isIntegral() || !m.isInt64() || m.asInt64() < 1 || m.asInt64() > kInt32Max) {
      Throw(400, "\"minutes\" must be 1 to 2147483647, or send \"permanent\": true");
    }
    minutes = m.asInt64();
  }
  Json::Value v(Json::objectValue);
  v["sent"] = Json::Value(Json::arrayValue);
  for (const std::string& agentId : Targets(root)) {
    std::string error;
    int status = SendFwRule(agentId, ip, minutes, &error);
    if (status != 200 && status != 202) Throw(status, error);
    v["sent"].append(Utf8(agentId));
  }
  // Published after the loop, when the records of all targets are written, so one event covers
  // them all.
  p_.state->Publish("blocks");
  return JsonResponse(v);
}

HttpResponse ConsoleApi::Unblock(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  std::string ip = StringMember(root, "ip", "");
  if (!IsAddressText(ip)) Throw(400, "\"ip\" must be an IPv4 or IPv6 address or prefix");
  bool everywhere = root["everywhere"].isBool() && root["everywhere"].asBool();
  std::vector<std::string> targets;
  if (everywhere) {
    // Every agent whose list holds it; the fleet-wide block ends too.
    p_.state->RemoveFleetBlock(ip);
    for (const auto& [a, s] : Fleet()) {
      std::vector<std::string> listed;
      ParseBlockedList(s.blockedList, &listed);
      if (std::find(listed.begin(), listed.end(), ip) != listed.end()) {
        targets.push_back(a.agentId);
      }
    }
  } else {
    targets = Targets(root);
  }
  Json::Value v(Json::objectValue);
  v["sent"] = Json::Value(Json::arrayValue);
  for (const std::string& agentId : targets) {
    std::string error;
    // A duration of 0 makes SendFwRule send the end of the block and remove its record.
    int status = SendFwRule(agentId, ip, 0, &error);
    if (status != 200 && status != 202) {
      // With "everywhere", one agent that cannot be reached must not keep the others blocked, so
      // its failure is logged and the loop goes on. For agents the request chose, the failure
      // becomes the response.
      if (!everywhere) Throw(status, error);
      p_.console->Line("[console] unblocking " + ip + " on agent " + agentId + ": " + error);
      continue;
    }
    v["sent"].append(Utf8(agentId));
  }
  p_.state->Publish("blocks");
  return JsonResponse(v);
}

HttpResponse ConsoleApi::GetPolicy() {
  Json::Value v(Json::objectValue);
  v["fields"] = Json::Value(Json::arrayValue);
  for (const PolicyField& f : WardenPolicyFields()) {
    Json::Value j;
    j["name"] = f.name;
    j["kind"] = f.kind;
    j["label"] = f.label;
    // kind is a char pointer, so comparing it directly with a literal would compare addresses; the
    // std::string makes it compare text. The kind also decides which members the form gets: a
    // range for "int", a length limit for "text", neither for "bool".
    if (std::string(f.kind) == "bool") {
      j["default"] = f.defaultValue != 0;
    } else if (std::string(f.kind) == "int") {
      j["default"] = static_cast<Json::Int64>(f.defaultValue);
      j["min"] = static_cast<Json::Int64>(f.min);
      j["max"] = static_cast<Json::Int64>(f.max);
    } else {
      j["default"] = "";
      j["max_length"] = static_cast<Json::Int64>(f.max);
    }
    v["fields"].append(j);
  }
  v["fleet_blocking"] = p_.state->FleetBlocking();
  std::map<std::string, PolicyEntry> byId;
  for (PolicyEntry& e : p_.policies->List()) byId[e.id] = std::move(e);
  v["agents"] = Json::Value(Json::arrayValue);
  for (const auto& [a, s] : Fleet()) {
    Json::Value j;
    j["agentid"] = Utf8(a.agentId);
    j["computer"] = Utf8(a.facts.computerName);
    j["connected"] = p_.state->Connected(s);
    j["pushed"] = Utf8(s.policyId);
    Json::Value hb;
    std::string running, runningMd5;
    // If the heartbeat is missing or unreadable, both texts stay empty and "applied" comes out
    // false, since it needs a pushed id that is not empty and equals the running one.
    if (ParseJsonObject(s.heartbeat, &hb)) {
      running = hb["policyid"].isString() ? hb["policyid"].asString() : "";
      runningMd5 = hb["policymd5"].isString() ? hb["policymd5"].asString() : "";
    }
    j["running"] = Utf8(running);
    // Looks up the pushed policy's stored document for its MD5. If the store no longer has that
    // id, "applied" is false even when the agent runs it.
    auto e = byId.find(s.policyId);
    // Applied: the agent's heartbeat names the pushed policy with the document's MD5.
    j["applied"] = !s.policyId.empty() && running == s.policyId && e != byId.end() &&
                   runningMd5 == e->second.md5;
    v["agents"].append(j);
  }
  return JsonResponse(v);
}

HttpResponse ConsoleApi::PushPolicy(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  const Json::Value& given = root["settings"];
  if (!given.isObject()) Throw(400, "\"settings\" must be an object");
  Json::Value settings(Json::objectValue);
  std::string allowlist;
  for (const PolicyField& f : WardenPolicyFields()) {
    // A setting the request leaves out is not filled in with its default; only given settings go
    // into the document.
    if (!given.isMember(f.name)) continue;
    const Json::Value& value = given[f.name];
    std::string kind = f.kind;
    if (kind == "bool") {
      if (!value.isBool()) Throw(400, std::string("\"") + f.name + "\" must be true or false");
      settings[f.name] = value;
    } else if (kind == "int") {
      if (!value.isIntegral() || !value.isInt64() || value.asInt64() < f.min ||
          value.asInt64() > f.max) {
        Throw(400, std::string("\"") + f.name + "\" must be a whole number from " +
                       std::to_string(f.min) + " to " + std::to_string(f.max));
      }
      settings[f.name] = value;
    } else {
      if (!value.isString() || value.asString().size() > static_cast<size_t>(f.max)) {
        Throw(400, std::string("\"") + f.name + "\" must be a text of at most " +
                       std::to_string(f.max) + " bytes");
      }
      // Every "text" field lands in this one variable, which works because the table has a single
      // such field; a second one would overwrite it. An empty list is left out of the document but
      // still reaches SetPushedPolicy below.
      allowlist = value.asString();
      if (!allowlist.empty()) settings[f.name] = allowlist;
    }
  }
  for (const std::string& name : given.getMemberNames()) {
    // The loop above goes by the table and so passes over names it does not know. This second pass
    // refuses them, so a misspelled setting is reported instead of silently dropped.
    bool known = false;
    for (const PolicyField& f : WardenPolicyFields()) known = known || name == f.name;
    if (!known) Throw(400, "unknown setting \"" + name + "\"");
  }
  // Resolved before the policy is built and stored, so a request without a usable target leaves
  // nothing in the store.
  std::vector<std::string> targets = Targets(root);
  std::string id = StringMember(root, "id", "");
  // Without a given id, the clock in milliseconds supplies one, so pushes made at different times
  // get separate ids.
  if (id.empty()) id = "console-" + std::to_string(WallClockMs());
  std::string xml, error;
  if (!BuildWardenPolicyXml(id, settings, &xml, &error)) Throw(400, error);
  PolicyStore::PutResult put = p_.policies->Put(id, xml, "");
  if (put.status != 200) Throw(put.status, put.error);
  const PolicyEntry& e = put.entry;
  Json::Value v(Json::objectValue);
  v["id"] = Utf8(e.id);
  v["md5"] = e.md5;
  v["sent"] = Json::Value(Json::arrayValue);
  v["failed"] = Json::Value(Json::objectValue);
  for (const std::string& agentId : targets) {
    CommandService::SendResult r =
        p_.commands->Send(agentId, kMsgSyncPolicy, SyncPolicyBody(e.id, e.key, e.md5));
    if (r.status != 200 && r.status != 202) {
      // A failing agent is listed with its reason and the others still get the policy, so a 200
      // response can contain failures and the caller must look at "failed".
      v["failed"][agentId] = Utf8(r.error);
      continue;
    }
    // Noted only for agents the command went out to. GetPolicy later compares this id with the one
    // in the agent's heartbeat to tell whether the policy took effect.
    p_.state->SetPushedPolicy(agentId, e.id, allowlist);
    v["sent"].append(Utf8(agentId));
  }
  p_.state->Publish("policy " + e.key);
  return JsonResponse(v);
}

HttpResponse ConsoleApi::Settings(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  // A missing member reads as null and is refused, so an empty request cannot switch blocking off
  // by accident.
  if (!root["fleet_blocking"].isBool()) Throw(400, "\"fleet_blocking\" must be true or false");
  p_.state->SetFleetBlocking(root["fleet_blocking"].asBool());
  p_.console->Line(std::string("[console] fleet-wide blocking ") +
                   (root["fleet_blocking"].asBool() ? "on" : "off"));
  p_.state->Publish("settings");
  Json::Value v(Json::objectValue);
  // Read back from the fleet state, not echoed from the request.
  v["fleet_blocking"] = p_.state->FleetBlocking();
  return JsonResponse(v);
}

std::string ConsoleApi::EventsAfter(uint64_t* seq) {
  std::string out;
  // Takes at most 1000 reports per call; because *seq moves on, the next call continues with the
  // rest.
  for (const StoredReport& r : p_.state->ReportsSince(*seq, kWardenEventReport, 1000)) {
    *seq = std::max(*seq, r.seq);
    Json::Value d;
    std::string error;
    // *seq has already moved past this report, so one that cannot be decoded is skipped for good
    // instead of being read again on each call.
    if (!DecodeWardenReport(r.type, r.body, &d, &error)) continue;
    // Server-sent event format: the blank line ends the event, and the JSON must stay on one line
    // because a line break would end the data field. A browser that reconnects sends the last id
    // back, which lets the stream resume after it.
    out += "id: " + std::to_string(r.seq) +
           "\nevent: attack\ndata: " + CompactJson(AttackJson(r, d)) + "\n\n";
  }
  return out;
}

}  // namespace refserver
