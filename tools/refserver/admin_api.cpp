/*
 * Answers the admin HTTP requests of the reference server. Route picks a handler by method and
 * path; the handler reads its query or JSON body, works on the server parts reached through p_,
 * and builds a JSON or TSV response. Bad input and failed actions leave through Throw with an HTTP
 * status, and the code after such a call relies on it not returning. Journal listings take a
 * "since" number and, as JSON, hand back "next" for the following call. Handlers that change
 * something check their input before they act.
 */
#include "tools/refserver/admin_api.h"

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/crypto.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/include/platform/codec.h"
#include "tools/refserver/admin_json.h"
#include "tools/refserver/auth_wire.h"
#include "tools/refserver/field_escape.h"

namespace refserver {
namespace {

// Packs the addresses into one TSV field: "a" and "b" give "a-b", no address gives an empty field.
std::string JoinAddresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& a : addresses) out += (out.empty() ? "" : "-") + a;
  return out;
}

// Shows just the fields that count in the plan's mode, so hosts or a text that were posted with
// another mode do not appear.
Json::Value PlanJson(const AuthReplyPlan& plan) {
  Json::Value v(Json::objectValue);
  v["mode"] = AuthModeName(plan.mode);
  v["count"] = plan.count;
  if (plan.mode == AuthReplyPlan::Mode::kFiveField) {
    v["cmdhost"] = Utf8(plan.cmdHost);
    v["reporthost"] = Utf8(plan.reportHost);
  }
  if (plan.mode == AuthReplyPlan::Mode::kCustom) v["text"] = Utf8(plan.text);
  return v;
}

}  // namespace

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

HttpResponse AdminApi::Route(const HttpRequest& request) {
  using Handler = std::function<HttpResponse()>;
  // Built anew for each call because the lambdas hold this request by reference. They run before
  // Route returns, so the reference stays valid.
  const std::map<std::pair<std::string, std::string>, Handler> routes = {
      {{"GET", "/status"}, [&] { return GetStatus(); }},
      {{"GET", "/agents"}, [&] { return GetAgents(request); }},
      {{"GET", "/auth/log"}, [&] { return GetAuthLog(request); }},
      {{"GET", "/auth/next-reply"}, [&] { return GetAuthReply(); }},
      {{"POST", "/auth/next-reply"}, [&] { return PostAuthReply(request); }},
      {{"GET", "/commands"}, [&] { return GetCommands(request); }},
      {{"POST", "/command"}, [&] { return PostCommand(request); }},
      {{"GET", "/answers"}, [&] { return GetAnswers(request); }},
      {{"GET", "/reports"}, [&] { return GetReports(request); }},
      {{"GET", "/metadata"}, [&] { return GetMetadata(); }},
      {{"POST", "/metadata"}, [&] { return PostMetadata(request); }},
      {{"GET", "/servers"}, [&] { return GetServers(); }},
      {{"POST", "/servers/stop"}, [&] { return PostServers(request, false); }},
      {{"POST", "/servers/start"}, [&] { return PostServers(request, true); }},
      {{"POST", "/shutdown"}, [&] { return PostShutdown(); }},
      {{"POST", "/policy"}, [&] { return PostPolicy(request); }},
      {{"GET", "/policies"}, [&] { return GetPolicies(); }},
      {{"POST", "/command/syncpolicy"}, [&] { return PostSyncPolicy(request); }},
      {{"POST", "/command/uploadlog"}, [&] { return PostUploadLog(request); }},
      {{"POST", "/command/upgrade"}, [&] { return PostUpgrade(request); }},
      {{"POST", "/command/syncfeatures"}, [&] { return PostSyncFeatures(request); }},
      {{"POST", "/command/warden-fw-rule"}, [&] { return PostWardenFwRule(request); }},
      {{"POST", "/warden/policy"}, [&] { return PostWardenPolicy(request); }},
      {{"GET", "/warden/reports"}, [&] { return GetWardenReports(request); }},
      {{"GET", "/uploads"}, [&] { return GetUploads(request); }},
      {{"GET", "/uploads/file"}, [&] { return GetUploadFile(request); }},
      {{"GET", "/update/fetches"}, [&] { return GetUpdateFetches(request); }},
  };
  // Method and path must match exactly; there are no prefixes or wildcards.
  auto it = routes.find({request.method, request.path});
  if (it != routes.end()) return it->second();
  // Tells a wrong method from a wrong path: POST /agents finds the path under GET and gives 405,
  // while an unknown path falls through to 404.
  for (const auto& [key, handler] : routes) {
    if (key.second == request.path) Throw(405, request.method + " is not allowed here");
  }
  Throw(404, "no such route: " + request.path);
}

