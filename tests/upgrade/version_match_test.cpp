// Selection rules of the version check: version texts, version requests, address areas and
// the walk over the manifest entries.
#include "upgrade/upgrade/version_match.h"

#include <gtest/gtest.h>

#include "tests/upgrade/updater_test_env.h"

namespace upgrade {
namespace {

using Parts = std::vector<uint32_t>;

// Each row gives a text, whether it parses, and the numbers it must yield. The upper limit of a
// part is probed from both sides: 4294967295 is the largest 32-bit value and is accepted, while
// 4294967296 is refused in the first place and 4294967297 in the second.
TEST(ParseVersion, Table) {
  struct Case {
    const wchar_t* text;
    bool ok;
    Parts parts;
  } cases[] = {
      {L"1.2.3.4", true, {1, 2, 3, 4}},
      {L"01.2", true, {1, 2}},          // leading zero read as a number
      {L"1.0", true, {1, 0}},
      {L"0", true, {0}},
      {L"1..2", false, {}},             // adjacent dots
      {L"1.2.", false, {}},             // trailing dot
      {L".1", false, {}},               // leading dot
      {L"1.00", false, {}},             // "00" is neither "0" nor non-zero
      {L"1.x", false, {}},
      {L"", false, {}},
      {L"4294967295.1", true, {4294967295u, 1}},
      // Parts beyond 32 bits are refused, never cut to another version (4294967296 would
      // read as 0, 4294967297 as 1).
      {L"4294967296.1", false, {}},
      {L"1.4294967297", false, {}},
      {L"99999999999999999999999.1", false, {}},
      {L"-1.0", false, {}},
      {L"+2.0", true, {2, 0}},
  };
  for (const auto& c : cases) {
    Parts parts;
    EXPECT_EQ(ParseVersion(c.text, &parts), c.ok) << platform::WideToUtf8(c.text);
    // On refusal only the return value is checked, so the test says nothing about what is left in
    // the output vector.
    if (c.ok) {
      EXPECT_EQ(parts, c.parts) << platform::WideToUtf8(c.text);
    }
  }
}

TEST(CompareVersions, LongerIsGreaterAndElementsAreUnsigned) {
  // Equal up to the end of the shorter one, so the length decides: 1.0.0 ranks above 1.0, although
  // the extra part is zero.
  EXPECT_EQ(CompareVersions({1, 0, 0}, {1, 0}), 1);
  EXPECT_EQ(CompareVersions({1, 0}, {1, 0, 0}), -1);
  EXPECT_EQ(CompareVersions({1, 2}, {1, 2}), 0);
  // The first differing element decides before length is looked at: 2 beats 1, so the two further
  // parts of 1.9.9 do not matter.
  EXPECT_EQ(CompareVersions({2}, {1, 9, 9}), 1);
  // Read as a signed 32-bit number, 4294967295 would be -1 and rank below 1.
  EXPECT_EQ(CompareVersions({4294967295u}, {1}), 1);
}

// The check is lenient: an empty request, an unknown comparator or a version that cannot be read
// on either side all count as met. Only a request that was understood can fail, such as "> 1.9"
// against 1.9. SelectTarget is stricter about the installed version and offers no update when that
// cannot be parsed.
TEST(MatchVersionRequest, Table) {
  struct Case {
    const wchar_t* installed;
    const wchar_t* request;
    bool holds;
  } cases[] = {
      {L"1.0.0.0", L"", true},
      {L"1.0.0.0", L"  ", true},
      {L"1.0.0.0", L">= 1.0.0.0", true},
      {L"1.0.0.0", L"< 1.0", false},      // 1.0.0.0 is greater than 1.0
      {L"1.2.3.4", L"1.2.3.4", true},     // bare version means equality
      {L"1.2.3.5", L"1.2.3.4", false},
      {L"1.2.3.4", L"!= 1.2.3.4", true},  // unknown comparator never fails
      {L"1.2.3.4", L"= abc", true},       // unparsable request version lets it pass
      {L"bad..v", L"= 1.0", true},        // unparsable installed version lets it pass
      {L"2.0", L"> 1.9", true},
      {L"1.9", L"> 1.9", false},
      {L"1.9", L"<= 1.9", true},
      {L"2.0", L"<= 1.9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchVersionRequest(c.installed, c.request), c.holds)
        << platform::WideToUtf8(c.installed) << " / " << platform::WideToUtf8(c.request);
  }
}

// Uses the same ParseIpv4 as the production header, so the expected bounds are in the same byte
// order as those in IpRange. A bad literal is reported as a test failure and yields 0, and the
// test goes on.
uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_TRUE(ParseIpv4(platform::Utf8ToWide(text), &a)) << text;
  return a;
}

TEST(ParseIpArea, Table) {
  struct Case {
    const wchar_t* text;
    std::vector<std::pair<const char*, const char*>> ranges;
  } cases[] = {
      {L"all", {{"0.0.0.0", "255.255.255.255"}}},
      {L"ALL", {{"0.0.0.0", "255.255.255.255"}}},
      {L"192.168.1.0/24", {{"192.168.1.0", "192.168.1.255"}}},
      {L"192.168.1.77/24", {{"192.168.1.0", "192.168.1.255"}}},
      {L"10.0.0.1/32", {{"10.0.0.1", "10.0.0.1"}}},
      {L"10.0.0.1/0", {{"0.0.0.0", "255.255.255.255"}}},
      {L"10.0.0.5-10.0.0.9", {{"10.0.0.5", "10.0.0.9"}}},
      {L"10.0.0.0/24-10.0.2.0/24", {{"10.0.0.0", "10.0.2.255"}}},
      {L"abc,10.0.0.1", {{"10.0.0.1", "10.0.0.1"}}},
      {L" 10.0.0.1 , ,1.2.3.4", {{"10.0.0.1", "10.0.0.1"}, {"1.2.3.4", "1.2.3.4"}}},
      {L"10.0.0.0/33", {}},
      {L"10.0.0.0/x", {}},
      {L"10.0.0.0/00", {}},  // reads as 0 but is not the text "0"
      {L"10.0.0.300", {}},
      {L"010.0.0.1", {}},  // leading zeros: never read as octal (8.0.0.1)
      {L"10.1", {}},       // short forms are no address here
      {L"", {}},
  };
  for (const auto& c : cases) {
    const std::vector<IpRange> got = ParseIpArea(c.text);
    // The loop below indexes the expected ranges by the size of the result, so a difference in
    // size has to stop the test here.
    ASSERT_EQ(got.size(), c.ranges.size()) << platform::WideToUtf8(c.text);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].low, Ip(c.ranges[i].first)) << platform::WideToUtf8(c.text);
      EXPECT_EQ(got[i].high, Ip(c.ranges[i].second)) << platform::WideToUtf8(c.text);
    }
  }
}

