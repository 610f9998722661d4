/*
 * Checks that UTF-8 and wide text convert into each other, with U+FFFD in place of what cannot be
 * decoded, and that comparison without case also works beyond ASCII.
 */
#include "base/include/platform/codec.h"

#include <gtest/gtest.h>

namespace {

TEST(Codec, RoundTripsAndReplacesInvalidInput) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"ascii", "abc", L"abc"},
      {"two bytes", "\xC3\xA9", L"\u00e9"},
      {"three bytes", "\xE4\xB8\xAD", L"\u4e2d"},
      {"four bytes", "\xF0\x9F\x98\x80", L"\U0001F600"},
      {"lone continuation", "a\x80" "b", L"a\uFFFDb"},
      {"truncated sequence", "a\xE4\xB8", L"a\uFFFD"},
      {"overlong", "\xC0\xAF", L"\uFFFD"},
      {"surrogate encoded", "\xED\xA0\x80", L"\uFFFD"},
      {"bad byte then ascii", "\xFFz", L"\uFFFDz"},
  };
  // A malformed sequence gives one U+FFFD, not one per byte: ED A0 80 becomes a single one. Valid
  // text after it is kept.
  for (const auto& c : cases) EXPECT_EQ(platform::Utf8ToWide(c.utf8), c.wide) << c.name;
  EXPECT_EQ(platform::WideToUtf8(L"\u4e2d\U0001F600"), "\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // A lone surrogate is no character, so it is written as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(platform::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(Codec, CaseInsensitiveCompare) {
  EXPECT_TRUE(platform::EqualsNoCase(L"SYSTEM", L"system"));
  EXPECT_FALSE(platform::EqualsNoCase(L"system", L"systems"));
  EXPECT_EQ(platform::ToLower(L"Local Service"), L"local service");
  EXPECT_TRUE(platform::EqualsNoCase(L"\u00c9T\u00c9", L"\u00e9t\u00e9"));  // beyond ASCII
}

}  // namespace
