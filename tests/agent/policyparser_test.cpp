// The policy document rules: which `policy` elements reach the module map, and which texts
// are refused with their line.
#include "corvane/agent/policyparser.h"

#include <gtest/gtest.h>

#include "common/common/logger/logger_state.h"
#include "tests/agent/agent_test_util.h"

namespace {

using testing_support::LogMessages;
using testing_support::TempInstall;

// ParsePolicy needs no installation itself; the temporary one gives the logger a place to write,
// so that the tests can read the error lines back.
class PolicyParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override { logger::ResetForTesting(); }
  TempInstall install_;
};

TEST_F(PolicyParserTest, SelectsModulesByTheAttributeRules) {
  const std::wstring text =
      L"<?xml version=\"1.0\"?><root><policygroup id=\"7\">"
      L"<policy modname=\"warden\" enable=\"TRUE \"><cd failed_count=\"5\"/></policy>"
      L"<policy modname=\"other\" envreq=\"linux\"/>"    // another platform
      L"<policy modname=\"win\" envreq=\" Windows \"/>"  // this platform, any case
      L"<policy modname=\"empty_env\" envreq=\"  \"/>"   // blank envreq: no restriction
      L"<policy modname=\"off\" enable=\" False\"/>"     // disabled
      L"<policy enable=\"true\"/>"                       // no modname: skipped silently
      L"<policy modname=\"warden\"><second/></policy>"   // duplicate: first wins
      L"</policygroup></root>";
  std::map<std::wstring, std::wstring> policies;
  ASSERT_TRUE(ParsePolicy(text, &policies));
  // Of the seven elements warden, win and empty_env remain. Attribute values are compared trimmed
  // and without regard to case, so "TRUE " enables and " False" disables.
  ASSERT_EQ(policies.size(), 3u);
  // The map holds the element's whole text, children included and attribute values untouched.
  EXPECT_EQ(policies[L"warden"],
            L"<policy modname=\"warden\" enable=\"TRUE \"><cd failed_count=\"5\"/></policy>");
  // Uses count because operator[] would insert a missing name and hide the failure.
  EXPECT_EQ(policies.count(L"win"), 1u);
  EXPECT_EQ(policies.count(L"empty_env"), 1u);
  // Skipped elements, the duplicate included, are no errors.
  EXPECT_TRUE(LogMessages(install_.dir(), "ERROR").empty());
}

TEST_F(PolicyParserTest, RefusesTextsThatAreNoPolicy) {
  struct Case {
    const char* name;
    std::wstring text;
    const char* line;
  } cases[] = {
      {"not xml", L"this is { not xml", "load policy failed"},
      {"empty", L"", "load policy failed"},
      {"no policygroup", L"<root><policy modname=\"warden\"/></root>", "select policygroup failed"},
  };
  for (const Case& c : cases) {
    logger::ResetForTesting();
    // The first two cases expect the same line, so one left over from the first would satisfy the
    // second.
    std::remove(install_.Path("log/mylog.log").c_str());
    std::map<std::wstring, std::wstring> policies;
    EXPECT_FALSE(ParsePolicy(c.text, &policies)) << c.name;
    EXPECT_TRUE(policies.empty()) << c.name;
    EXPECT_TRUE(agent_test::Contains(LogMessages(install_.dir(), "ERROR"), c.line)) << c.name;
  }
}

TEST_F(PolicyParserTest, AGroupWithoutModulesIsAnEmptyPolicy) {
  std::map<std::wstring, std::wstring> policies;
  // Failure leaves the map empty as well, so only the return value tells the two apart. The group
  // may also be the root element itself.
  EXPECT_TRUE(ParsePolicy(L"<policygroup/>", &policies));
  EXPECT_TRUE(policies.empty());
}

}  // namespace