TEST(MatchIpArea, FirstLocalAddressInAnyRangeWins) {
  const auto ranges = ParseIpArea(L"10.0.0.0/8");
  EXPECT_EQ(MatchIpArea(ranges, {L"192.168.0.1", L"10.1.2.3", L"10.9.9.9"}).value_or(L""),
            L"10.1.2.3");
  // An address that cannot be parsed is passed over like one outside the ranges; it is not an
  // error.
  EXPECT_FALSE(MatchIpArea(ranges, {L"192.168.0.1", L"junk"}).has_value());
}

TEST(GetLocalIpList, LeavesOutLoopbackAndLinkLocal) {
  upgrade_test::FakeHostFacts facts({"127.0.0.1", "169.254.3.4", "10.1.2.3"});
  UpdaterContext c = Context();
  c.hostFacts = &facts;
  // Puts the changed copy in force for this test only. The fake is declared earlier and so
  // outlives the scope that points to it.
  ScopedUpdaterContext scoped(std::move(c));
  std::vector<std::wstring> locals;
  ASSERT_TRUE(GetLocalIpList(&locals));
  EXPECT_EQ(locals, std::vector<std::wstring>{L"10.1.2.3"});

  upgrade_test::FakeHostFacts onlyLocal({"127.0.0.1", "169.254.3.4"});
  // Changes the context already in force, so no second scope is needed.
  Context().hostFacts = &onlyLocal;
  ASSERT_TRUE(GetLocalIpList(&locals));
  EXPECT_TRUE(locals.empty());
  // Nothing matches then, not even "all".
  std::vector<VersionEntry> entries(1);
  // Version, action, area and request would all let this entry through for an installed 1.0, so
  // the empty address list is the only reason left for refusing it. The fields are filled by
  // position and depend on their order in VersionEntry.
  entries[0] = {L"2.0", L"u", L"upgrade", ParseIpArea(L"all"), L"", false, false};
  UpdateTarget target;
  EXPECT_FALSE(SelectTarget(entries, L"1.0", locals, &target));
}

// Wraps the update elements in the root element the parser expects. A parse error fails the test
// but still returns whatever entries were read, so the caller's own checks run as well.
std::vector<VersionEntry> Manifest(const std::string& updates) {
  std::vector<VersionEntry> entries;
  EXPECT_TRUE(ParseVersionsText(platform::Utf8ToWide("<versions>" + updates + "</versions>"),
                                &entries));
  return entries;
}

