// Outside text in log lines: nothing it holds can start a new line or hide the end of one, and
// what is shown can be read back.
#include "base/include/platform/log_escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/include/platform/codec.h"

namespace {

using platform::EscapeForLog;

// How a reader undoes the escapes (the cut marker and U+FFFD aside).
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    const char kind = text[++i];
    if (kind == '\\') out.push_back('\\');
    if (kind == 'r') out.push_back('\r');
    if (kind == 'n') out.push_back('\n');
    if (kind == 't') out.push_back('\t');
    if (kind == 'x' || kind == 'u') {
      const size_t digits = kind == 'x' ? 2 : 4;
      const auto code = static_cast<wchar_t>(std::stoul(text.substr(i + 1, digits), nullptr, 16));
      out += platform::WideToUtf8(std::wstring(1, code));
      i += digits;
    }
  }
  return out;
}

TEST(LogEscape, NarrowTextCannotBreakOrForgeALine) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text stays", "AGENT-0001 {\"ip\":\"1.2.3.4\"}", "AGENT-0001 {\"ip\":\"1.2.3.4\"}"},
      {"a forged second line", "x\r\n0101 000000 INFO [comm:a.cpp:1] 1 forged",
       "x\\r\\n0101 000000 INFO [comm:a.cpp:1] 1 forged"},
      {"backslash doubled so escapes stay unambiguous", "a\\nb", "a\\\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL does not cut the rest", std::string("cut\0here", 8), "cut\\x00here"},
      {"escape and DEL", "\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {"C1 next-line",
       "a\xC2\x85"
       "b",
       "a\\u0085b"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"valid UTF-8 stays", "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD", "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD"},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xFF"
       "b\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out) << c.name;
}

TEST(LogEscape, WideTextEscapesTheSameWay) {
  EXPECT_EQ(EscapeForLog(std::wstring(L"id\r\nx\\")), L"id\\r\\nx\\\\");
  EXPECT_EQ(EscapeForLog(std::wstring(L"\u00e9\u0085")), L"\u00e9\\u0085");
  std::wstring bad = L"a";
  bad.push_back(static_cast<wchar_t>(0xD800));
  bad.push_back(static_cast<wchar_t>(0x110000));
  EXPECT_EQ(EscapeForLog(bad), L"a\uFFFD\uFFFD");
}

TEST(LogEscape, LongTextIsCutAtWholeCharactersAndMarked) {
  EXPECT_EQ(EscapeForLog(std::string(5, 'a'), 5), "aaaaa");
  EXPECT_EQ(EscapeForLog(std::string(6, 'a'), 5), "aaaaa\\...");
  // Three-byte characters: the cut never splits one.
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\xE4\xB8\xAD";
  EXPECT_EQ(EscapeForLog(wide, 2), "\xE4\xB8\xAD\xE4\xB8\xAD\\...");
  // A megabyte of outside text costs no more than its first characters.
  const std::string big(1 << 20, '\n');
  EXPECT_EQ(EscapeForLog(big, 3), "\\n\\n\\n\\...");
  EXPECT_EQ(EscapeForLog(std::wstring(300, L'x')).size(), platform::kLogTextMaxChars + 4);
}

// Any valid UTF-8 text comes out with no control character at all and reads back exactly.
TEST(LogEscape, EscapedTextHasNoControlsAndReadsBack) {
  std::mt19937 random(15);
  const wchar_t alphabet[] = {L'a', L'\\', L'\r', L'\n', L'\t',  0,      0x1B,
                              0x7F, 0x85,  0x9F,  0xE9,  0x2028, 0x4E2D, 0x1F600};
  for (int round = 0; round < 500; ++round) {
    std::wstring text;
    for (int i = 0; i < 20; ++i) text.push_back(alphabet[random() % std::size(alphabet)]);
    const std::string utf8 = platform::WideToUtf8(text);
    const std::string escaped = EscapeForLog(utf8, 1000);
    for (wchar_t c : platform::Utf8ToWide(escaped)) {
      ASSERT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028) << escaped;
    }
    ASSERT_EQ(Unescape(escaped), utf8);
  }
}

}  // namespace
