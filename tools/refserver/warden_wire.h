// What the warden module sends and takes, seen from the server: its reports (types 4, 7
// and 8) decoded for people and tests, and the policy element it is started with.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace refserver {

constexpr uint32_t kWardenEventReport = 4;
constexpr uint32_t kWardenBlockedList = 7;
constexpr uint32_t kWardenLogon = 8;

// "EventAttack" .. "EventNoAddress" for 0..5, else "unknown".
const char* WardenEventName(int64_t type);

// Splits the type-7 text "\"a\",\"b\"" into its addresses; false on text of another shape.
bool ParseBlockedList(const std::string& text, std::vector<std::string>* addresses);

// Decodes one report body of type 4, 7 or 8 into *out (its "type" included). False with
// *error for another type, a body that is not a JSON object or members of the wrong kind.
bool DecodeWardenReport(uint32_t type, const std::string& body, Json::Value* out,
                        std::string* error);

// A policy document holding one enabled warden policy element whose attributes are the
// members of settings (booleans as true/false, numbers in decimal, strings as they stand).
// False with *error when settings is not an object, a name is not an XML name, a member is
// of another kind or names modname or enable.
bool BuildWardenPolicyXml(const std::string& policyId, const Json::Value& settings,
                          std::string* xml, std::string* error);

// Text with &, <, >, " and ' escaped for an XML attribute value.
std::string XmlAttributeEscape(const std::string& text);

}  // namespace refserver
