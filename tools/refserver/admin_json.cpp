/*
 * Converts between admin requests and typed values, and builds the JSON answers. Most readers
 * throw an AdminError with status 400 on bad input, so their callers can use the result unchecked
 * and the admin port forms the error answer. DecimalMember and ParseJsonObject do not throw for
 * bad input but report it as 0 or false. Nothing here keeps state between calls.
 */
#include "tools/refserver/admin_json.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

#include "base/include/platform/codec.h"
#include "base/include/platform/json_parse.h"
#include "tools/refserver/admin_api.h"
#include "tools/refserver/auth_wire.h"
#include "tools/refserver/channel_wire.h"

namespace refserver {

void Throw(int status, const std::string& message) { throw AdminError{status, message}; }

std::string Utf8(const std::string& bytes) {
  return platform::WideToUtf8(platform::Utf8ToWide(bytes));
}

HttpResponse JsonResponse(const Json::Value& value, int status) {
  HttpResponse r;
  r.status = status;
  r.body = JsonText(value);
  return r;
}

Json::Value ParseBody(const HttpRequest& request) {
  Json::Value root(Json::objectValue);
  // A blank body counts as an empty object, so a request whose members are all optional needs no
  // body.
  if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) return root;
  Json::CharReaderBuilder builder;
  // Without these two settings, text after the object would be ignored and the last of two equal
  // keys would silently win.
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  const char* begin = request.body.data();
  if (!reader->parse(begin, begin + request.body.size(), &root, &errors)) {
    Throw(400, "request body is not json: " + errors);
  }
  // The member readers call isMember, which jsoncpp allows only on objects and null.
  if (!root.isObject()) Throw(400, "request body must be a json object");
  return root;
}

std::string StringMember(const Json::Value& root, const char* name, const std::string& fallback) {
  // Only an absent member gets the fallback; an explicit null is refused as not a string.
  if (!root.isMember(name)) return fallback;
  if (!root[name].isString()) Throw(400, std::string("\"") + name + "\" must be a string");
  return root[name].asString();
}

// Takes 123 or "123", as JavaScript numbers are exact only up to 2^53. Absent, negative and
// malformed values all give 0, so callers cannot tell them from a real 0.
uint64_t DecimalMember(const Json::Value& root, const char* name) {
  const Json::Value& v = root[name];
  uint64_t number = 0;
  if (v.isString()) return ParseDecimal(v.asString(), &number) ? number : 0;
  if (v.isUInt64()) return v.asUInt64();
  return 0;
}

uint64_t UintMember(const Json::Value& root, const char* name, uint64_t fallback, uint64_t max) {
  if (!root.isMember(name)) return fallback;
  const Json::Value& v = root[name];
  // The sign is tested first because asUInt64 throws on negatives. With max 10, the values -1, 1.5
  // and 11 are refused, while 5.0 counts as 5.
  if (!v.isIntegral() || (v.isInt64() && v.asInt64() < 0) || v.asUInt64() > max) {
    Throw(400, std::string("\"") + name + "\" must be an integer from 0 to " + std::to_string(max));
  }
  return v.asUInt64();
}

uint64_t UintParam(const Params& params, const char* name, uint64_t fallback, uint64_t max) {
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  uint64_t v = 0;
  if (!ParseDecimal(it->second, &v) || v > max) {
    Throw(400, std::string("query parameter ") + name + " must be a number up to " +
                   std::to_string(max));
  }
  return v;
}

std::string StringParam(const Params& params, const char* name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool WantsTsv(const Params& params) {
  std::string format = StringParam(params, "format");
  if (format.empty() || format == "json") return false;
  if (format == "tsv") return true;
  Throw(400, "format must be json or tsv");
}

int WaitMs(const Params& params) {
  // The limit of 60000 fits an int, so the cast loses nothing. A longer wait is refused, not
  // shortened.
  return static_cast<int>(UintParam(params, "wait_ms", 0, kMaxAdminWaitMs));
}

bool ParseJsonObject(const std::string& text, Json::Value* out) {
  // Through the platform's bounded parser: jsoncpp's own throws on deep nesting.
  platform::JsonLimits limits;
  limits.maxBytes = kMaxFrameLength;
  // When the text is valid JSON but not an object, out has been filled although the result is
  // false.
  return platform::ParseJson(text, out, limits) == platform::JsonStatus::kOk && out->isObject();
}

std::string CompactJson(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  // An empty indentation puts everything on one line.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v);
}

std::string SyncPolicyBody(const std::string& id, const std::string& key, const std::string& md5) {
  // Building this through the writer escapes quotes in the arguments; jsoncpp writes the members
  // in key order, download_key first.
  Json::Value body(Json::objectValue);
  body["expected_policyid"] = id;
  body["download_key"] = key;
  body["md5"] = md5;
  return CompactJson(body);
}

}  // namespace refserver
