// Reading the JSON bodies of server commands.
#pragma once

#include <json/json.h>

#include <string>

// Parses text as one JSON object within the limits of platform/json_parse.h. False for null,
// malformed, too large or too deeply nested text, or another JSON type. Never throws.
bool ParseJsonObject(const char* text, Json::Value* root);
// A command body as a log line shows it (escaped and cut, platform/log_escape.h); null is empty.
std::string BodyForLog(const char* body);
// A string member as wide text (UTF-8); a missing member, or one that is no string, reads as
// empty.
std::wstring JsonStringMember(const Json::Value& root, const char* key);
// Compact serialisation, no white space, members in ascending key order.
std::string JsonCompact(const Json::Value& value);
