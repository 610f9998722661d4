/*
 * Translates between the warden module's compact JSON and XML forms and readable values. Incoming
 * reports are checked by type, parsed as an object, and copied member by member under descriptive
 * names. In the other direction, a settings object becomes the attributes of one policy element.
 * Both directions build their result in a local value and hand it over at the end, so a failure
 * leaves the caller's output untouched and sets the error text.
 */
#include "tools/refserver/warden_wire.h"

#include <json/reader.h>

#include <cctype>
#include <memory>

#include "tools/refserver/admin_json.h"

namespace refserver {
namespace {

bool ParseObject(const std::string& body, Json::Value* root, std::string* error) {
  if (!ParseJsonObject(body, root)) {
    *error = "the report body is not a json object";
    return false;
  }
  return true;
}

// Copies root[from] to out[to] when it is of the wanted kind; false (with *error) otherwise.
bool Member(const Json::Value& root, const char* from, bool integer, Json::Value* out,
            const char* to, std::string* error) {
  // A missing member reads as a null value, which is neither integral nor a string, so it is
  // refused like one of the wrong kind. isIntegral also accepts a real with a whole value, such as
  // 5.0.
  const Json::Value& v = root[from];
  if (integer ? !v.isIntegral() : !v.isString()) {
    *error = std::string("\"") + from + "\" must be " + (integer ? "an integer" : "a string");
    return false;
  }
  (*out)[to] = v;
  return true;
}

// Narrower than XML itself: a colon, for instance, is refused. The casts to unsigned char matter
// because isalpha and isalnum are undefined for negative char values.
bool IsXmlName(const std::string& name) {
  if (name.empty()) return false;
  auto first = static_cast<unsigned char>(name[0]);
  if (!std::isalpha(first) && name[0] != '_') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

const char* WardenEventName(int64_t type) {
  // The position in the table is the event code, so the order of the names must not change, and a
  // new name needs the bound below raised too.
  static const char* const kNames[] = {"EventAttack",    "EventRefused", "EventLoginWhileBlocked",
                                       "EventUnblocked", "EventBlocked", "EventNoAddress"};
  return type >= 0 && type < 6 ? kNames[type] : "unknown";
}

// For "a","b" the first pass finds the closing quote at 2, takes a, sees the comma at 3 and
// continues at 4; the second takes b and ends at 7, the size. Empty text is a valid empty list,
// and a lone pair of quotes yields one empty address.
bool ParseBlockedList(const std::string& text, std::vector<std::string>* addresses) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') return false;
    size_t close = text.find('"', i + 1);
    if (close == std::string::npos) return false;
    out.push_back(text.substr(i + 1, close - i - 1));
    i = close + 1;
    if (i < text.size()) {
      if (text[i] != ',') return false;
      // Without this test the loop would end normally after the comma and accept the text.
      if (++i == text.size()) return false;  // a trailing comma
    }
  }
  *addresses = std::move(out);
  return true;
}

bool DecodeWardenReport(uint32_t type, const std::string& body, Json::Value* out,
                        std::string* error) {
  Json::Value root;
  Json::Value v(Json::objectValue);
  v["type"] = type;
  // Tested before parsing, so an unsupported type is reported as such even when the body is
  // malformed too.
  if (type != kWardenEventReport && type != kWardenBlockedList && type != kWardenLogon) {
    *error = "not a warden report type";
    return false;
  }
  if (!ParseObject(body, &root, error)) return false;
  if (type == kWardenEventReport) {
    // The chain stops at the first bad member, so the error names that one. The short wire names
    // get their meaning from this mapping.
    if (!Member(root, "int1", true, &v, "event_code", error) ||
        !Member(root, "str1", false, &v, "ip", error) ||
        !Member(root, "int2", true, &v, "time", error) ||
        !Member(root, "int3", true, &v, "period_minutes", error) ||
        !Member(root, "int4", true, &v, "repeat", error) ||
        !Member(root, "int5", true, &v, "count", error) ||
        !Member(root, "str2", false, &v, "workstation", error) ||
        !Member(root, "str3", false, &v, "user", error) ||
        !Member(root, "str4", false, &v, "domain", error)) {
      return false;
    }
    // The numeric code stays beside the name, so a code reported as "unknown" can still be
    // identified.
    v["event"] = WardenEventName(v["event_code"].asInt64());
    // The period travels as its low 32 bits: all ones is a permanent block.
    v["permanent"] = v["period_minutes"].asUInt64() == 0xFFFFFFFFull;
  } else if (type == kWardenBlockedList) {
    std::vector<std::string> addresses;
    if (!root["iplist"].isString() || !ParseBlockedList(root["iplist"].asString(), &addresses)) {
      *error = "\"iplist\" must be a text of quoted addresses separated by commas";
      return false;
    }
    // Assigned before the loop so that an empty list comes out as [] and not as null.
    v["addresses"] = Json::Value(Json::arrayValue);
    for (const std::string& a : addresses) v["addresses"].append(a);
  } else {
    if (!Member(root, "ip", false, &v, "ip", error) ||
        !Member(root, "username", false, &v, "user", error) ||
        !Member(root, "station", false, &v, "workstation", error)) {
      return false;
    }
  }
  *out = std::move(v);
  return true;
}

// Works in one pass over the input, so the ampersands it inserts are not escaped again: a&<b
// becomes a&amp;&lt;b.
std::string XmlAttributeEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool BuildWardenPolicyXml(const std::string& policyId, const Json::Value& settings,
                          std::string* xml, std::string* error) {
  if (!settings.isObject()) {
    *error = "\"settings\" must be an object";
    return false;
  }
  std::string attributes;
  // JsonCpp returns member names in sorted order, so equal settings give the same attribute order.
  for (const std::string& name : settings.getMemberNames()) {
    const Json::Value& v = settings[name];
    // modname and enable are written by the template below; a second copy would repeat an
    // attribute, which XML forbids. Names are checked because they go out unescaped, unlike the
    // values.
    if (!IsXmlName(name) || name == "modname" || name == "enable") {
      *error = "\"" + name + "\" cannot be a warden policy attribute";
      return false;
    }
    std::string text;
    if (v.isBool()) {
      text = v.asBool() ? "true" : "false";
    } else if (v.isIntegral()) {
      // Unsigned is tried first so that values above the signed 64-bit maximum keep their digits;
      // a negative number such as -5 fails that test and takes the signed branch.
      text = v.isUInt64() ? std::to_string(v.asUInt64()) : std::to_string(v.asInt64());
    } else if (v.isString()) {
      text = v.asString();
    } else {
      *error = "\"" + name + "\" must be a boolean, an integer or a string";
      return false;
    }
    attributes += " " + name + "=\"" + XmlAttributeEscape(text) + "\"";
  }
  *xml = "<policygroup id=\"" + XmlAttributeEscape(policyId) +
         "\">\n  <policy modname=\"warden\" enable=\"true\"" + attributes + "/>\n</policygroup>\n";
  return true;
}

}  // namespace refserver
