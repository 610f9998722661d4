/*
 * Turns the values of a heartbeat or console event into compact JSON and decides from comm's
 * counters whether a restart is due. All three functions depend only on their arguments.
 */
#include "corvane/agent/heartbeat.h"

#include <json/json.h>

#include "base/include/platform/codec.h"
#include "corvane/agent/json_body.h"

std::string BuildHeartbeatBody(const HeartbeatInfo& info) {
  Json::Value body(Json::objectValue);
  body["policyid"] = platform::WideToUtf8(info.policyId);
  body["policymd5"] = platform::WideToUtf8(info.policyMd5);
  body["ver"] = platform::WideToUtf8(info.version);
  body["cmd"] = info.commandConnected ? 1 : 0;
  // Sent as decimal text, so a JSON reader that keeps numbers as doubles loses no high bits; with
  // no module features the value is "1".
  body["features"] = std::to_string(info.moduleFeatures | kAgentFeatureBit);
  body["req_features"] = std::to_string(info.requestedFeatures);
  body["err"] = std::to_string(info.moduleErrors);
  return JsonCompact(body);
}

bool NeedsCommRestart(const uint32_t words[kCommErrorWords]) {
  if (words[kCommAuthFailures] != 0) return false;  // authentication is still being retried
  // Both limits are exclusive: 3 lost reports do not trigger a restart, 4 do.
  return words[kCommReportLost] > 3 || words[kCommCommandLost] > 10;
}

std::string BuildConsoleEventBody(int event, int64_t nowSeconds) {
  Json::Value body(Json::objectValue);
  body["id"] = 3;
  body["int1"] = event;
  body["int2"] = static_cast<Json::UInt>(static_cast<uint64_t>(nowSeconds) & 0xFFFFFFFFu);
  return JsonCompact(body);
}
