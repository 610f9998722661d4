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
// The largest report body the reporting channel carries in one frame, with room to spare for
// the message id, the envelope and the frame header (a frame holds at most 1 MiB).
constexpr size_t kMaxReportBytes = 1000000;

// Type 7: {"iplist":"\"a\",\"b\""} - each address quoted, separated by commas.
std::string BlockedListReportJson(const std::vector<std::wstring>& addresses);
// The type-7 messages that carry the list: the one message above while it fits in maxBytes;
// otherwise the list cut into consecutive parts of the same text form, each in a message
// {"iplist":"<part>","part":k,"parts":n} (k = 1..n) of at most maxBytes. The server joins the
// parts' lists with commas, in order, to get the whole list.
std::vector<std::string> BlockedListMessages(const std::vector<std::wstring>& addresses,
                                             size_t maxBytes = kMaxReportBytes);
// Type 8: {"ip":..,"station":..,"username":..}.
std::string LogonSuccessReportJson(const std::wstring& address, const std::wstring& user,
                                   const std::wstring& workstation);

}  // namespace warden