HttpResponse AdminApi::GetStatus() {
  Json::Value v(Json::objectValue);
  // The "listeners" member comes into being inside the loop, so it is missing when there are no
  // listeners.
  for (const auto& [name, state] : p_.control->Listeners()) {
    v["listeners"][name]["port"] = state.port;
    v["listeners"][name]["running"] = state.running;
  }
  v["agents"] = static_cast<Json::UInt64>(p_.registry->List().size());
  // These are the journals' latest sequence numbers. A caller can keep one and pass it as "since"
  // to the matching listing, to skip what was there before.
  v["last"]["auth"] = static_cast<Json::UInt64>(p_.journal->auths.LastSeq());
  v["last"]["commands"] = static_cast<Json::UInt64>(p_.journal->commands.LastSeq());
  v["last"]["answers"] = static_cast<Json::UInt64>(p_.journal->answers.LastSeq());
  v["last"]["reports"] = static_cast<Json::UInt64>(p_.journal->reports.LastSeq());
  v["auth_reply"] = PlanJson(p_.auth->PendingReply());
  // The counter is an optional callback; without one the status reports 0.
  v["resends_dropped"] = static_cast<Json::UInt64>(p_.resendsDropped ? p_.resendsDropped() : 0);
  v["state"] = p_.state->shared() ? "redis" : "memory";
  v["fleet_blocking"] = p_.state->FleetBlocking();
  return JsonResponse(v);
}

// Lists the agents that pass every filter given. The filters sit inside the lambda handed to
// ListWaiting, so the list it judges is the filtered one.
HttpResponse AdminApi::GetAgents(const HttpRequest& request) {
  Params params = ParseQuery(request.query);
  std::string agentId = StringParam(params, "agentid");
  // Only 1 switches the filter on. cmd_connected=0 does not select the unconnected agents; it
  // filters nothing.
  bool cmdOnly = UintParam(params, "cmd_connected", 0, 1) == 1;
  bool reportOnly = UintParam(params, "report_connected", 0, 1) == 1;
  bool tsv = WantsTsv(params);
  // Builds its list from scratch on each call and keeps nothing between calls, so a repeated call
  // sees the registry as it is then.
  auto agents = ListWaiting<AgentView>(p_.notifier, WaitMs(params), [&] {
    std::vector<AgentView> out;
    for (AgentView& a : p_.registry->List()) {
      if (!agentId.empty() && a.agentId != agentId) continue;
      if (cmdOnly && !a.cmdConnected) continue;
      if (reportOnly && a.reportConnections == 0) continue;
      out.push_back(std::move(a));
    }
    return out;
  });
  if (tsv) {
    TsvRows rows;
    for (const AgentView& a : agents) {
      // The order of the Field calls is the column order, so a new column belongs at the end or it
      // shifts the others for existing scripts. last_auth_ms and peer are in the JSON form only.
      rows.Field(a.agentId).Field(a.facts.userId).Field(std::string(1, a.facts.variant));
      rows.Field(a.facts.computerName).Field(JoinAddresses(a.facts.addresses));
      rows.Field(a.facts.tenantId).Field(a.facts.instanceId).Field(a.facts.startTime);
      rows.Field(a.auths).Field(a.cmdConnected ? 1 : 0).Field(a.reportConnections);
      rows.EndRow();
    }
    return rows.Response();
  }
  Json::Value v(Json::objectValue);
  // Set explicitly so that an empty result prints as [] and the member is never missing.
  v["agents"] = Json::Value(Json::arrayValue);
  for (const AgentView& a : agents) {
    Json::Value j;
    j["agentid"] = Utf8(a.agentId);
    j["userid"] = static_cast<Json::UInt64>(a.facts.userId);
    // Made a string first, since a bare char would become a JSON number.
    j["variant"] = std::string(1, a.facts.variant);
    j["computer"] = Utf8(a.facts.computerName);
    j["addresses"] = Json::Value(Json::arrayValue);
    for (const std::string& ip : a.facts.addresses) j["addresses"].append(Utf8(ip));
    j["tenant"] = Utf8(a.facts.tenantId);
    j["instance"] = Utf8(a.facts.instanceId);
    j["starttime"] = static_cast<Json::UInt64>(a.facts.startTime);
    j["auths"] = a.auths;
    j["last_auth_ms"] = static_cast<Json::Int64>(a.lastAuthMs);
    j["peer"] = a.facts.peer;
    j["cmd_connected"] = a.cmdConnected;
    j["report_connections"] = a.reportConnections;
    v["agents"].append(j);
  }
  return JsonResponse(v);
}

