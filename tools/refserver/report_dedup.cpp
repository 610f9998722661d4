#include "tools/refserver/report_dedup.h"

#include <openssl/evp.h>

#include <cstring>

namespace refserver {
namespace {

constexpr uint32_t kHeartbeat = 1;

}  // namespace

size_t ReportDedup::DigestHash::operator()(const Digest& d) const {
  size_t h = 0;
  std::memcpy(&h, d.data(), sizeof(h));
  return h;
}

bool ReportDedup::IsResend(const std::string& agentId, uint64_t connection, uint32_t type,
                           std::string_view body, int64_t nowMs) {
  if (type == kHeartbeat) return false;
  // The type goes in front of the body, so equal bodies of two types differ.
  Digest digest{};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool hashed = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                EVP_DigestUpdate(ctx, &type, sizeof(type)) == 1 &&
                EVP_DigestUpdate(ctx, body.data(), body.size()) == 1 &&
                EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!hashed) return false;  // keep the report rather than drop one we cannot compare

  std::lock_guard<std::mutex> lock(mu_);
  AgentSeen& seen = agents_[agentId];
  while (!seen.order.empty() && seen.order.front().ms < nowMs - kResendWindowMs) {
    const Seen& old = seen.order.front();
    auto it = seen.counts.find(old.digest);
    if (it != seen.counts.end()) {
      auto c = it->second.find(old.connection);
      if (c != it->second.end() && --c->second == 0) it->second.erase(c);
      if (it->second.empty()) seen.counts.erase(it);
    }
    seen.order.pop_front();
  }
  bool resend = false;
  auto it = seen.counts.find(digest);
  if (it != seen.counts.end()) {
    // Connections are numbered in the order they came: an earlier one has a smaller number.
    resend = !it->second.empty() && it->second.begin()->first < connection;
  }
  // A resend is remembered too, so a second failure and resend within the window is caught
  // against this connection as well.
  seen.order.push_back(Seen{nowMs, connection, digest});
  seen.counts[digest][connection]++;
  if (resend) dropped_++;
  return resend;
}

uint64_t ReportDedup::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

}  // namespace refserver
