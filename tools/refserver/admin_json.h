// Helpers the admin API's route handlers share: JSON bodies and members, query parameters,
// errors thrown as statuses, waits for a change.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/refserver/change_notifier.h"
#include "tools/refserver/field_escape.h"
#include "tools/refserver/http_message.h"

namespace refserver {

using Params = std::map<std::string, std::string>;

// Thrown inside a handler to answer with an error status; caught in AdminApi::Serve.
struct AdminError {
  int status;
  std::string message;
};

[[noreturn]] void Throw(int status, const std::string& message);

// JSON strings must be UTF-8: invalid bytes become U+FFFD here (the tsv form is exact).
std::string Utf8(const std::string& bytes);
HttpResponse JsonResponse(const Json::Value& value, int status = 200);
// Text (at most a frame's size) that holds one JSON object, nested at most 64 deep; false
// otherwise. Never throws.
bool ParseJsonObject(const std::string& text, Json::Value* out);
// The request body as a JSON object (an empty body gives an empty object); 400 otherwise.
Json::Value ParseBody(const HttpRequest& request);
std::string StringMember(const Json::Value& root, const char* name, const std::string& fallback);
// A member the agent sends as decimal text (or a number); 0 when absent or not a number.
uint64_t DecimalMember(const Json::Value& root, const char* name);
uint64_t UintMember(const Json::Value& root, const char* name, uint64_t fallback, uint64_t max);
uint64_t UintParam(const Params& params, const char* name, uint64_t fallback, uint64_t max);
std::string StringParam(const Params& params, const char* name);
bool WantsTsv(const Params& params);
int WaitMs(const Params& params);

// A command body: compact JSON without the line feed.
std::string CompactJson(const Json::Value& v);
// The "syncpolicy" body the agent reads: all values strings.
std::string SyncPolicyBody(const std::string& id, const std::string& key, const std::string& md5);

// One tab-separated line of escaped fields.
class TsvRows {
 public:
  TsvRows& Field(const std::string& text) {
    line_ += (line_.empty() ? "" : "\t") + EscapeField(text);
    return *this;
  }
  TsvRows& Field(uint64_t v) { return Field(std::to_string(v)); }
  void EndRow() {
    body_ += line_ + "\n";
    line_.clear();
  }
  HttpResponse Response() const {
    HttpResponse r;
    r.contentType = "text/tab-separated-values";
    r.body = body_;
    return r;
  }

 private:
  std::string line_;
  std::string body_;
};

// Runs `list` until it finds something or wait_ms passed.
template <class T>
std::vector<T> ListWaiting(ChangeNotifier* notifier, int waitMs,
                           const std::function<std::vector<T>()>& list) {
  std::vector<T> found;
  notifier->WaitFor(waitMs, [&] {
    found = list();
    return !found.empty();
  });
  return found;
}

}  // namespace refserver