// Lists authentication attempts after "since". The TSV rows carry no "next"; a script takes the
// first column of the last row instead.
HttpResponse AdminApi::GetAuthLog(const HttpRequest& request) {
  Params params = ParseQuery(request.query);
  uint64_t since = UintParam(params, "since", 0, UINT64_MAX);
  bool tsv = WantsTsv(params);
  auto records = ListWaiting<AuthRecord>(p_.notifier, WaitMs(params),
                                         [&] { return p_.journal->auths.Since(since, nullptr); });
  if (tsv) {
    TsvRows rows;
    for (const AuthRecord& r : records) {
      rows.Field(r.seq).Field(std::string(1, r.variant)).Field(r.userId).Field(r.agentIdAsked);
      rows.Field(r.agentIdGiven).Field(r.outcome).Field(r.detail).Field(r.peer);
      rows.EndRow();
    }
    return rows.Response();
  }
  Json::Value v(Json::objectValue);
  v["auths"] = Json::Value(Json::arrayValue);
  // Starts at "since", so an empty answer hands back the caller's own position. With since=7,
  // records 8 and 9 give next=9, and no records give 7. The last record wins, which relies on the
  // journal listing in ascending order.
  uint64_t next = since;
  for (const AuthRecord& r : records) {
    Json::Value j;
    j["seq"] = static_cast<Json::UInt64>(r.seq);
    j["time_ms"] = static_cast<Json::Int64>(r.timeMs);
    j["peer"] = r.peer;
    j["variant"] = std::string(1, r.variant);
    j["userid"] = static_cast<Json::UInt64>(r.userId);
    j["agentid_asked"] = Utf8(r.agentIdAsked);
    j["agentid_given"] = Utf8(r.agentIdGiven);
    j["outcome"] = r.outcome;
    j["detail"] = Utf8(r.detail);
    v["auths"].append(j);
    next = r.seq;
  }
  v["next"] = static_cast<Json::UInt64>(next);
  return JsonResponse(v);
}

HttpResponse AdminApi::GetAuthReply() { return JsonResponse(PlanJson(p_.auth->PendingReply())); }

// Plans how coming auth requests are answered. The plan is filled locally and handed over only
// after the checks, so a refused body leaves the pending plan alone.
HttpResponse AdminApi::PostAuthReply(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  AuthReplyPlan plan;
  std::string mode = StringMember(root, "mode", "normal");
  if (!AuthModeFromName(mode, &plan.mode)) {
    Throw(400, "mode must be normal, five-field, invalid-id or custom");
  }
  plan.count = static_cast<uint32_t>(UintMember(root, "count", 1, 1000000));
  // Normal replies are not counted down, so a count sent with this mode is dropped:
  // {"mode":"normal","count":5} stores 0.
  if (plan.mode == AuthReplyPlan::Mode::kNormal) plan.count = 0;
  plan.cmdHost = StringMember(root, "cmdhost", "127.0.0.1");
  plan.reportHost = StringMember(root, "reporthost", "127.0.0.1");
  plan.text = StringMember(root, "text", "");
  if (plan.mode == AuthReplyPlan::Mode::kCustom && plan.text.empty()) {
    Throw(400, "mode custom needs a non-empty \"text\"");
  }
  p_.auth->SetNextReply(plan);
  p_.console->Line("[admin] next auth replies: " + std::string(AuthModeName(plan.mode)) + " x" +
                   std::to_string(plan.count));
  // Read back from the auth part rather than echoed from the local plan, so the caller sees what
  // is really pending.
  return JsonResponse(PlanJson(p_.auth->PendingReply()));
}

