/*
 * Seals policy documents with the tenant's private key, keeps them by download key and serves the
 * sealed text over HTTP. Put checks and seals first, then writes to Redis if configured, then to
 * the maps, and last to the fleet state, so a refused or failed Put leaves the maps as they were.
 * LoadFromState fills the same maps from the fleet state. One mutex guards entries and the id
 * index, and is not held during sealing or the Redis write.
 */
#include "tools/refserver/policy_store.h"

#include <openssl/evp.h>

#include <cctype>

#include "tools/refserver/agent_registry.h"
#include "tools/refserver/base64.h"
#include "tools/refserver/rsa_envelope.h"

namespace refserver {

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest gives an empty string, which callers have to tell from a hash themselves.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High four bits first: the byte 0xa7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

bool IsPolicyName(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    // No slash, blank or percent sign passes, so a key fits into a URL path as a single unescaped
    // segment.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' &&
        c != ':') {
      return false;
    }
  }
  return true;
}

PolicyStore::PolicyStore(EVP_PKEY* tenantKey, RedisWriter redis, std::string uriPrefix,
                         Console* console, FleetState* state)
    : redis_(std::move(redis)), uriPrefix_(std::move(uriPrefix)), console_(console), state_(state) {
  // Takes a reference of its own, so the caller still has to free its own. Without a key the store
  // can still serve, but Put answers 500.
  if (tenantKey != nullptr && EVP_PKEY_up_ref(tenantKey) == 1) key_.reset(tenantKey);
}

void PolicyStore::LoadFromState() {
  std::vector<StoredPolicy> stored = state_->LoadPolicies();  // oldest first
  std::lock_guard<std::mutex> lock(mu_);
  for (StoredPolicy& p : stored) {
    // Creates the entry when the key is new. As the oldest come first, a later policy with the
    // same key or id replaces the earlier one.
    PolicyEntry& e = entries_[p.key];
    // The stored policy carries no hit count, so the count of an entry already in memory is
    // carried over a reload.
    uint64_t hits = e.key == p.key ? e.httpHits : 0;
    e = PolicyEntry{p.id,  p.key,       std::move(p.xml), std::move(p.sealed),
                    p.md5, p.sealedMd5, p.inRedis,        p.timeMs,
                    hits};
    byId_[e.id] = e.key;
  }
}

PolicyStore::PutResult PolicyStore::Put(const std::string& id, const std::string& xml,
                                        const std::string& key) {
  PutResult result;
  auto fail = [&](int status, const std::string& error) {
    result.status = status;
    result.error = error;
    return result;
  };
  if (!IsPolicyName(id) || id == "0") {
    return fail(400, "the policy id must be 1 to 128 letters, digits or ._-: and not \"0\"");
  }
  PolicyEntry e;
  e.id = id;
  // Id "7" without a key gets "policy_7".
  e.key = key.empty() ? "policy_" + id : key;
  // The derived key is checked too: the prefix takes 7 characters, so an id longer than 121 needs
  // an explicit key.
  if (!IsPolicyName(e.key)) {
    return fail(400, "the download key must be 1 to 128 letters, digits or ._-:");
  }
  if (xml.empty()) return fail(400, "the policy document is empty");
  if (!key_) return fail(500, "no tenant key to seal with");
  std::string envelope, error;
  if (!SealWithPrivateKey(xml, key_.get(), &envelope, &error)) return fail(500, error);
  e.xml = xml;
  // The envelope is binary; its Base64 text is what Redis, the fleet state and HTTP clients get.
  e.sealed = EncodeBase64Lines(envelope);
  e.md5 = Md5Hex(xml);
  // Hashes the Base64 text, line breaks included, not the envelope bytes.
  e.sealedMd5 = Md5Hex(e.sealed);
  e.timeMs = WallClockMs();
  if (redis_.configured()) {
    // Comes before the maps are changed, so after a failure here Serve goes on giving out the
    // previous policy.
    if (!redis_.Set(e.key, e.sealed, &error)) {
      console_->Line("[policy] storing " + e.key + " in the redis-server failed: " + error);
      return fail(502, error);
    }
    e.inRedis = true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces the whole entry, its hit count included.
    entries_[e.key] = e;
    byId_[e.id] = e.key;
  }
  // Works on the local copy with the mutex released, so requests are not held up while the policy
  // is saved.
  state_->SavePolicy(
      StoredPolicy{e.id, e.key, e.xml, e.sealed, e.md5, e.sealedMd5, e.inRedis, e.timeMs});
  state_->Publish("policy " + e.key);
  console_->Line("[policy] stored id " + e.id + " key " + e.key + " md5 " + e.md5 + " (" +
                 std::to_string(e.sealed.size()) + " bytes sealed" +
                 (e.inRedis ? ", in redis" : "") + ")");
  // The move comes last because the save, the notice and the console line still read e.
  result.entry = std::move(e);
  return result;
}

bool PolicyStore::Find(const std::string& key, PolicyEntry* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  *out = it->second;
  return true;
}

bool PolicyStore::FindById(const std::string& id, PolicyEntry* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byId_.find(id);
  if (it == byId_.end()) return false;
  auto entry = entries_.find(it->second);
  // An index entry can be outdated: if id "a" was stored under key k and then "b" under the same
  // k, "a" still points to k, but the entry there is now b's.
  if (entry == entries_.end() || entry->second.id != id) return false;
  *out = entry->second;
  return true;
}

std::vector<PolicyEntry> PolicyStore::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PolicyEntry> out;
  for (const auto& [key, e] : entries_) out.push_back(e);
  return out;
}

HttpResponse PolicyStore::Serve(const HttpRequest& request, const std::string& peer) {
  HttpResponse response;
  response.contentType = "text/plain";
  std::string key;
  bool found = false;
  // Only a GET under the prefix is looked up; the rest of the path is the key, compared exactly.
  if (request.method == "GET" && request.path.compare(0, uriPrefix_.size(), uriPrefix_) == 0) {
    key = request.path.substr(uriPrefix_.size());
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      found = true;
      it->second.httpHits++;
      response.body = it->second.sealed;
    }
  }
  // Any method other than GET gives 405, whatever the path; an unknown key or a foreign prefix
  // gives 404.
  if (!found) response.status = request.method == "GET" ? 404 : 405;
  console_->Line("[policy] " + peer + ": " + request.method + " " +
                 EscapeForLog(request.path, 256) + " -> " + std::to_string(response.status));
  return response;
}

}  // namespace refserver
