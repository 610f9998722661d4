// The file firewall backend: its line format, duplicates, updates and what a rewrite keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/include/platform/firewall/firewall_file.h"
#include "tests/support/warden_fw_fixture.h"

namespace {

using platform::FileFirewallRules;
using platform::FwRule;

// The protocol, the flags, the profiles and the application and service names keep FwRule's
// defaults, so a test that depends on one of them sets it itself. The port and address texts are
// filled so that UpdateRule has non-empty texts to copy.
FwRule Rule(const std::wstring& name, const std::wstring& description) {
  FwRule rule;
  rule.name = name;
  rule.description = description;
  rule.localPorts = L"3389,135,445";
  rule.remotePorts = L"*";
  rule.localAddresses = L"*";
  rule.remoteAddresses = L"203.0.113.7";
  return rule;
}

// The name holds a tab, a backslash, a newline and a carriage return. A tab separates the fields
// of a rule line and a backslash starts an escape, so unescaped they would shift the fields or
// break the line.
TEST(FirewallFileFormat, EveryFieldSurvivesARoundTripIncludingEscapes) {
  FwRule rule = Rule(L"name\twith\\odd\nchars\r", L"d\u00e9scription, 2");
  rule.applicationName = L"/usr/sbin/sshd";
  rule.serviceName = L"ssh";
  rule.protocol = 17;
  rule.inbound = false;
  rule.allow = true;
  rule.enabled = false;
  rule.profiles = 4;
  std::string line = platform::FormatRuleLine(rule);
  // A raw newline would end the rule early and leave its rest in the file as a line of its own.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  FwRule back;
  ASSERT_TRUE(platform::ParseRuleLine(line, &back)) << line;
  EXPECT_TRUE(back == rule);
}

// A whole line has 13 tab-separated fields. The first case has three; each of the others has all
// 13 with one bad value, so the refusal can only come from that value.
TEST(FirewallFileFormat, BrokenRuleLinesAreRefused) {
  struct Case {
    const char* why;
    std::string line;
  } cases[] = {
      {"too few fields", "rule=a\tb\tc"},
      {"empty name", "rule=\td\t\t\t6\t\t\t\t\t1\t0\t1\t1"},
      {"protocol not a number", "rule=n\td\t\t\ttcp\t\t\t\t\t1\t0\t1\t1"},
      {"flag not 0/1", "rule=n\td\t\t\t6\t\t\t\t\tyes\t0\t1\t1"},
      {"unknown escape", "rule=n\\q\td\t\t\t6\t\t\t\t\t1\t0\t1\t1"},
      {"negative profiles", "rule=n\td\t\t\t6\t\t\t\t\t1\t0\t1\t-1"},
  };
  for (const auto& c : cases) {
    FwRule rule;
    EXPECT_FALSE(platform::ParseRuleLine(c.line, &rule)) << c.why;
  }
}

class FirewallFileTest : public ::testing::Test {
 protected:
  testing_support::WardenFwInstall install_;
  // Declared after install_ because its initializer asks install_ for the path, and members are
  // built in the order of their declaration.
  FileFirewallRules rules_{install_.Path("firewall/rules.txt")};
};

TEST_F(FirewallFileTest, MissingFileIsAnEnabledFirewallWithoutRules) {
  bool enabled = false;
  ASSERT_TRUE(rules_.IsFirewallEnabled(&enabled));
  EXPECT_TRUE(enabled);
  // Starts with a rule in it, so the empty result below proves that EnumRules clears the caller's
  // vector.
  std::vector<FwRule> found{Rule(L"x", L"y")};
  ASSERT_TRUE(rules_.EnumRules(L"", &found));
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(rules_.RemoveRule(L"nothing"));
}

TEST_F(FirewallFileTest, DuplicatesAreListedAndRemovedTogether) {
  ASSERT_TRUE(rules_.AddRule(Rule(L"__corvane_1.2.3.4", L"1,2")));
  ASSERT_TRUE(rules_.AddRule(Rule(L"other", L"")));
  ASSERT_TRUE(rules_.AddRule(Rule(L"__CORVANE_1.2.3.4", L"3,4")));
  ASSERT_TRUE(rules_.AddRule(Rule(L"__corvane_1.2.3.4", L"5,6")));
  std::vector<FwRule> found;
  ASSERT_TRUE(rules_.EnumRules(L"__corvane_", &found));
  ASSERT_EQ(found.size(), 3u);  // the prefix is compared without regard to case
  EXPECT_EQ(found[0].description, L"1,2");
  EXPECT_EQ(found[2].description, L"5,6");

  ASSERT_TRUE(rules_.RemoveRule(L"__corvane_1.2.3.4"));  // names are compared exactly
  // An empty prefix matches every name. Of the four rules the two spelled exactly like the
  // argument are gone, which leaves two in their old order.
  ASSERT_TRUE(rules_.EnumRules(L"", &found));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, L"other");
  EXPECT_EQ(found[1].name, L"__CORVANE_1.2.3.4");
}

