// The wide formatter against the C library's for what both handle, and for the narrow text the
// C library cannot take.
#include "base/include/platform/wide_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cwchar>
#include <functional>
#include <string>

namespace {

using platform::FormatWide;

// Our output and the C library's for the same format and arguments.
template <typename... Args>
void ExpectSameAsLibrary(const wchar_t* format, Args... args) {
  wchar_t expected[512];
  ASSERT_GE(std::swprintf(expected, 512, format, args...), 0) << "bad case";
  EXPECT_EQ(FormatWide(format, args...), std::wstring(expected)) << "format: " << format;
}

TEST(WideFormat, AgreesWithTheCLibrary) {
  ExpectSameAsLibrary(L"plain text, no conversion");
  ExpectSameAsLibrary(L"%d|%i|%u|%x|%X|%o|%%", -42, 7, 4000000000u, 0xBEEFu, 0xBEEFu, 8u);
  ExpectSameAsLibrary(L"[%5d][%-5d][%05d][%+d][% d][%.3d][%.0d][%5.3d]", 42, 42, -42, 42, 42,
                      7, 0, -7);
  ExpectSameAsLibrary(L"[%#x][%#X][%#o][%#o][%#x][%08.3x]", 255u, 255u, 8u, 0u, 0u, 10u);
  ExpectSameAsLibrary(L"%hhd|%hhu|%hd|%hu|%ld|%lu|%lld|%llu|%llX", 300, 300, 70000, 70000,
                      LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, 0xABCDEF0123ull);
  ExpectSameAsLibrary(L"%jd|%zu|%td|%d", INTMAX_MIN, SIZE_MAX, PTRDIFF_MIN, INT_MIN);
  ExpectSameAsLibrary(L"%d|%i|%u|%x|%X|%%|%ld|%lu|%lld|%llu|%zu|%lx|%llX|%d|%u", INT_MIN, 0,
                      UINT_MAX, 0u, 0xABCDEFu, LONG_MAX, 0ul, LLONG_MIN, ULLONG_MAX, size_t{99},
                      ULONG_MAX, 0x1234567890ABCDEFull, -7, 100u);
  ExpectSameAsLibrary(L"[%*d][%-*d][%*d][%.*d][%.*d]", 6, 1, 6, 2, -6, 3, 4, 5, -1, 6);
  ExpectSameAsLibrary(L"[%ls][%8ls][%-8ls][%.2ls][%S]", L"wide", L"wide", L"wide", L"wide",
                      L"\x4e2d");
  ExpectSameAsLibrary(L"[%s][%6s][%-6s][%.2s][%.0s]", "ascii", "abc", "abc", "abc", "abc");
  ExpectSameAsLibrary(L"[%c][%3c][%lc][%C]", 'a', 'b', static_cast<wint_t>(0x4e2d),
                      static_cast<wint_t>(L'z'));
  ExpectSameAsLibrary(L"[%p][%20p][%p]", reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0xdeadbeefcafe),
                      static_cast<void*>(nullptr));
  ExpectSameAsLibrary(L"[%f][%.2f][%10.3e][%-10g][%G][%a][%Lf][%+.1f]", 3.14159, 2.005, 12345.678,
                      0.0001, 1e-10, 1.5, 2.5L, -0.05);
  ExpectSameAsLibrary(L"[%ls][%s]", static_cast<const wchar_t*>(nullptr),
                      static_cast<const char*>(nullptr));
}

// A bad byte in a narrow argument becomes U+FFFD and the rest of the line stays.
TEST(WideFormat, InvalidUtf8InANarrowArgumentBecomesTheReplacementCharacter) {
  struct Case {
    const char* name;
    const wchar_t* format;
    const char* arg;
    std::wstring expected;
  } cases[] = {
      {"bad byte", L"user [%s] from %ls", "ad\xFFmin", L"user [ad\uFFFDmin] from host"},
      {"truncated sequence", L"[%s] rest", "a\xE4\xB8", L"[a\uFFFD] rest"},
      {"lone continuation", L"[%s]", "\x80\x80z", L"[\uFFFD\uFFFDz]"},
      {"valid multibyte", L"[%s]", "h\xC3\xA9", L"[h\u00e9]"},
      {"width counts characters", L"[%5s]", "\xC3\xA9\xFF", L"[   \u00e9\uFFFD]"},
      {"precision counts characters", L"[%.2s]", "\xC3\xA9\xFFxyz", L"[\u00e9\uFFFD]"},
  };
  for (const auto& c : cases) {
    if (std::wstring(c.format).find(L"%ls") != std::wstring::npos) {
      EXPECT_EQ(FormatWide(c.format, c.arg, L"host"), c.expected) << c.name;
    } else {
      EXPECT_EQ(FormatWide(c.format, c.arg), c.expected) << c.name;
    }
  }
}

