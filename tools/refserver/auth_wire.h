// The authentication exchange as bytes: the agent's request frame and request text, and the
// server's reply. Pure functions, no sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/include/platform/decimal.h"
#include "tools/refserver/aes_envelope.h"

namespace refserver {

constexpr uint32_t kAuthMessageType = 2;
// Bound on the request's length field (a real request is under 2 KiB).
constexpr uint32_t kMaxAuthRequestBytes = 65536;
constexpr uint32_t kMaxAuthReplyBytes = 8192;
// The reply length that tells the agent its stored identifier is not valid.
constexpr uint32_t kInvalidIdReplyBytes = 4;

// The request frame after its 4-byte length field.
struct AuthFrame {
  uint32_t type = 0;
  uint64_t userId = 0;
  char variant = 0;    // '0'..'3'
  std::string sealed;  // Base64 text of the RSA envelope of the request text
};

// `rest` is the bytes the length field announced. False with *error on a frame of the wrong
// layout, type or variant.
bool ParseAuthFrame(std::string_view rest, AuthFrame* out, std::string* error);

inline bool VariantHasAgentId(char variant) { return variant == '1' || variant == '3'; }
inline bool VariantIsZel(char variant) { return variant == '2' || variant == '3'; }

// The opened request text: [agent id,] computer name, addresses joined by '-',
// [tenant, instance, start time,] Base64 of the agent's fresh public key PEM.
struct AuthRequest {
  char variant = 0;
  std::string agentId;
  std::string computerName;
  std::vector<std::string> addresses;
  std::string tenantId;
  std::string instanceId;
  uint64_t startTime = 0;
  std::string publicKeyPem;  // the PEM text, its terminating zero byte removed
};

bool ParseAuthRequest(char variant, std::string_view text, AuthRequest* out, std::string* error);

// "user id,agent id,key hex" or, with both hosts given, the five-field form.
std::string BuildAuthReplyText(std::string_view userIdText, std::string_view agentId,
                               const ChannelKey& key, std::string_view cmdHost = {},
                               std::string_view reportHost = {}, bool fiveFields = false);
// The 4-byte length followed by the payload.
std::string FrameAuthReply(std::string_view payload);
// The reply that makes the agent drop its stored identifier.
std::string InvalidIdReply();

// The refserver reads its numbers as the agent's own state files do.
using platform::ParseDecimal;

}  // namespace refserver