TEST(SelectTarget, Table) {
  upgrade_test::UpdaterTestEnv env;  // log file for the selection lines
  const std::vector<std::wstring> locals = {L"10.1.2.3"};
  // The rows follow the walk from the first entry to the last. An entry that does not apply is
  // passed over: installed 1.0 fails ">= 1.5", so the next entry, which asks for "< 1.5", wins
  // with 1.8. A force entry whose version equals the installed one ends the walk instead, so 9.0
  // behind it is never offered. Actions are compared with their case, while the flag text 'TRUE '
  // is accepted despite its capitals and trailing space.
  struct Case {
    const char* name;
    const char* installed;
    std::string updates;
    bool needed;
    const char* version;  // chosen when needed
  } cases[] = {
      {"first not newer, second in area", "1.2.3.4",
       "<update version='1.2.3.0' action='upgrade' iparea='all' url='a'/>"
       "<update version='1.2.4.0' action='upgrade' iparea='10.0.0.0/8' url='b'/>",
       true, "1.2.4.0"},
      {"force equal ends the walk", "1.2.3.4",
       "<update version='1.2.3.4' action='force' iparea='all' url='a'/>"
       "<update version='9.0' action='upgrade' iparea='all' url='b'/>",
       false, ""},
      {"force downgrade taken", "1.2.3.4",
       "<update version='1.0.0.0' action='force' iparea='all' url='a'/>", true, "1.0.0.0"},
      {"area does not cover us", "1.0",
       "<update version='2.0' action='upgrade' iparea='192.168.0.0/16' url='a'/>", false, ""},
      {"exist-then-upgrade passed without install", "0.0.0.0",
       "<update version='2.0' action='upgrade' iparea='all' url='a' "
       "version_exist_then_upgrade='TRUE '/>"
       "<update version='3.0' action='upgrade' iparea='all' url='b'/>",
       true, "3.0"},
      {"exist-then-upgrade with install", "1.0",
       "<update version='2.0' action='upgrade' iparea='all' url='a' "
       "version_exist_then_upgrade='true'/>",
       true, "2.0"},
      {"request not met", "1.0",
       "<update version='2.0' action='upgrade' iparea='all' url='a' versionrequest='>= 1.5'/>"
       "<update version='1.8' action='upgrade' iparea='all' url='b' versionrequest='< 1.5'/>",
       true, "1.8"},
      {"unknown action skipped", "1.0",
       "<update version='2.0' action='Upgrade' iparea='all' url='a'/>", false, ""},
      {"entry without iparea skipped", "1.0",
       "<update version='2.0' action='upgrade' url='a'/>", false, ""},
      {"invalid offered version skipped", "1.0",
       "<update version='2..0' action='upgrade' iparea='all' url='a'/>"
       "<update version='00' action='upgrade' iparea='all' url='a'/>",
       false, ""},
      {"unparsable installed version: no update", "1..2",
       "<update version='2.0' action='force' iparea='all' url='a'/>", false, ""},
  };
  for (const auto& c : cases) {
    UpdateTarget target;
    const bool needed =
        SelectTarget(Manifest(c.updates), platform::Utf8ToWide(c.installed), locals, &target);
    EXPECT_EQ(needed, c.needed) << c.name;
    // Without an update there is no chosen version to compare, so the empty text in those rows is
    // never used.
    if (c.needed) {
      EXPECT_EQ(platform::WideToUtf8(target.version), c.version) << c.name;
    }
  }
  // All rows write to one log, so these checks come after the loop and do not tell which row
  // produced a line. The invalid action can only come from the row spelled 'Upgrade'.
  EXPECT_TRUE(env.LogHas("need to upgrade. matchIP [10.1.2.3]"));
  EXPECT_TRUE(env.LogHas("invalid action :[Upgrade]"));
  EXPECT_TRUE(env.LogHas("get iparea"));
}

TEST(SelectTarget, CopiesTheFlagsOfTheChosenEntry) {
  UpdateTarget target;
  // The flag value has a leading space and a capital letter and must still read as true. The other
  // flag is absent from the entry and must come out false.
  ASSERT_TRUE(SelectTarget(Manifest("<update version='2.0' action='upgrade' iparea='all' "
                                    "url='http://x/l.xml' running_then_action=' True'/>"),
                           L"1.0", {L"10.1.2.3"}, &target));
  EXPECT_EQ(target.url, L"http://x/l.xml");
  EXPECT_TRUE(target.runningThenAction);
  EXPECT_FALSE(target.versionExistThenUpgrade);
}

TEST(ParseVersions, ManifestThatIsNotXmlFails) {
  upgrade_test::UpdaterTestEnv env;
  env.install().WriteFile("update/m.xml", "this is not xml <");
  std::vector<VersionEntry> entries;
  // The file name is joined without a separator, so wdir() has to end with one. This goes through
  // the variant that loads a file, whereas Manifest() above parses text directly.
  EXPECT_FALSE(ParseVersions(env.install().wdir() + L"update/m.xml", &entries));
}

}  // namespace
}  // namespace upgrade