// Unlike the other journal listings this one returns at once and does not look at a wait time.
HttpResponse AdminApi::GetCommands(const HttpRequest& request) {
  Params params = ParseQuery(request.query);
  uint64_t since = UintParam(params, "since", 0, UINT64_MAX);
  std::string agentId = StringParam(params, "agentid");
  bool tsv = WantsTsv(params);
  auto records = p_.journal->commands.Since(
      since, [&](const CommandRecord& r) { return agentId.empty() || r.agentId == agentId; });
  if (tsv) {
    TsvRows rows;
    for (const CommandRecord& r : records) {
      // answer is the sequence number of the matching answer record, with 0 standing for no answer
      // yet; SendCommandValue relies on the same meaning.
      rows.Field(r.seq).Field(r.agentId).Field(r.msgId).Field(r.answer).Field(r.timeMs);
      rows.Field(r.body).EndRow();
    }
    return rows.Response();
  }
  Json::Value v(Json::objectValue);
  v["commands"] = Json::Value(Json::arrayValue);
  uint64_t next = since;
  for (const CommandRecord& r : records) {
    Json::Value j;
    j["seq"] = static_cast<Json::UInt64>(r.seq);
    j["time_ms"] = static_cast<Json::Int64>(r.timeMs);
    j["agentid"] = Utf8(r.agentId);
    j["msgid"] = r.msgId;
    j["body"] = Utf8(r.body);
    j["answer"] = static_cast<Json::UInt64>(r.answer);
    v["commands"].append(j);
    // With an agentid filter this is the last matching record, not the end of the journal, so the
    // next call looks again at later records of other agents.
    next = r.seq;
  }
  v["next"] = static_cast<Json::UInt64>(next);
  return JsonResponse(v);
}

namespace {

// Shared by GetAnswers and SendCommandValue, so an answer looks the same whether it is listed or
// returned with its command. "command" is the number of the command it belongs to.
Json::Value AnswerJson(const AnswerRecord& r) {
  Json::Value j;
  j["seq"] = static_cast<Json::UInt64>(r.seq);
  j["time_ms"] = static_cast<Json::Int64>(r.timeMs);
  j["command"] = static_cast<Json::UInt64>(r.command);
  j["agentid"] = Utf8(r.agentId);
  j["msgid"] = r.msgId;
  j["body"] = Utf8(r.body);
  return j;
}

}  // namespace

HttpResponse AdminApi::PostCommand(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  // Checked apart from the value, so a missing msgid and a msgid of 0 get different messages.
  // GetAnswers uses 0 for "no filter", so no command may carry it.
  if (!root.isMember("msgid")) Throw(400, "\"msgid\" is required");
  auto msgId = static_cast<uint32_t>(UintMember(root, "msgid", 0, UINT32_MAX));
  if (msgId == 0) Throw(400, "\"msgid\" must not be 0");
  std::string body;
  if (root.isMember("body")) {
    const Json::Value& b = root["body"];
    // A string goes out without quotes, which allows text that is not JSON. Other values go out as
    // compact JSON: {"a": 1} is sent as {"a":1}, and null as the word null. Without "body" an
    // empty text is sent.
    if (b.isString()) {
      body = b.asString();  // sent as it stands
    } else {
      body = JsonText(b);
      body.pop_back();  // the line feed
    }
  }
  return SendCommand(root, msgId, body, WantsTsv(ParseQuery(request.query)));
}

HttpResponse AdminApi::SendCommand(const Json::Value& root, uint32_t msgId, const std::string& body,
                                   bool tsv) {
  // TSV turns waiting off, because its row holds just the command number and the agent id and has
  // no place for an answer.
  Json::Value v = SendCommandValue(root, msgId, body, !tsv);
  if (tsv) {
    TsvRows row;
    row.Field(v["command"].asUInt64()).Field(v["agentid"].asString()).EndRow();
    return row.Response();
  }
  return JsonResponse(v);
}

