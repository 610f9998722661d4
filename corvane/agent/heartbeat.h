// The heartbeat's body and the connection check's rule: pure functions over the values the
// controller gathers.
#pragma once

#include <cstdint>
#include <string>

#include "common/common/comm/comm.h"

struct HeartbeatInfo {
  std::wstring policyId;
  std::wstring policyMd5;
  std::wstring version;
  bool commandConnected = false;
  uint64_t moduleFeatures = 0;  // from module message 101; 0 when no module answered
  uint64_t requestedFeatures = 0;
  uint64_t moduleErrors = 0;  // from module message 103
};

// The bit the agent always reports as a feature of its own.
inline constexpr uint64_t kAgentFeatureBit = 1;

// Compact JSON, keys in ascending order: "cmd" (integer), "err", "features" (with the agent's
// bit set), "policyid", "policymd5", "req_features", "ver" (strings).
std::string BuildHeartbeatBody(const HeartbeatInfo& info);

// True when comm should be restarted: no authentication failure pending, and more than 3
// reporting or more than 10 command connections lost.
bool NeedsCommRestart(const uint32_t words[kCommErrorWords]);

// The console control message (type 4): {"id":3,"int1":event,"int2":low 32 bits of now}.
std::string BuildConsoleEventBody(int event, int64_t nowSeconds);
