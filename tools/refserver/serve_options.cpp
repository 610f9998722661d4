#include "tools/refserver/serve_options.h"

#include "tools/refserver/auth_wire.h"
#include "tools/refserver/metadata_service.h"

namespace refserver {

bool ParsePort(const std::string& text, uint16_t* port) {
  uint64_t v = 0;
  if (!ParseDecimal(text, &v) || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

bool ParseServeOptions(const std::vector<std::string>& args, ServeOptions* out,
                       std::string* error) {
  ServeOptions o;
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
      {"--update-dir", &o.updateDir}};
  const std::map<std::string, std::string> metadata = {{"--zel-master-addr", kMetaMasterAddr},
                                                       {"--tenant-id", kMetaTenantId},
                                                       {"--instance-uuid", kMetaInstanceUuid}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--adopt-unknown") {
      o.adoptUnknown = true;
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
  if (o.keyFile.empty() || o.userId.empty()) {
    *error = "--key and --userid are required";
    return false;
  }
  *out = std::move(o);
  return true;
}

}  // namespace refserver
