// The cloud metadata service on the loopback: GET of the three paths the agent asks, each
// answering with its plain-text value. A value not set answers 404 with an empty body (the
// agent's HTTP client does not look at the status, so an error text would pass as a value).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tools/refserver/console.h"
#include "tools/refserver/http_message.h"

namespace refserver {

// Names of the values, as the admin API and the command line take them.
constexpr const char* kMetaMasterAddr = "zel-master-addr";
constexpr const char* kMetaTenantId = "tenant-id";
constexpr const char* kMetaInstanceUuid = "instance-uuid";

class MetadataService {
 public:
  explicit MetadataService(Console* console) : console_(console) {}

  // False for a name that is not one of the three.
  bool Set(const std::string& name, std::optional<std::string> value);
  std::map<std::string, std::optional<std::string>> Values() const;
  // GET requests answered per name.
  std::map<std::string, uint64_t> Hits() const;

  HttpResponse Serve(const HttpRequest& request, const std::string& peer);

 private:
  Console* const console_;
  mutable std::mutex mu_;
  std::map<std::string, std::optional<std::string>> values_ = {
      {kMetaMasterAddr, std::nullopt},
      {kMetaTenantId, std::nullopt},
      {kMetaInstanceUuid, std::nullopt}};  // GUARDED_BY(mu_)
  std::map<std::string, uint64_t> hits_;   // GUARDED_BY(mu_)
};

}  // namespace refserver