TEST(WideFormat, CutsToTheBufferAndRefusesWhatIsNoConversion) {
  wchar_t buf[6];
  auto format = [&](const wchar_t* f, ...) {
    va_list args;
    va_start(args, f);
    const int rc = platform::FormatWideV(buf, 6, f, args);
    va_end(args);
    return rc;
  };
  EXPECT_EQ(format(L"%d", 12345), 5);
  EXPECT_EQ(std::wstring(buf), L"12345");
  EXPECT_EQ(format(L"%ls and more", L"abc"), -1);  // cut, still terminated
  EXPECT_EQ(std::wstring(buf), L"abc a");
  EXPECT_EQ(format(L"1%y2"), -1);  // no conversion: written as it stands
  EXPECT_EQ(std::wstring(buf), L"1%y2");
  int written = 0;
  EXPECT_EQ(format(L"ab%ncd", &written), -1);  // never writes through an argument
  EXPECT_EQ(std::wstring(buf), L"ab");
  EXPECT_EQ(written, 0);
}

// Straight to UTF-8, as the logger formats: characters are counted, bytes are bounded, and a
// character is never split.
TEST(WideFormat, Utf8OutputCountsCharactersAndNeverSplitsOne) {
  struct Case {
    const char* name;
    size_t capacity, maxChars;
    std::string expected;
    bool outOfRoom;
  } cases[] = {
      {"all fits", 64, 64, "caf\xC3\xA9 7 [\xE4\xB8\xAD] h\xC3\xA9!", false},
      {"cut by characters", 64, 6, "caf\xC3\xA9 7", false},
      {"cut by room inside a character", 4, 64, "caf", true},
      {"cut by room in ASCII", 2, 64, "ca", true},
  };
  for (const auto& c : cases) {
    char buf[64];
    auto format = [&](const wchar_t* f, ...) {
      va_list args;
      va_start(args, f);
      const auto r = platform::FormatUtf8V(buf, c.capacity, c.maxChars, f, args);
      va_end(args);
      return r;
    };
    const auto r = format(L"caf\u00e9 %d [%ls] %s!", 7, L"\x4e2d", "h\xC3\xA9");
    EXPECT_EQ(std::string(buf, r.bytes), c.expected) << c.name;
    EXPECT_EQ(r.outOfRoom, c.outOfRoom) << c.name;
    EXPECT_FALSE(r.failed) << c.name;
  }
}

// Formats are remembered per thread by address: a buffer that holds another format later is
// formatted as it then reads.
TEST(WideFormat, AFormatBufferUsedAgainIsFormattedAsItNowReads) {
  wchar_t format[32];
  std::wcscpy(format, L"a %d");
  EXPECT_EQ(FormatWide(format, 1), L"a 1");
  std::wcscpy(format, L"b %x");  // same length
  EXPECT_EQ(FormatWide(format, 255u), L"b ff");
  std::wcscpy(format, L"c %ls and more");
  EXPECT_EQ(FormatWide(format, L"x"), L"c x and more");
  std::wcscpy(format, L"d %5d");  // no longer plain
  EXPECT_EQ(FormatWide(format, 7), L"d     7");
}

// Plain formats take a shorter path than formats with flags; a '-' without a width changes
// nothing, so both forms of each format must give the same bytes at every cut.
platform::Utf8Result Utf8(char* buf, size_t capacity, size_t maxChars, const wchar_t* format,
                          ...) {
  va_list args;
  va_start(args, format);
  const auto r = platform::FormatUtf8V(buf, capacity, maxChars, format, args);
  va_end(args);
  return r;
}

TEST(WideFormat, PlainFormatsAreCutAsAnyOther) {
  struct Case {
    const wchar_t* plain;
    const wchar_t* flagged;
    std::function<platform::Utf8Result(char*, size_t, size_t, const wchar_t*)> run;
  } cases[] = {
      {L"send %u to [%ls] result %d", L"send %-u to [%-ls] result %-d",
       [](char* buf, size_t capacity, size_t maxChars, const wchar_t* f) {
         return Utf8(buf, capacity, maxChars, f, 4294967295u, L"h\x4e2d", -12);
       }},
      {L"user [%s] %lld%% %X", L"user [%-s] %-lld%% %-X",
       [](char* buf, size_t capacity, size_t maxChars, const wchar_t* f) {
         return Utf8(buf, capacity, maxChars, f, "ad\xFFmin", -5ll, 0xBEEFu);
       }},
  };
  for (const auto& c : cases) {
    for (size_t capacity = 0; capacity <= 40; ++capacity) {
      for (size_t maxChars = 0; maxChars <= 40; maxChars += 3) {
        char a[64], b[64];
        const auto plain = c.run(a, capacity, maxChars, c.plain);
        const auto flagged = c.run(b, capacity, maxChars, c.flagged);
        ASSERT_EQ(std::string(a, plain.bytes), std::string(b, flagged.bytes))
            << "capacity " << capacity << " maxChars " << maxChars;
        ASSERT_EQ(plain.outOfRoom, flagged.outOfRoom) << "capacity " << capacity;
        ASSERT_FALSE(plain.failed);
      }
    }
  }
}

}  // namespace
