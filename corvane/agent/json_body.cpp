#include "corvane/agent/json_body.h"

#include <cstring>
#include <memory>

#include "base/include/platform/codec.h"

bool ParseJsonObject(const char* text, Json::Value* root) {
  if (text == nullptr) return false;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  const size_t length = std::strlen(text);
  if (!reader->parse(text, text + length, root, &errors)) return false;
  return root->isObject();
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
