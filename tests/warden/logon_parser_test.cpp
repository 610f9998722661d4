// The logon event parser's table: which records are logon events and where their fields are.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/warden_fw_fixture.h"
#include "warden/warden/logonparser.h"

namespace {

// Each string is named after its own index, so a value such as p13 in a parsed event tells which
// position it was taken from.
warden::EventRecord Record(uint16_t id, size_t strings) {
  warden::EventRecord r;
  r.eventId = id;
  for (size_t i = 0; i < strings; ++i) r.strings.push_back(L"p" + std::to_wstring(i));
  return r;
}

// The number of strings needed is larger than the highest position used: 4625 takes its address
// from position 19, yet 20 strings are refused and 21 accepted.
TEST(LogonParser, TakesEachEventsFieldsFromItsPositions) {
  struct Case {
    uint16_t id;
    size_t strings;
    bool parsed;
    bool success;
    const wchar_t* address;
    const wchar_t* workstation;
    const wchar_t* user;
    const wchar_t* domain;
  } cases[] = {
      {528, 15, true, true, L"p13", L"p6", L"p0", L"p1"},
      {529, 13, true, false, L"p11", L"p5", L"p0", L"p7"},  // domain from position 7
      {4624, 20, true, true, L"p18", L"p11", L"p5", L"p6"},
      {4625, 21, true, false, L"p19", L"p13", L"p5", L"p6"},
      {4625, 30, true, false, L"p19", L"p13", L"p5", L"p6"},  // more strings are fine
      {4625, 20, false, false, L"", L"", L"", L""},           // one short
      {528, 14, false, true, L"", L"", L"", L""},
      {4624, 0, false, true, L"", L"", L"", L""},    // 97+ strings arrive with none
      {4634, 30, false, false, L"", L"", L"", L""},  // logoff: ignored
      {4648, 30, false, false, L"", L"", L"", L""},
  };
  for (const auto& c : cases) {
    std::string why = std::to_string(c.id) + " with " + std::to_string(c.strings) + " strings";
    warden::LogonEvent event;
    ASSERT_EQ(warden::ParseLogonEvent(Record(c.id, c.strings), &event), c.parsed) << why;
    // After a refusal nothing is compared, so the success flag and the texts in those rows have no
    // effect.
    if (!c.parsed) continue;
    EXPECT_EQ(event.success, c.success) << why;
    EXPECT_EQ(event.clientAddress, c.address) << why;
    EXPECT_EQ(event.workstation, c.workstation) << why;
    EXPECT_EQ(event.user, c.user) << why;
    EXPECT_EQ(event.domain, c.domain) << why;
  }
}

// A short record is logged only when its id is one the parser handles. The silent case has to come
// first, because the log keeps growing and the line for 4625 would satisfy a later search for
// "eventid:".
TEST(LogonParser, ShortLogonRecordIsLoggedOtherRecordsAreNot) {
  testing_support::WardenFwInstall install;
  warden::LogonEvent event;
  EXPECT_FALSE(warden::ParseLogonEvent(Record(4634, 2), &event));
  EXPECT_EQ(install.Log().find("eventid:"), std::string::npos);
  EXPECT_FALSE(warden::ParseLogonEvent(Record(4625, 20), &event));
  EXPECT_NE(install.Log().find("eventid:4625 arraysize:20 arrayBound:21"), std::string::npos);
}

}  // namespace