TEST_F(FirewallFileTest, UpdateChangesTheFirstRuleOfTheNameAndOnlyNonEmptyTexts) {
  FwRule first = Rule(L"r", L"1,720");
  // The stored rule has no local ports while the wanted one has some, which sets up the case of a
  // text that was empty before the update.
  first.localPorts.clear();
  ASSERT_TRUE(rules_.AddRule(first));
  ASSERT_TRUE(rules_.AddRule(Rule(L"r", L"old second")));
  FwRule wanted = Rule(L"r", L"2,1440");
  wanted.profiles = 1;
  ASSERT_TRUE(rules_.UpdateRule(wanted));
  std::vector<FwRule> found;
  ASSERT_TRUE(rules_.EnumRules(L"r", &found));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].description, L"2,1440");
  EXPECT_EQ(found[0].localPorts, L"");  // empty before: left empty
  EXPECT_EQ(found[0].profiles, 1u);
  EXPECT_EQ(found[1].description, L"old second");

  errno = 0;
  // Updating a name that has no rule returns false, whereas RemoveRule returns true for one.
  EXPECT_FALSE(rules_.UpdateRule(Rule(L"absent", L"1,1")));
}

// The file goes in with CRLF on its first three lines. The searches below want each text followed
// directly by a line feed, so they also show that a rewrite drops the carriage returns.
TEST_F(FirewallFileTest, RewriteKeepsCommentsAndLinesItCannotRead) {
  install_.install().WriteFile("firewall/rules.txt",
                               "# written by hand\r\n"
                               "public_enabled=0\r\n"
                               "rule=broken line\r\n"
                               "something else\n");
  bool enabled = true;
  ASSERT_TRUE(rules_.IsFirewallEnabled(&enabled));
  EXPECT_FALSE(enabled);
  ASSERT_TRUE(rules_.AddRule(Rule(L"__corvane_10.0.0.1", L"1,2")));
  ASSERT_TRUE(rules_.EnableDroppedLogging());
  std::string text = install_.install().ReadFile("firewall/rules.txt");
  EXPECT_NE(text.find("# written by hand\n"), std::string::npos) << text;
  EXPECT_NE(text.find("rule=broken line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("something else\n"), std::string::npos) << text;
  EXPECT_NE(text.find("public_enabled=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dropped_logging=1\n"), std::string::npos) << text;
  std::vector<FwRule> found;
  ASSERT_TRUE(rules_.EnumRules(L"", &found));
  // The broken line stays in the file but is not listed as a rule.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, L"__corvane_10.0.0.1");
}

// A missing file reads as no rules, but one that exists and can't be read must fail. AddRule has
// to refuse as well, since a rewrite based on an empty reading would lose the rules already there.
TEST_F(FirewallFileTest, AnUnreadableFileIsAFailureNotAnEmptyFirewall) {
  install_.install().WriteFile("firewall/rules.txt/inner", "x");  // the path is a folder now
  std::vector<FwRule> found;
  EXPECT_FALSE(rules_.EnumRules(L"", &found));
  EXPECT_FALSE(rules_.AddRule(Rule(L"a", L"b")));
}

}  // namespace
