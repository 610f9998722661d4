// The policy store: policies sealed with the tenant key (Base64 of the RSA envelope, what the
// agent opens with its user.key), kept by download key for the HTTP policy server and, when
// a redis-server is configured, written there under the same key for the agent's GET.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/refserver/console.h"
#include "tools/refserver/fleet_state.h"
#include "tools/refserver/http_message.h"
#include "tools/refserver/redis_client.h"
#include "tools/refserver/rsa_key.h"

namespace refserver {

// Where the HTTP policy server answers when no --policy-uri is given.
constexpr const char* kDefaultPolicyUri = "/policy/";

struct PolicyEntry {
  std::string id;
  std::string key;        // download key: the store key and the tail of the HTTP path
  std::string xml;        // the plain policy document
  std::string sealed;     // what the agent downloads
  std::string md5;        // lower-case MD5 of xml: the agent's "policymd5"
  std::string sealedMd5;  // lower-case MD5 of sealed
  bool inRedis = false;   // written to the redis-server
  int64_t timeMs = 0;
  uint64_t httpHits = 0;  // GETs of the HTTP policy server
};

// Lower-case hexadecimal MD5 of bytes.
std::string Md5Hex(const std::string& bytes);

// Ids and keys travel in an INI value, an inline Redis command and a URL path: letters,
// digits and "._-:" only, 1 to 128 characters.
bool IsPolicyName(const std::string& text);

class PolicyStore {
 public:
  // tenantKey: the tenant's private key (the store keeps its own reference).
  PolicyStore(EVP_PKEY* tenantKey, RedisWriter redis, std::string uriPrefix, Console* console,
              FleetState* state);

  // Takes the policies the fleet state holds (stored before a restart, or by another
  // process). Called before the listeners start, and again on a "policy" event.
  void LoadFromState();

  struct PutResult {
    int status = 200;  // 200 stored, 400 bad id/key/xml, 502 the redis-server refused
    std::string error;
    PolicyEntry entry;
  };
  // Seals xml and stores it under key (empty: "policy_<id>"). With a redis-server configured
  // the entry is kept only once the SET succeeded. Thread-safe.
  PutResult Put(const std::string& id, const std::string& xml, const std::string& key);
  bool Find(const std::string& key, PolicyEntry* out) const;
  // The newest entry stored with that id.
  bool FindById(const std::string& id, PolicyEntry* out) const;
  std::vector<PolicyEntry> List() const;

  const RedisWriter& redis() const { return redis_; }
  const std::string& uriPrefix() const { return uriPrefix_; }

  // The HTTP policy server: GET <uri prefix><key> answers the sealed text; anything else
  // 404 with an empty body (the agent writes whatever body it gets, so no error text).
  HttpResponse Serve(const HttpRequest& request, const std::string& peer);

 private:
  PKey key_;
  const RedisWriter redis_;
  const std::string uriPrefix_;
  Console* const console_;
  FleetState* const state_;

  mutable std::mutex mu_;
  std::map<std::string, PolicyEntry> entries_;  // GUARDED_BY(mu_), by key
  std::map<std::string, std::string> byId_;     // GUARDED_BY(mu_), id -> newest key
};

}  // namespace refserver
