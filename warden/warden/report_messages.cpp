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

std::string BlockedListReportJson(const std::vector<std::wstring>& addresses) {
  std::string list;
  for (const auto& address : addresses) {
    if (!list.empty()) list.push_back(',');
    list.push_back('"');
    list += platform::WideToUtf8(address);
    list.push_back('"');
  }
  Json::Value root(Json::objectValue);
  root["iplist"] = list;
  return Write(root);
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
