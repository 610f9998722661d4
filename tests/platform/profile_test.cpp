// INI semantics over bytes, then the file operations.
#include "base/include/platform/profile.h"

#include <gtest/gtest.h>

#include "tests/support/temp_install.h"

namespace {

using platform::ProfileLookup;

TEST(Profile, LookupCases) {
  struct Case {
    const char* name;
    // A std::string, because the garbage row holds NUL bytes and passes its length of 9; a plain
    // literal would end at its first byte.
    std::string text;
    const wchar_t* section;
    const wchar_t* key;
    bool found;
    const wchar_t* value;
  } cases[] = {
      {"plain", "[server]\nauthport=888\n", L"server", L"authport", true, L"888"},
      {"crlf and blanks", "[server]\r\n  authaddr =  1.2.3.4  \r\n", L"server", L"authaddr", true,
       L"1.2.3.4"},
      {"case-insensitive", "[Server]\r\nAuthAddr=x\r\n", L"SERVER", L"authaddr", true, L"x"},
      {"byte-order mark", "\xEF\xBB\xBF[server]\r\nk=v\r\n", L"server", L"k", true, L"v"},
      {"no final line break", "[server]\r\nk=last", L"server", L"k", true, L"last"},
      {"lone CR ends the last line", "[server]\r\nk=last\r", L"server", L"k", true, L"last"},
      {"first duplicate section wins", "[s]\nk=1\n[s]\nk=2\n", L"s", L"k", true, L"1"},
      {"first duplicate key wins", "[s]\nk=1\nk=2\n", L"s", L"k", true, L"1"},
      {"key of another section", "[a]\nk=1\n[b]\nj=2\n", L"b", L"k", false, L""},
      {"quotes removed", "[s]\nk=\" spaced \"\n", L"s", L"k", true, L" spaced "},
      {"comment is not a key", "[s]\n;k=1\n", L"s", L"k", false, L""},
      {"empty value", "[s]\nk=\n", L"s", L"k", true, L""},
      {"tabs are kept", "[s]\nk=\tv\t\n", L"s", L"k", true, L"\tv\t"},
      {"utf-8 value", "[s]\nk=h\xC3\xA9\n", L"s", L"k", true, L"h\u00e9"},
      {"invalid utf-8 becomes U+FFFD", "[s]\nk=a\xFF\n", L"s", L"k", true, L"a\uFFFD"},
      {"binary garbage", std::string("\x00\x01[s\x02]\x7F\nk", 9), L"s", L"k", false, L""},
  };
  for (const auto& c : cases) {
    std::wstring value;
    EXPECT_EQ(ProfileLookup(c.text, c.section, c.key, &value), c.found) << c.name;
    // The value is checked only for a key that was found; what a failed lookup leaves in it is not
    // tested.
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
}

// The number at the start counts and the rest is ignored, so 12abc gives 12. Text that does not
// start with a number, or is empty, returns false, which lets a caller tell it from a real 0.
TEST(Profile, ParseInt) {
  long long n = 0;
  EXPECT_TRUE(platform::ProfileParseInt(L"887", &n));
  EXPECT_EQ(n, 887);
  EXPECT_TRUE(platform::ProfileParseInt(L"12abc", &n));
  EXPECT_EQ(n, 12);
  EXPECT_TRUE(platform::ProfileParseInt(L"-3", &n));
  EXPECT_EQ(n, -3);
  EXPECT_FALSE(platform::ProfileParseInt(L"abc", &n));
  EXPECT_FALSE(platform::ProfileParseInt(L"", &n));
}

TEST(Profile, UpdateKeepsEverythingElse) {
  const std::string text = "; settings\r\n[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n";
  // The key is matched without regard to case, but the line is rewritten in the caller's spelling:
  // x=1 becomes X=9.
  EXPECT_EQ(platform::ProfileUpdate(text, L"a", L"X", L"9"),
            "; settings\r\n[a]\r\nX=9\r\n\r\n[b]\r\ny=2\r\n");
  // A new key goes after the last key of its section, ahead of the blank line that sets off the
  // next one.
  EXPECT_EQ(platform::ProfileUpdate(text, L"a", L"z", L"3"),
            "; settings\r\n[a]\r\nx=1\r\nz=3\r\n\r\n[b]\r\ny=2\r\n");
  EXPECT_EQ(platform::ProfileUpdate(text, L"c", L"k", L"v"), text + "[c]\r\nk=v\r\n");
  // The line break follows the text: LF here, and CRLF for the empty text below, which has none to
  // copy. A last line without a break gets one.
  EXPECT_EQ(platform::ProfileUpdate("[a]\nx=1", L"a", L"x", L"2"), "[a]\nx=2\n");
  EXPECT_EQ(platform::ProfileUpdate("", L"s", L"k", L"v"), "[s]\r\nk=v\r\n");
  // A lone CR that ends the text stays where it was, after the new value. It is no line break
  // to the reader: a line written after it gets a real one, or it would be read as part of
  // the line before (the value lost, the one before changed).
  EXPECT_EQ(platform::ProfileUpdate("[a]\r\nx=1\r", L"a", L"x", L"2"), "[a]\r\nx=2\r");
  // The lone CR is completed to one CRLF, not followed by another. In the LF text two lines down
  // it is replaced by LF.
  EXPECT_EQ(platform::ProfileUpdate("[a]\r\nx=1\r", L"a", L"y", L"2"), "[a]\r\nx=1\r\ny=2\r\n");
  EXPECT_EQ(platform::ProfileUpdate("[a]\r", L"a", L"y", L"2"), "[a]\r\ny=2\r\n");
  EXPECT_EQ(platform::ProfileUpdate("[a]\nx=1\r", L"b", L"y", L"2"), "[a]\nx=1\n[b]\ny=2\n");
  // The byte-order mark stays: without it a second mark was taken for the first, and a line
  // that was no section header became one.
  EXPECT_EQ(platform::ProfileUpdate("\xEF\xBB\xBF[a]\r\nx=1\r\n", L"a", L"x", L"2"),
            "\xEF\xBB\xBF[a]\r\nx=2\r\n");
  // Only the first mark is skipped, so the second one belongs to the line and [comm] is no header
  // there. The update has to add a section of its own at the end, and k must still not be found in
  // it.
  const std::string twoMarks = "\xEF\xBB\xBF\xEF\xBB\xBF[comm]\r\nk=v\r\n";
  const std::string updated = platform::ProfileUpdate(twoMarks, L"comm", L"agentid", L"A1");
  std::wstring value;
  ASSERT_TRUE(platform::ProfileLookup(updated, L"comm", L"agentid", &value)) << updated;
  EXPECT_EQ(value, L"A1");
  EXPECT_FALSE(platform::ProfileLookup(updated, L"comm", L"k", &value)) << updated;
}

TEST(Profile, FileOperations) {
  testing_support::TempInstall install;
  const std::wstring path = install.wdir() + L"config/comm.ini";
  // Nothing has been written yet, so both getters fall back to the default they are given.
  EXPECT_EQ(platform::GetProfileString(path, L"comm", L"agentid", L"none"), L"none");
  EXPECT_EQ(platform::GetProfileInt(path, L"comm", L"port", 887), 887);
  ASSERT_TRUE(platform::WriteProfileString(path, L"comm", L"agentid", L"abc123"));
  ASSERT_TRUE(platform::WriteProfileString(path, L"comm", L"port", L"not a number"));
  EXPECT_EQ(platform::GetProfileString(path, L"COMM", L"AgentId", L""), L"abc123");
  // The size of 4 includes room for a terminator, so three characters of abc123 come back.
  EXPECT_EQ(platform::GetProfileString(path, L"comm", L"agentid", L"", 4), L"abc");
  // The key exists now, but its value does not start with a number, so the default is returned as
  // for a missing key.
  EXPECT_EQ(platform::GetProfileInt(path, L"comm", L"port", 887), 887);
  // Writing does not create missing directories; it reports failure.
  EXPECT_FALSE(platform::WriteProfileString(install.wdir() + L"missing/dir/x.ini", L"s", L"k", L"v"));
}

}  // namespace
