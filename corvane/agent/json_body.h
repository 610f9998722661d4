// Reading the JSON bodies of server commands.
#pragma once

#include <json/json.h>

#include <string>

// Parses text as one JSON object. False for null, malformed text or another JSON type.
bool ParseJsonObject(const char* text, Json::Value* root);
// A string member as wide text (UTF-8); a missing member, or one that is no string, reads as
// empty.
std::wstring JsonStringMember(const Json::Value& root, const char* key);
// Compact serialisation, no white space, members in ascending key order.
std::string JsonCompact(const Json::Value& value);
