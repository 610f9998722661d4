#include "tools/refserver/report_dedup.h"

#include <openssl/evp.h>

namespace refserver {
namespace {

constexpr uint32_t kHeartbeat = 1;
constexpr uint32_t kBlockedList = 7;

}  // namespace

bool ReportDedup::IsResend(const std::string& agentId, const std::string& connection,
                           uint32_t type, std::string_view body, int64_t nowMs) {
  // Heartbeats and blocked-address lists tell the agent's state: taking one twice changes
  // nothing, and the module sends the same list again at every start, which is news.
  if (type == kHeartbeat || type == kBlockedList) return false;
  // The type goes in front of the body, so equal bodies of two types differ.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool hashed = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                EVP_DigestUpdate(ctx, &type, sizeof(type)) == 1 &&
                EVP_DigestUpdate(ctx, body.data(), body.size()) == 1 &&
                EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!hashed) return false;  // keep the report rather than drop one we cannot compare
  static const char kHex[] = "0123456789abcdef";
  std::string key = "corvane:seen:" + agentId + ":";
  for (unsigned int i = 0; i < length; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 15]);
  }
  if (!state_->MarkSeen(key, connection, nowMs, kResendWindowMs)) return false;
  dropped_++;
  return true;
}

}  // namespace refserver
