/*
 * Wraps JSON parsing and writing for command bodies, so that callers get false or an empty string
 * for bad input. ParseJsonObject comes first, since JsonStringMember looks up keys and needs an
 * object.
 */
#include "corvane/agent/json_body.h"

#include <cstring>

#include "base/include/platform/codec.h"
#include "base/include/platform/json_parse.h"
#include "base/include/platform/log_escape.h"

bool ParseJsonObject(const char* text, Json::Value* root) {
  if (text == nullptr) return false;
  // One byte past the limit is enough to know the body is too large.
  const size_t length = ::strnlen(text, platform::kJsonMaxBytes + 1);
  // Valid JSON such as [1] or "x" parses but is still refused.
  return platform::ParseJson(std::string_view(text, length), root) == platform::JsonStatus::kOk &&
         root->isObject();
}

std::string BodyForLog(const char* body) {
  return body == nullptr ? std::string() : platform::EscapeForLog(body);
}

std::wstring JsonStringMember(const Json::Value& root, const char* key) {
  const Json::Value& value = root[key];
  return value.isString() ? platform::Utf8ToWide(value.asString()) : std::wstring();
}

std::string JsonCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}