// Sends a command and returns its JSON description, with the answer if the caller asked to wait.
// Sending comes after the members are read, so a bad wait_ms is refused before anything goes out.
Json::Value AdminApi::SendCommandValue(const Json::Value& root, uint32_t msgId,
                                       const std::string& body, bool mayWait) {
  std::string agentId = StringMember(root, "agentid", "");
  std::string target = StringMember(root, "target", "");
  int waitMs = static_cast<int>(UintMember(root, "wait_ms", 0, kMaxAdminWaitMs));
  CommandService::SendResult sent = p_.commands->Send(agentId, msgId, body, target);
  // The service's status becomes the HTTP status of the error.
  if (sent.status != 200) Throw(sent.status, sent.error);
  Json::Value v(Json::objectValue);
  v["command"] = static_cast<Json::UInt64>(sent.command);
  // Taken from the result, since the request may have named a target instead of an agent id.
  v["agentid"] = Utf8(sent.agentId);
  v["msgid"] = msgId;
  v["body"] = Utf8(body);
  // The presence of wait_ms counts, not its value: with 0 the reply still has "answered", and
  // without the member it has not.
  if (mayWait && root.isMember("wait_ms")) {
    CommandRecord command;
    // The predicate also fills command as a side effect, which is used below. For command 12 it
    // stays false while the record's answer is 0; once that becomes 5, answer record 5 is fetched.
    bool answered = p_.notifier->WaitFor(waitMs, [&] {
      return p_.journal->commands.Find(sent.command, &command) && command.answer != 0;
    });
    AnswerRecord answer;
    // The && keeps Find from running with an unfilled command after a timeout. Then "answered" is
    // false and "answer" is missing, and the caller can still ask GET /answers with this command
    // number.
    v["answered"] = answered && p_.journal->answers.Find(command.answer, &answer);
    if (v["answered"].asBool()) v["answer"] = AnswerJson(answer);
  }
  return v;
}

HttpResponse AdminApi::GetAnswers(const HttpRequest& request) {
  Params params = ParseQuery(request.query);
  uint64_t since = UintParam(params, "since", 0, UINT64_MAX);
  // For command and msgid 0 means no filter, and so does an empty agentid; the filters given must
  // all match.
  uint64_t command = UintParam(params, "command", 0, UINT64_MAX);
  uint64_t msgId = UintParam(params, "msgid", 0, UINT32_MAX);
  std::string agentId = StringParam(params, "agentid");
  bool tsv = WantsTsv(params);
  auto records = ListWaiting<AnswerRecord>(p_.notifier, WaitMs(params), [&] {
    // Filtering happens within the lambda, so an answer to some other command does not count as a
    // result while waiting.
    return p_.journal->answers.Since(since, [&](const AnswerRecord& r) {
      return (agentId.empty() || r.agentId == agentId) && (command == 0 || r.command == command) &&
             (msgId == 0 || r.msgId == msgId);
    });
  });
  if (tsv) {
    TsvRows rows;
    for (const AnswerRecord& r : records) {
      rows.Field(r.seq).Field(r.command).Field(r.agentId).Field(r.msgId).Field(r.timeMs);
      rows.Field(r.body).EndRow();
    }
    return rows.Response();
  }
  Json::Value v(Json::objectValue);
  v["answers"] = Json::Value(Json::arrayValue);
  uint64_t next = since;
  for (const AnswerRecord& r : records) {
    v["answers"].append(AnswerJson(r));
    next = r.seq;
  }
  v["next"] = static_cast<Json::UInt64>(next);
  return JsonResponse(v);
}

HttpResponse AdminApi::GetReports(const HttpRequest& request) {
  Params params = ParseQuery(request.query);
  uint64_t since = UintParam(params, "since", 0, UINT64_MAX);
  // The upper bound keeps the cast to 32 bits below from cutting anything off.
  uint64_t type = UintParam(params, "type", 0, UINT32_MAX);
  std::string agentId = StringParam(params, "agentid");
  bool tsv = WantsTsv(params);
  auto records = ListWaiting<ReportRecord>(p_.notifier, WaitMs(params), [&] {
    // The type goes to the journal as its own argument, while the agent is matched by the
    // predicate.
    return p_.journal->reports.Since(
        since, [&](const ReportRecord& r) { return agentId.empty() || r.agentId == agentId; },
        static_cast<uint32_t>(type));
  });
  if (tsv) {
    TsvRows rows;
    for (const ReportRecord& r : records) {
      rows.Field(r.seq).Field(r.agentId).Field(r.type).Field(r.timeMs).Field(r.body).EndRow();
    }
    return rows.Response();
  }
  Json::Value v(Json::objectValue);
  v["reports"] = Json::Value(Json::arrayValue);
  uint64_t next = since;
  for (const ReportRecord& r : records) {
    Json::Value j;
    j["seq"] = static_cast<Json::UInt64>(r.seq);
    j["time_ms"] = static_cast<Json::Int64>(r.timeMs);
    j["agentid"] = Utf8(r.agentId);
    j["type"] = r.type;
    j["body"] = Utf8(r.body);
    v["reports"].append(j);
    next = r.seq;
  }
  v["next"] = static_cast<Json::UInt64>(next);
  return JsonResponse(v);
}

