// The reporting messages the module sends to the server: their types and JSON bodies
// (compact, keys sorted, text in UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "warden/warden/warden_event.h"

namespace warden {

constexpr uint32_t kLoginEventReport = 4;
constexpr uint32_t kBlockedListReport = 7;
constexpr uint32_t kLogonSuccessReport = 8;

// Type 4: {"id":2,"int1":type,"int2":time,"int3":period (both low 32 bits),"int4":repeat,
// "int5":count,"str1":address,"str2":workstation,"str3":user,"str4":domain}.
std::string LoginEventReportJson(const std::wstring& address, const LoginEvent& event,
                                 uint32_t repeat);
// Type 7: {"iplist":"\"a\",\"b\""} - each address quoted, separated by commas.
std::string BlockedListReportJson(const std::vector<std::wstring>& addresses);
// Type 8: {"ip":..,"station":..,"username":..}.
std::string LogonSuccessReportJson(const std::wstring& address, const std::wstring& user,
                                   const std::wstring& workstation);

}  // namespace warden
