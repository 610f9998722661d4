/*
 * Answers GET requests under one path prefix from a small map of named values. Set changes a value
 * but adds no name, and Serve looks up the rest of the path in the same map. One mutex covers the
 * values and the hit counts, and Serve releases it before it writes its console line.
 */
#include "tools/refserver/metadata_service.h"

namespace refserver {
namespace {

constexpr const char* kPathPrefix = "/backend/meta-data/";

}  // namespace

bool MetadataService::Set(const std::string& name, std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(name);
  if (it == values_.end()) return false;
  it->second = std::move(value);
  return true;
}

std::map<std::string, std::optional<std::string>> MetadataService::Values() const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_;
}

std::map<std::string, uint64_t> MetadataService::Hits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hits_;
}

HttpResponse MetadataService::Serve(const HttpRequest& request, const std::string& peer) {
  HttpResponse response;
  response.contentType = "text/plain";
  if (request.method != "GET") {
    response.status = 405;
    return response;
  }
  std::optional<std::string> value;
  // Tells a name without a value from an unknown one; both answer 404, but the console line
  // differs.
  bool known = false;
  std::string prefix = kPathPrefix;
  if (request.path.compare(0, prefix.size(), prefix) == 0) {
    std::string name = request.path.substr(prefix.size());
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find(name);
    if (it != values_.end()) {
      known = true;
      value = it->second;
      // Counted for a known name even while its value is not set, so a 404 can add a hit.
      hits_[name]++;
    }
  }
  // An empty string is a set value and does not become a 404.
  if (value) {
    response.body = *value;
  } else {
    response.status = 404;
  }
  console_->Line("[meta] " + peer + ": GET " + EscapeForLog(request.path, 256) + " -> " +
                 (value   ? "200"
                  : known ? "404 (not set)"
                          : "404"));
  return response;
}

}  // namespace refserver