HttpResponse AdminApi::GetMetadata() {
  Json::Value v(Json::objectValue);
  for (const auto& [name, value] : p_.metadata->Values()) {
    // An unset value shows as null, which is also what PostMetadata takes to unset it.
    v["values"][name] = value ? Json::Value(Utf8(*value)) : Json::Value(Json::nullValue);
    // Gives every known name a count, so one that was never asked for shows 0. The loop below then
    // overwrites it with the real count and must stay second.
    v["hits"][name] = 0;
  }
  for (const auto& [name, hits] : p_.metadata->Hits()) {
    v["hits"][name] = static_cast<Json::UInt64>(hits);
  }
  return JsonResponse(v);
}

HttpResponse AdminApi::PostMetadata(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  auto known = p_.metadata->Values();
  // A full pass of checks before the first Set, so one unknown name or wrong type leaves all
  // values unchanged.
  for (const std::string& name : root.getMemberNames()) {
    if (known.count(name) == 0) Throw(400, "unknown metadata value \"" + name + "\"");
    if (!root[name].isString() && !root[name].isNull()) {
      Throw(400, "\"" + name + "\" must be a string or null");
    }
  }
  // Names absent from the body keep their value. Null unsets a value, which differs from setting
  // it to an empty string.
  for (const std::string& name : root.getMemberNames()) {
    const Json::Value& value = root[name];
    p_.metadata->Set(name,
                     value.isNull() ? std::nullopt : std::optional<std::string>(value.asString()));
    p_.console->Line("[admin] metadata " + name + " " +
                     (value.isNull() ? "unset" : "= " + EscapeForLog(value.asString(), 256)));
  }
  // Returns the whole table, not just the changed names.
  return GetMetadata();
}

// The listener names are the top-level members here, while GetStatus puts them under "listeners".
HttpResponse AdminApi::GetServers() {
  Json::Value v(Json::objectValue);
  for (const auto& [name, state] : p_.control->Listeners()) {
    v[name]["port"] = state.port;
    v[name]["running"] = state.running;
  }
  return JsonResponse(v);
}

HttpResponse AdminApi::PostServers(const HttpRequest& request, bool start) {
  Json::Value root = ParseBody(request);
  // Used when the body has no "servers" member. An empty array is different: it clears this list,
  // so nothing is started or stopped and the reply just shows the states.
  std::vector<std::string> names = {"cmd", "report"};
  if (root.isMember("servers")) {
    const Json::Value& list = root["servers"];
    if (!list.isArray()) Throw(400, "\"servers\" must be an array of names");
    names.clear();
    for (const Json::Value& n : list) {
      if (!n.isString()) Throw(400, "\"servers\" must be an array of names");
      names.push_back(n.asString());
    }
  }
  auto listeners = p_.control->Listeners();
  // Checks every name before touching a listener, so a typo in the second does not leave the first
  // one stopped. "admin" is refused even when it is among the listeners.
  for (const std::string& name : names) {
    if (listeners.count(name) == 0 || name == "admin") {
      Throw(400, "\"" + name +
                     "\" cannot be stopped or started; use auth, cmd, report, meta, policy, "
                     "upload, update");
    }
  }
  for (const std::string& name : names) {
    std::string error;
    if (start) {
      // Names are handled in the order given, and a failure ends the request with 503; listeners
      // started before it keep running.
      if (!p_.control->StartListener(name, &error)) {
        Throw(503, "starting " + name + " failed: " + error);
      }
    } else {
      p_.control->StopListener(name);
    }
  }
  return GetServers();
}

HttpResponse AdminApi::PostShutdown() {
  p_.console->Line("[admin] shutdown asked");
  Json::Value v;
  v["shutting_down"] = true;
  HttpResponse r = JsonResponse(v);
  // Only once the answer is out: the shutdown closes this connection too.
  ServerControl* control = p_.control;
  // Copies the control pointer instead of capturing this, so the callback does not depend on the
  // AdminApi object when it runs.
  r.afterSend = [control] { control->RequestShutdown(); };
  return r;
}

}  // namespace refserver
