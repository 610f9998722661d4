// The protected_ports list: what it takes and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/include/platform/firewall/firewall_rules.h"
#include "tests/support/temp_install.h"

namespace {

TEST(PortListTest, StrictList) {
  const struct {
    const wchar_t* text;
    bool ok;
    std::vector<uint16_t> ports;
  } cases[] = {
      {L"22,3389,135,445", true, {22, 3389, 135, 445}},
      {L" 22 , 3389 ", true, {22, 3389}},  // blanks around an item
      {L"22,22,80", true, {22, 80}},       // a repeated port once
      {L"65535", true, {65535}},
      {L"22, ", false, {}},    // an empty item (this aborted the agent once)
      {L"22 3389", false, {}}, // blanks inside an item (this protected only 22)
      {L"", false, {}},
      {L",22", false, {}},
      {L"0", false, {}},
      {L"022", false, {}},
      {L"65536", false, {}},
      {L"22;3389", false, {}},
      {L"-22", false, {}},
      {L"ssh", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> ports{1};
    EXPECT_EQ(platform::ParsePortList(c.text, &ports), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ports, c.ports) << c.text;
    } else {
      EXPECT_EQ(ports, std::vector<uint16_t>{1}) << c.text;
    }
  }
}

TEST(PortListTest, ABadSettingGivesTheDefault) {
  testing_support::TempInstall install;
  install.UseAsBinDir();
  install.WriteFile("config/platform.ini", "[platform]\r\nprotected_ports=22, \r\n");
  bool refused = false;
  EXPECT_EQ(platform::ProtectedPortsSetting(&refused), (std::vector<uint16_t>{22, 3389, 135, 445}));
  EXPECT_TRUE(refused);
  install.WriteFile("config/platform.ini", "[platform]\r\nprotected_ports=2222\r\n");
  EXPECT_EQ(platform::ProtectedPortsSetting(&refused), std::vector<uint16_t>{2222});
  EXPECT_FALSE(refused);
  EXPECT_EQ(platform::FormatPortList({22, 3389}), "22,3389");
}

}  // namespace
