// Admin routes for the management side beyond the channels: the policy store, the command
// shortcuts that build the agent's command bodies, warden, log uploads and the update files.
#include <json/value.h>

#include "tools/refserver/admin_api.h"
#include "tools/refserver/admin_json.h"
#include "tools/refserver/auth_wire.h"
#include "tools/refserver/channel_wire.h"
#include "tools/refserver/warden_wire.h"

namespace refserver {
namespace {

// Reports only the lengths of the two forms of a policy, not their text; a caller that wants to
// show the xml adds it itself, as PostWardenPolicy does.
Json::Value PolicyJson(const PolicyEntry& e, const std::string& uriPrefix) {
  Json::Value v(Json::objectValue);
  v["id"] = Utf8(e.id);
  v["key"] = Utf8(e.key);
  v["md5"] = e.md5;
  v["sealed_md5"] = e.sealedMd5;
  // The cast picks one of JsonCpp's integer constructors; size_t is a different built-in type from
  // platform to platform, and a bare one can make the overload ambiguous.
  v["bytes"] = static_cast<Json::UInt64>(e.xml.size());
  v["sealed_bytes"] = static_cast<Json::UInt64>(e.sealed.size());
  v["redis"] = e.inRedis;
  v["uri"] = Utf8(uriPrefix + e.key);
  v["http_hits"] = static_cast<Json::UInt64>(e.httpHits);
  v["time_ms"] = static_cast<Json::Int64>(e.timeMs);
  return v;
}

// Stores a policy; throws the store's status on failure.
PolicyEntry StorePolicy(PolicyStore* store, const std::string& id, const std::string& xml,
                        const std::string& key) {
  PolicyStore::PutResult put = store->Put(id, xml, key);
  // Throw does not return, so a caller that gets an entry back knows the store answered 200 and
  // needs no check of its own.
  if (put.status != 200) Throw(put.status, put.error);
  return put.entry;
}

}  // namespace

// Stores one policy and answers with the entry as the store made it. "key" is optional: left out,
// it reaches the store as empty text, and the answer shows the key the entry carries.
HttpResponse AdminApi::PostPolicy(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  // Tests presence only. An "id" or "xml" that is there but empty passes this line and is left to
  // the store to judge.
  if (!root.isMember("id") || !root.isMember("xml")) Throw(400, "\"id\" and \"xml\" are required");
  PolicyEntry e = StorePolicy(p_.policies, StringMember(root, "id", ""),
                              StringMember(root, "xml", ""), StringMember(root, "key", ""));
  if (WantsTsv(ParseQuery(request.query))) {
    TsvRows row;  // id, key, md5, sealed_md5, redis
    row.Field(e.id).Field(e.key).Field(e.md5).Field(e.sealedMd5).Field(e.inRedis ? 1 : 0).EndRow();
    return row.Response();
  }
  return JsonResponse(PolicyJson(e, p_.policies->uriPrefix()));
}

HttpResponse AdminApi::GetPolicies() {
  Json::Value v(Json::objectValue);
  // Set before the loop so that a store without policies answers an empty array and not a missing
  // member.
  v["policies"] = Json::Value(Json::arrayValue);
  for (const PolicyEntry& e : p_.policies->List()) {
    v["policies"].append(PolicyJson(e, p_.policies->uriPrefix()));
  }
  v["uri"] = Utf8(p_.policies->uriPrefix());
  v["redis"] = p_.policies->redis().configured();
  return JsonResponse(v);
}

// Sends a policy command in one of two ways: "id" names a policy and the store supplies the rest,
// or, without "id", the three fields come straight from the request. When "id" is present the
// other three are not read.
HttpResponse AdminApi::PostSyncPolicy(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  std::string id, key, md5;
  if (root.isMember("id")) {
    // A stored policy: its key and MD5 come from the store.
    id = StringMember(root, "id", "");
    PolicyEntry e;
    // The id "0" skips the store, so key and md5 stay empty: {"id":"0"} leads to
    // SyncPolicyBody("0", "", ""). Another id must be stored, or the answer is 404 and nothing is
    // sent.
    if (id != "0" && !p_.policies->FindById(id, &e)) Throw(404, "no stored policy " + id);
    if (id != "0") {
      key = e.key;
      md5 = e.md5;
    }
  } else {
    // Fields as given, for agents that must see a policy the store does not hold.
    id = StringMember(root, "expected_policyid", "");
    key = StringMember(root, "download_key", "");
    md5 = StringMember(root, "md5", "");
  }
  return SendCommand(root, kMsgSyncPolicy, SyncPolicyBody(id, key, md5),
                     WantsTsv(ParseQuery(request.query)));
}

// Sends the given "upload_url" unchanged, or, when it is absent or empty, builds one that points
// at this server's own upload listener. The built form names the loopback address, so it suits an
// agent on the same host; one elsewhere needs "upload_url".
HttpResponse AdminApi::PostUploadLog(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  std::string url = StringMember(root, "upload_url", "");
  if (url.empty()) {
    std::string action = StringMember(root, "action", "uploadlog");
    // The action is pasted into the URL without escaping and must stay one path segment: "a/b"
    // would add a segment, "a?b" would end the path at "a".
    if (action.find_first_of("/?#% \t\r\n") != std::string::npos) {
      Throw(400, "\"action\" must not hold '/', '?', '#', '%' or white space");
    }
    // The port is asked for on each request, so nothing here has to be kept in step with the
    // listeners.
    auto listeners = p_.control->Listeners();
    url = "http://127.0.0.1:" + std::to_string(listeners["upload"].port) + "/upload/" + action;
  }
  Json::Value body(Json::objectValue);
  body["upload_url"] = url;
  return SendCommand(root, kMsgUploadLog, CompactJson(body), WantsTsv(ParseQuery(request.query)));
}

// The command body is always an empty object, yet the request is still parsed: text that is not a
// JSON object gets 400 before anything is sent.
HttpResponse AdminApi::PostUpgrade(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  return SendCommand(root, kMsgUpgrade, "{}", WantsTsv(ParseQuery(request.query)));
}

// Takes "features" as a number or as text, and sends text either way: 5 and "5" both give
// {"expected_features":"5"}.
HttpResponse AdminApi::PostSyncFeatures(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  if (!root.isMember("features")) Throw(400, "\"features\" is required");
  // A reference into root, so root must not lose or replace this member while f is in use.
  const Json::Value& f = root["features"];
  std::string text;
  uint64_t value = 0;
  if (f.isString()) {
    text = f.asString();  // sent as it stands, so a test can send one the agent refuses
  } else {
    // Only this path is checked as a number, over the full unsigned 64-bit range.
    value = UintMember(root, "features", 0, UINT64_MAX);
    text = std::to_string(value);
  }
  Json::Value body(Json::objectValue);
  body["expected_features"] = text;
  return SendCommand(root, kMsgSyncFeatures, CompactJson(body),
                     WantsTsv(ParseQuery(request.query)));
}

HttpResponse AdminApi::PostWardenFwRule(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  // On a non-const value JsonCpp's [] yields null for a missing member, so this one test refuses
  // both an absent "ip" and one of another type.
  if (!root["ip"].isString()) Throw(400, "\"ip\" must be a string");
  const Json::Value& d = root["duration"];
  // The order matters: asInt64 throws on a value it cannot convert, so the type tests come first
  // and the 32-bit limits last. 2147483648 passes the first two and fails on INT32_MAX; a missing
  // "duration" is null and fails at once.
  if (!d.isIntegral() || !d.isInt64() || d.asInt64() < INT32_MIN || d.asInt64() > INT32_MAX) {
    Throw(400, "\"duration\" must be a 32-bit integer (minutes; -1 permanent, 0 unblock)");
  }
  Json::Value body(Json::objectValue);
  body["ip"] = root["ip"].asString();
  // Loses nothing, since the check above has already held the value to 32 bits.
  body["duration"] = static_cast<Json::Int>(d.asInt64());
  return SendCommand(root, kMsgWardenFwRule, CompactJson(body),
                     WantsTsv(ParseQuery(request.query)));
}

// Builds a policy from "settings", stores it and, unless "send" is false, tells an agent to fetch
// it. Storing has to come first because the command carries the stored entry's key and MD5. Should
// sending throw, the policy stays stored but is not recorded as pushed.
HttpResponse AdminApi::PostWardenPolicy(const HttpRequest& request) {
  Json::Value root = ParseBody(request);
  std::string id = StringMember(root, "id", "");
  Json::Value settings =
      root.isMember("settings") ? root["settings"] : Json::Value(Json::objectValue);
  // Checked before anything is stored, so a bad "send" leaves no policy behind. The type test is
  // needed because asBool would also accept a number such as 0.
  if (root.isMember("send") && !root["send"].isBool()) Throw(400, "\"send\" must be a boolean");
  bool send = !root.isMember("send") || root["send"].asBool();
  std::string xml, error;
  if (!BuildWardenPolicyXml(id, settings, &xml, &error)) Throw(400, error);
  PolicyEntry e = StorePolicy(p_.policies, id, xml, StringMember(root, "key", ""));
  bool tsv = WantsTsv(ParseQuery(request.query));
  Json::Value v(Json::objectValue);
  v["policy"] = PolicyJson(e, p_.policies->uriPrefix());
  v["xml"] = Utf8(xml);
  if (tsv) {
    // id, key, md5, sealed_md5, redis, command (0 when not sent)
    Json::Value sent =
        send ? SendCommandValue(root, kMsgSyncPolicy, SyncPolicyBody(e.id, e.key, e.md5), false)
             : Json::Value(Json::objectValue);
    if (send) {
      // The agent is taken from the send's answer, not from the request. An allowlist that is
      // missing or not a string is recorded as empty.
      p_.state->SetPushedPolicy(
          sent["agentid"].asString(), e.id,
          settings["allowlist"].isString() ? settings["allowlist"].asString() : std::string());
    }
    TsvRows row;
    row.Field(e.id).Field(e.key).Field(e.md5).Field(e.sealedMd5).Field(e.inRedis ? 1 : 0);
    // Without a send the object is empty, "command" reads as null, and JsonCpp converts null to 0.
    row.Field(sent["command"].asUInt64()).EndRow();
    return row.Response();
  }
  if (send) {
    v["sent"] = SendCommandValue(root, kMsgSyncPolicy, SyncPolicyBody(e.id, e.key, e.md5), true);
    // Fleet-wide blocking leaves out the addresses this policy allows on that agent.
    p_.state->SetPushedPolicy(
        v["sent"]["agentid"].asString(), e.id,
        settings["allowlist"].isString() ? settings["allowlist"].asString() : std::string());
  }
  return JsonResponse(v);
}

// Lists the warden reports after "since", optionally for one agent and one type, waiting for the
// first match if there is none yet. Both output forms are built in the same loop; in tsv a reader
// resumes from the seq of its last row, in JSON from "next".
HttpResponse AdminApi::GetWardenReports(const HttpRequest& request) {
  Params params = ParseQuery(request.query);
  uint64_t since = UintParam(params, "since", 0, UINT64_MAX);
  uint64_t type = UintParam(params, "type", 0, UINT32_MAX);
  std::string agentId = StringParam(params, "agentid");
  // 0 stands for "no type filter", which is also what an absent parameter gives.
  if (type != 0 && type != kWardenEventReport && type != kWardenBlockedList &&
      type != kWardenLogon) {
    Throw(400, "type must be 4, 7 or 8");
  }
  bool tsv = WantsTsv(params);
  // The element type is spelled out because a lambda is not a std::function, so T could not be
  // deduced from it.
  auto records = ListWaiting<ReportRecord>(p_.notifier, WaitMs(params), [&] {
    // The filter has to run inside the wait. Applied afterwards, a report of another agent or type
    // would end the wait with nothing to show.
    return p_.journal->reports.Since(since, [&](const ReportRecord& r) {
      // Needed even when no type was asked for: the journal also holds other reports, and type 0
      // would let them through.
      bool warden =
          r.type == kWardenEventReport || r.type == kWardenBlockedList || r.type == kWardenLogon;
      return warden && (agentId.empty() || r.agentId == agentId) && (type == 0 || r.type == type);
    });
  });
  TsvRows rows;
  Json::Value v(Json::objectValue);
  v["reports"] = Json::Value(Json::arrayValue);
  // Starts at since, so an empty answer sends the reader back to the same place. It then takes the
  // seq of each record in turn, which relies on Since listing them in rising order.
  uint64_t next = since;
  for (const ReportRecord& r : records) {
    Json::Value j;
    std::string error;
    bool decoded = DecodeWardenReport(r.type, r.body, &j, &error);
    if (tsv) {
      // seq, agentid, type, event, ip, time, period_minutes, repeat, count, workstation, user,
      // domain, addresses (joined by ','), the body when it did not decode
      std::string addresses;
      // Iterating a missing member, which is null, runs zero times and leaves the column empty.
      // Entries a and b give "a,b".
      for (const Json::Value& a : j["addresses"]) {
        addresses += (addresses.empty() ? "" : ",") + a.asString();
      }
      // A member the decoder did not set reads as null, which converts to "" or 0, so each row
      // keeps the same fourteen columns whatever the report type.
      rows.Field(r.seq).Field(r.agentId).Field(r.type).Field(j["event"].asString());
      rows.Field(j["ip"].asString()).Field(j["time"].asUInt64());
      rows.Field(j["period_minutes"].asUInt64()).Field(j["repeat"].asUInt64());
      rows.Field(j["count"].asUInt64()).Field(j["workstation"].asString());
      rows.Field(j["user"].asString()).Field(j["domain"].asString()).Field(addresses);
      rows.Field(decoded ? std::string() : r.body).EndRow();
      continue;
    }
    if (!decoded) {
      // Type 4 is also the agent's own console report: kept, marked, body as it came.
      j = Json::Value(Json::objectValue);
      j["type"] = r.type;
      j["undecoded"] = Utf8(error);
      j["body"] = Utf8(r.body);
    }
    j["seq"] = static_cast<Json::UInt64>(r.seq);
    j["time_ms"] = static_cast<Json::Int64>(r.timeMs);
    j["agentid"] = Utf8(r.agentId);
    v["reports"].append(j);
    next = r.seq;
  }
  if (tsv) return rows.Response();
  v["next"] = static_cast<Json::UInt64>(next);
  return JsonResponse(v);
}

// Lists uploads after "since" with the size and MD5 of each file but not its content, which
// GetUploadFile hands out by seq and field name.
HttpResponse AdminApi::GetUploads(const HttpRequest& request) {
  Params params = ParseQuery(request.query);
  uint64_t since = UintParam(params, "since", 0, UINT64_MAX);
  bool tsv = WantsTsv(params);
  auto records = ListWaiting<UploadRecord>(p_.notifier, WaitMs(params),
                                           [&] { return p_.uploads->Since(since); });
  if (tsv) {
    // One row per file: seq, path, action, the "action" field, file field, file name, bytes,
    // md5 (an upload without files gives one row with the last four empty).
    TsvRows rows;
    for (const UploadRecord& r : records) {
      auto field = r.fields.find("action");
      // An upload without the form field and one with an empty field look the same in this column.
      std::string actionField = field == r.fields.end() ? std::string() : field->second;
      if (r.files.empty()) {
        // TsvRows writes a tab only once the line holds text. Leading with seq, which is never
        // empty, is what keeps the empty columns after it in place.
        rows.Field(r.seq).Field(r.path).Field(r.action).Field(actionField);
        rows.Field("").Field("").Field("").Field("").EndRow();
      }
      for (const FormPart& f : r.files) {
        rows.Field(r.seq).Field(r.path).Field(r.action).Field(actionField);
        // The MD5 is computed from the kept data on each listing, not stored with the record.
        rows.Field(f.name).Field(f.filename).Field(f.data.size()).Field(Md5Hex(f.data)).EndRow();
      }
    }
    return rows.Response();
  }
  Json::Value v(Json::objectValue);
  v["uploads"] = Json::Value(Json::arrayValue);
  uint64_t next = since;
  for (const UploadRecord& r : records) {
    Json::Value j;
    j["seq"] = static_cast<Json::UInt64>(r.seq);
    j["time_ms"] = static_cast<Json::Int64>(r.timeMs);
    j["peer"] = r.peer;
    j["path"] = Utf8(r.path);
    j["action"] = Utf8(r.action);
    j["fields"] = Json::Value(Json::objectValue);
    for (const auto& [name, value] : r.fields) j["fields"][Utf8(name)] = Utf8(value);
    j["files"] = Json::Value(Json::arrayValue);
    for (const FormPart& f : r.files) {
      Json::Value file;
      file["name"] = Utf8(f.name);
      file["filename"] = Utf8(f.filename);
      file["content_type"] = Utf8(f.contentType);
      file["bytes"] = static_cast<Json::UInt64>(f.data.size());
      file["md5"] = Md5Hex(f.data);
      j["files"].append(file);
    }
    v["uploads"].append(j);
    next = r.seq;
  }
  v["next"] = static_cast<Json::UInt64>(next);
  return JsonResponse(v);
}

HttpResponse AdminApi::GetUploadFile(const HttpRequest& request) {
  Params params = ParseQuery(request.query);
  uint64_t seq = UintParam(params, "seq", 0, UINT64_MAX);
  std::string name = StringParam(params, "name");
  if (name.empty()) name = "upload_file";
  UploadRecord record;
  // 0 is what an absent "seq" gives, so it is answered with 404 without a search.
  if (seq == 0 || !p_.uploads->Find(seq, &record)) {
    Throw(404, "no upload " + std::to_string(seq) + " is kept");
  }
  for (const FormPart& f : record.files) {
    // When several parts share a field name, the first one is returned.
    if (f.name == name) {
      HttpResponse r;
      r.contentType = "application/octet-stream";
      r.body = f.data;
      return r;
    }
  }
  // Throw is marked noreturn, which is why the function may end here without a return value.
  Throw(404, "upload " + std::to_string(seq) + " has no file field " + name);
}

// Polls the fetch log the way GetUploads polls uploads: the same "since", wait and "next". The
// JSON form also names the folder the updates come from.
HttpResponse AdminApi::GetUpdateFetches(const HttpRequest& request) {
  Params params = ParseQuery(request.query);
  uint64_t since = UintParam(params, "since", 0, UINT64_MAX);
  bool tsv = WantsTsv(params);
  auto records = ListWaiting<FetchRecord>(p_.notifier, WaitMs(params),
                                          [&] { return p_.updates->Since(since); });
  if (tsv) {
    TsvRows rows;  // seq, path, status, bytes
    for (const FetchRecord& r : records) {
      rows.Field(r.seq).Field(r.path).Field(r.status).Field(r.bytes).EndRow();
    }
    return rows.Response();
  }
  Json::Value v(Json::objectValue);
  v["fetches"] = Json::Value(Json::arrayValue);
  uint64_t next = since;
  for (const FetchRecord& r : records) {
    Json::Value j;
    j["seq"] = static_cast<Json::UInt64>(r.seq);
    j["time_ms"] = static_cast<Json::Int64>(r.timeMs);
    j["peer"] = r.peer;
    j["path"] = Utf8(r.path);
    j["status"] = r.status;
    j["bytes"] = static_cast<Json::UInt64>(r.bytes);
    v["fetches"].append(j);
    next = r.seq;
  }
  v["next"] = static_cast<Json::UInt64>(next);
  v["root"] = Utf8(p_.updates->root());
  return JsonResponse(v);
}

}  // namespace refserver
