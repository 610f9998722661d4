/*
 * Builds the JSON texts of the module's reports, converting wide strings to UTF-8 on the way. The
 * blocked list travels as one string of quoted, comma-separated addresses inside the JSON, and is
 * cut into numbered messages when it would exceed the caller's size limit.
 */
#include "warden/warden/report_messages.h"

#include <json/json.h>

#include "base/include/platform/codec.h"

namespace warden {
namespace {

std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

std::string LoginEventReportJson(const std::wstring& address, const LoginEvent& event,
                                 uint32_t repeat) {
  Json::Value root(Json::objectValue);
  root["id"] = 2;
  root["int1"] = event.type;
  // Time and period are cut to their low 32 bits to fit the field: 4294967297 would be sent as 1.
  root["int2"] = static_cast<Json::UInt>(event.time & 0xFFFFFFFFu);
  root["int3"] = static_cast<Json::UInt>(event.period & 0xFFFFFFFFu);
  root["int4"] = repeat;
  root["int5"] = event.count;
  root["str1"] = platform::WideToUtf8(address);
  root["str2"] = platform::WideToUtf8(event.workstation);
  root["str3"] = platform::WideToUtf8(event.user);
  root["str4"] = platform::WideToUtf8(event.domain);
  return Write(root);
}

namespace {

void AppendQuoted(const std::wstring& address, std::string* list) {
  if (!list->empty()) list->push_back(',');
  list->push_back('"');
  *list += platform::WideToUtf8(address);
  list->push_back('"');
}

std::string ListJson(const std::string& list) {
  Json::Value root(Json::objectValue);
  root["iplist"] = list;
  return Write(root);
}

}  // namespace

std::string BlockedListReportJson(const std::vector<std::wstring>& addresses) {
  std::string list;
  for (const auto& address : addresses) AppendQuoted(address, &list);
  return ListJson(list);
}

std::vector<std::string> BlockedListMessages(const std::vector<std::wstring>& addresses,
                                             size_t maxBytes) {
  std::string whole = BlockedListReportJson(addresses);
  if (whole.size() <= maxBytes) return {std::move(whole)};
  // Room for {"iplist":"","part":k,"parts":n} with numbers of up to ten digits.
  constexpr size_t kFrameBytes = 48;
  // The frame is subtracted only from limits above 96, so the unsigned result cannot wrap: 1000
  // leaves 952, while 80 leaves half, 40.
  const size_t budget = maxBytes > kFrameBytes * 2 ? maxBytes - kFrameBytes : maxBytes / 2;
  std::vector<std::string> parts;
  std::string part;
  size_t partJsonBytes = 0;  // the part as a JSON string value: each quote escaped
  // Each address costs its text plus 4 bytes, as both quotes become two characters in the JSON
  // string, and 1 more for a comma unless it opens the part. Twelve plain characters cost 16 bytes
  // first and 17 later.
  for (const auto& address : addresses) {
    const std::string utf8 = platform::WideToUtf8(address);
    // Block keys are plain ASCII; anything else is counted at the most JSON may make of it.
    size_t bytes = (part.empty() ? 0 : 1) + 4;
    for (unsigned char c : utf8) bytes += c < 0x20 || c == '"' || c == '\\' ? 6 : 1;
    // An empty part is never closed, so an address larger than the budget still goes out, in a
    // part of its own.
    if (!part.empty() && partJsonBytes + bytes > budget) {
      parts.push_back(std::move(part));
      part.clear();
      partJsonBytes = 0;
      // The address now opens a new part and needs no comma.
      bytes -= 1;
    }
    AppendQuoted(address, &part);
    partJsonBytes += bytes;
  }
  if (!part.empty()) parts.push_back(std::move(part));
  std::vector<std::string> messages;
  // A second loop, because each message states the total, known only once the whole list is cut.
  // Parts count from 1.
  for (size_t k = 0; k < parts.size(); ++k) {
    Json::Value root(Json::objectValue);
    root["iplist"] = parts[k];
    root["part"] = static_cast<Json::UInt64>(k + 1);
    root["parts"] = static_cast<Json::UInt64>(parts.size());
    messages.push_back(Write(root));
  }
  return messages;
}

std::string LogonSuccessReportJson(const std::wstring& address, const std::wstring& user,
                                   const std::wstring& workstation) {
  Json::Value root(Json::objectValue);
  root["ip"] = platform::WideToUtf8(address);
  root["username"] = platform::WideToUtf8(user);
  root["station"] = platform::WideToUtf8(workstation);
  return Write(root);
}

}  // namespace warden
