/*
 * Turns an argument list into a ServeOptions in two stages. A loop sorts the arguments into flags,
 * ports, texts and metadata values, mostly through tables that map option names to fields of a
 * local struct. Checks that need the finished set, such as paired or required options, follow the
 * loop. The first error ends the parse, and the caller's struct is assigned only after the last
 * check has passed.
 */
#include "tools/refserver/serve_options.h"

#include "tools/refserver/auth_wire.h"
#include "tools/refserver/metadata_service.h"

namespace refserver {

bool ParsePort(const std::string& text, uint16_t* port) {
  uint64_t v = 0;
  // The range is checked on the 64-bit value before the cast: 65536 is refused here, while
  // narrowing first would turn it into port 0.
  if (!ParseDecimal(text, &v) || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port) {
  // Splitting at the last colon lets an IPv6 host keep its own colons: "::1:6379" gives host "::1"
  // and port 6379. A text without a colon, or with nothing before it, is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon);
  // Brackets are removed only when something stands between them: "[::1]" becomes "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!ParsePort(text.substr(colon + 1), port) || *port == 0) return false;
  *host = h;
  return true;
}

bool ParseServeOptions(const std::vector<std::string>& args, ServeOptions* out,
                       std::string* error) {
  ServeOptions o;
  // The tables point into o, so a value stored through them lands in its field at once. A new port
  // or text option needs a field and a row here.
  const std::map<std::string, uint16_t*> ports = {
      {"--auth-port", &o.authPort},     {"--cmd-port", &o.cmdPort},
      {"--report-port", &o.reportPort}, {"--meta-port", &o.metaPort},
      {"--admin-port", &o.adminPort},   {"--policy-port", &o.policyPort},
      {"--upload-port", &o.uploadPort}, {"--update-port", &o.updatePort},
      {"--redis-port", &o.redisPort}};
  const std::map<std::string, std::string*> texts = {
      {"--key", &o.keyFile},
      {"--userid", &o.userId},
      {"--token-file", &o.tokenFile},
      {"--redis-host", &o.redisHost},
      {"--redis-password-file", &o.redisPasswordFile},
      {"--policy-uri", &o.policyUri},
      {"--update-dir", &o.updateDir},
      {"--redis-user", &o.redisUser},
      {"--state-redis-user", &o.stateRedisUser},
      {"--state-redis-password-file", &o.stateRedisPasswordFile},
      {"--listen", &o.listen},
      {"--tls-cert", &o.tlsCert},
      {"--tls-key", &o.tlsKey},
      {"--console-dir", &o.consoleDir}};
  std::string stateRedis, reportMaxLen;
  const std::map<std::string, std::string> metadata = {{"--zel-master-addr", kMetaMasterAddr},
                                                       {"--tenant-id", kMetaTenantId},
                                                       {"--instance-uuid", kMetaInstanceUuid}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--adopt-unknown" || a == "--fleet-blocking") {
      (a == "--adopt-unknown" ? o.adoptUnknown : o.fleetBlocking) = true;
      continue;
    }
    if ((a == "--state-redis" || a == "--report-maxlen") && i + 1 < args.size()) {
      (a == "--state-redis" ? stateRedis : reportMaxLen) = args[++i];
      continue;
    }
    bool takesValue = ports.count(a) != 0 || texts.count(a) != 0 || metadata.count(a) != 0;
    if (!takesValue) {
      *error = "unknown option " + a;
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = a + " needs a value";
      return false;
    }
    // The increment consumes the value, so the next round starts at the argument after it. An
    // option given twice keeps its last value.
    const std::string& value = args[++i];
    if (ports.count(a) != 0) {
      if (!ParsePort(value, ports.at(a))) {
        *error = a + " needs a port number from 0 to 65535";
        return false;
      }
    } else if (texts.count(a) != 0) {
      *texts.at(a) = value;
    } else {
      o.metadata[metadata.at(a)] = value;
    }
  }
  if (!stateRedis.empty() && !ParseHostPort(stateRedis, &o.stateRedisHost, &o.stateRedisPort)) {
    *error = "--state-redis needs HOST:PORT";
    return false;
  }
  if (!reportMaxLen.empty() && (!ParseDecimal(reportMaxLen, &o.reportMaxLen) ||
                                o.reportMaxLen == 0 || o.reportMaxLen > 100000000)) {
    *error = "--report-maxlen needs a number from 1 to 100000000";
    return false;
  }
  // The two results differ exactly when one of the pair is set, so both given or both absent
  // passes.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (o.keyFile.empty() || o.userId.empty()) {
    *error = "--key and --userid are required";
    return false;
  }
  *out = std::move(o);
  return true;
}

}  // namespace refserver
