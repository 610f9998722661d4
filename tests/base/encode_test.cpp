// base's digest, hexadecimal, Base64 and UTF-8 exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::LogMessages;
using testing_support::ReadFileOrEmpty;
using testing_support::RunTool;
using testing_support::TempInstall;

// Checks the digest, hexadecimal, Base64 and UTF-8 calls against known values, against the output
// of the md5sum and base64 tools, and by round trips over seeded random bytes. Results come back
// in MyStringW, MyStringA and ArrayData objects, which small helpers turn into std::string for
// comparison. Tests often pass one such object to several calls in a row: a successful call has to
// replace its value, and a refused one has to leave it alone. The fixture gives each test its own
// temporary installation and resets the logger, so the expected error lines are those of the
// running test.
std::string Narrow(const MyStringW& s) {
  return s.data ? platform::WideToUtf8(std::wstring(s.data, s.length)) : "<null>";
}
// Built from pointer and count, so zero bytes inside the data survive. Null data and a count of
// zero both give an empty string; where the difference matters, compare count as well.
std::string Bytes(const ArrayData<uint8_t>& a) {
  return a.data ? std::string(reinterpret_cast<const char*>(a.data), a.count) : std::string();
}
// The same size and seed give the same bytes on every run, because the standard fixes the sequence
// of mt19937. A failure can therefore be repeated from the size or round it prints.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class EncodeTest : public ::testing::Test {
 protected:
  // The directory is switched before the logger is reset, so state left by an earlier test is gone
  // before the first message of this one.
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  // Runs before install_ is destroyed, so the logger is reset while its directory still exists.
  void TearDown() override { logger::ResetForTesting(); }
  std::vector<std::string> Errors() const { return LogMessages(install_.dir(), "ERROR"); }

  // GoogleTest builds a new fixture object per test, so files written here are not seen by the
  // next one.
  TempInstall install_;
};

// ---------------------------------------------------------------------------------------------
// MD5
// ---------------------------------------------------------------------------------------------

TEST_F(EncodeTest, GetMD5GivesLowerCaseDigestsAndReplacesTheOldValue) {
  // Starts with a value so that appending to it, or keeping it, would show in the comparison.
  MyStringW md5(L"old value");
  ASSERT_EQ(GetMD5("message digest", 14, &md5), 1);
  EXPECT_EQ(Narrow(md5), "f96b697d7cb7938d525a2f31aaf161d0");
  // A digest has 16 bytes, and two digits for each make 32. The length leaves out the terminator,
  // which sits at index 32.
  EXPECT_EQ(md5.length, 32u);
  EXPECT_EQ(md5.data[32], L'\0');
  // A zero-length buffer has a digest too.
  ASSERT_EQ(GetMD5("", 0, &md5), 1);
  EXPECT_EQ(Narrow(md5), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(EncodeTest, GetMD5RefusesMissingArguments) {
  MyStringW md5(L"kept");
  // The pointer decides, not the length: a null buffer is refused even with length 0, while an
  // empty string with length 0 has a digest.
  EXPECT_EQ(GetMD5(nullptr, 0, &md5), 0);
  EXPECT_EQ(GetMD5("abc", 3, nullptr), 0);
  EXPECT_EQ(Narrow(md5), "kept");
}

TEST_F(EncodeTest, GetMD5AndGetFileMD5MatchMd5sum) {
  const std::string bytes = RandomBytes(1 << 20, 5);
  install_.WriteFile("blob", bytes);
  const std::string out = install_.Path("md5sum.out");
  // md5sum prints the 32 digits first and the file name after them, so the first 32 characters of
  // its output are the digest.
  ASSERT_EQ(RunTool({"md5sum", "-b", install_.Path("blob")}, "", out), 0);
  const std::string expected = ReadFileOrEmpty(out).substr(0, 32);

  MyStringW md5;
  ASSERT_EQ(GetMD5(bytes.data(), static_cast<uint32_t>(bytes.size()), &md5), 1);
  EXPECT_EQ(Narrow(md5), expected);
  // A second object, so that a GetFileMD5 that wrote nothing could not pass on the value GetMD5
  // left behind.
  MyStringW fileMd5;
  ASSERT_EQ(GetFileMD5(platform::Utf8ToWide(install_.Path("blob")).c_str(), &fileMd5), 1);
  EXPECT_EQ(Narrow(fileMd5), expected);
}

TEST_F(EncodeTest, GetFileMD5OfAnEmptyFile) {
  install_.WriteFile("empty", "");
  MyStringW md5;
  // Reading no bytes is not an error here: an empty file gives the same digest as a zero-length
  // buffer.
  ASSERT_EQ(GetFileMD5(platform::Utf8ToWide(install_.Path("empty")).c_str(), &md5), 1);
  EXPECT_EQ(Narrow(md5), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(EncodeTest, GetFileMD5FailuresAreLoggedAndLeaveTheOutAlone) {
  const std::string missing = install_.Path("missing.dll");
  MyStringW md5(L"kept");
  EXPECT_EQ(GetFileMD5(platform::Utf8ToWide(missing).c_str(), &md5), 0);
  // A read that fails part-way must not pass for the digest of the file.
  EXPECT_EQ(GetFileMD5(L"/proc/self/mem", &md5), 0);
  // Missing arguments are refused without a log line; the list of errors below is exact and has no
  // entry for these two calls.
  EXPECT_EQ(GetFileMD5(nullptr, &md5), 0);
  EXPECT_EQ(GetFileMD5(L"/etc/hostname", nullptr), 0);
  EXPECT_EQ(Narrow(md5), "kept");
  // The number after E is the errno value: 2 is ENOENT for the missing file, 5 is EIO.
  // /proc/self/mem can be opened, but reading at offset 0 fails because nothing is mapped there.
  EXPECT_THAT(Errors(), ElementsAre("open file [" + missing + "] for md5 failed E2",
                                    "read file [/proc/self/mem] for md5 failed E5"));
}

// ---------------------------------------------------------------------------------------------
// Hexadecimal
// ---------------------------------------------------------------------------------------------

TEST_F(EncodeTest, Byte2HEXWritesTwoLowerCaseDigitsPerByte) {
  // 0x00 and 0x0f show that leading zeros are kept: they become "00" and "0f", not "0" and "f".
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  MyStringW hex;
  Byte2HEX(bytes, sizeof(bytes), &hex);
  EXPECT_EQ(Narrow(hex), "000fa0ff5c");
  // A count of 0 with a valid pointer is a real conversion and replaces the earlier text with an
  // empty one.
  Byte2HEX(bytes, 0, &hex);
  EXPECT_EQ(Narrow(hex), "");
  Byte2HEX(nullptr, 3, &hex);  // nothing happens
  EXPECT_EQ(Narrow(hex), "");
}

TEST_F(EncodeTest, HEX2ByteCases) {
  struct Case {
    const wchar_t* text;
    // Capacity counts bytes, not characters: "0aFf" needs 2.
    uint32_t capacity;
    // The number of bytes converted, or 0 once a bad pair is met. For "00zz" the result is 0
    // although buffer[0] has already been written, so a caller cannot take 0 to mean an untouched
    // buffer.
    uint32_t result;
    std::vector<int> written;  // the buffer after the call; -1 = still the 0xEE fill
  } cases[] = {
      {L"0aFf", 1, 1, {0x0a, -1}},        // limited by the buffer
      {L"0aFf", 4, 2, {0x0a, 0xff, -1}},  // limited by the text
      {L"0g", 4, 0, {-1}},                // invalid character
      {L"abc", 4, 1, {0xab, -1}},         // final odd character ignored
      {L"", 4, 0, {-1}},                  // nothing to convert
      {L"00zz", 4, 0, {0x00, -1}},        // bytes before the bad pair stay written
      {L"12", 0, 0, {-1}},                // no room
      {L"0x12", 4, 0, {-1}},              // no prefixes
      {L" 12", 4, 0, {-1}},               // no blanks
      {L"\u0661\u0662", 4, 0, {-1}},      // digits of other scripts are not hex digits
      {L"DEADbeef", 4, 4, {0xde, 0xad, 0xbe, 0xef}},
  };
  for (const auto& c : cases) {
    uint8_t buffer[4];
    // No text in the table decodes to a 0xEE byte, so finding one means the call did not write
    // there.
    std::memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(HEX2Byte(c.text, buffer, c.capacity), c.result) << platform::WideToUtf8(c.text);
    // Only the listed bytes are compared. A -1 after the last written byte checks that writing
    // stopped there: for "0aFf" with capacity 1, buffer[1] must still be 0xEE.
    for (size_t i = 0; i < c.written.size(); ++i) {
      const int want = c.written[i] < 0 ? 0xEE : c.written[i];
      EXPECT_EQ(buffer[i], want) << platform::WideToUtf8(c.text) << " byte " << i;
    }
  }
  uint8_t b[1];
  EXPECT_EQ(HEX2Byte(nullptr, b, 1), 0u);
  EXPECT_EQ(HEX2Byte(L"12", nullptr, 1), 0u);
}

TEST_F(EncodeTest, HEX2ByteNeverWritesPastItsBuffer) {
  std::mt19937 rng(42);
  // Only valid digits, so the text length and the capacity alone decide the result.
  const std::wstring digits = L"0123456789abcdefABCDEF";
  for (int round = 0; round < 300; ++round) {
    const size_t chars = rng() % 40;
    const uint32_t capacity = rng() % 24;
    std::wstring text;
    for (size_t i = 0; i < chars; ++i) text += digits[rng() % digits.size()];
    // Eight guard bytes follow the usable part. They also keep the vector non-empty when capacity
    // is 0, so data() still points to real storage.
    std::vector<uint8_t> buffer(capacity + 8, 0xEE);
    const uint32_t n = HEX2Byte(text.c_str(), buffer.data(), capacity);
    // Two characters make a byte and an odd last one is dropped: 13 characters with capacity 4
    // give min(6, 4) = 4.
    EXPECT_EQ(n, std::min<uint32_t>(static_cast<uint32_t>(chars / 2), capacity));
    for (size_t i = capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << round;
  }
}

// ---------------------------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------------------------

std::string Encode(const std::string& bytes) {
  MyStringW text;
  // EXPECT, not ASSERT: the ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  EXPECT_EQ(EncodeBase64(bytes.data(), static_cast<int32_t>(bytes.size()), &text), 1);
  return Narrow(text);
}

TEST_F(EncodeTest, EncodeBase64LineBreaking) {
  // Three bytes are 24 bits, which make four characters of 6 bits. One or two leftover bytes still
  // take four characters, filled up with "==" or "=".
  EXPECT_EQ(Encode("abc"), "YWJj");
  EXPECT_EQ(Encode("a"), "YQ==");
  EXPECT_EQ(Encode("ab"), "YWI=");
  // 57 bytes fill one line exactly: it still ends in CR LF.
  const std::string line57 = Encode(std::string(57, 'x'));
  // 57 / 3 * 4 = 76 characters, plus 2 for CR LF.
  EXPECT_EQ(line57.size(), 78u);
  EXPECT_EQ(line57.substr(76), "\r\n");
  // 58 bytes: a full line, CR LF, then 4 characters ending in "==" and no line end.
  const std::string line58 = Encode(std::string(58, 'x'));
  ASSERT_EQ(line58.size(), 82u);
  EXPECT_EQ(line58.substr(0, 78), line57);
  EXPECT_EQ(line58.substr(78), "eA==");
  // 56 bytes: 19 groups, the last padded, still a complete line.
  const std::string line56 = Encode(std::string(56, 'x'));
  EXPECT_EQ(line56.size(), 78u);
  // 18 whole groups take characters 0 to 71. The last two bytes become "eHg=" at 72 to 75, which
  // completes the line and brings the line end with it.
  EXPECT_EQ(line56.substr(72), "eHg=\r\n");
  // Two full lines of 57 bytes: 2 * 78 = 156, with CR LF after the second as well.
  EXPECT_EQ(Encode(std::string(114, 'x')).size(), 156u);
}

TEST_F(EncodeTest, EncodeBase64RefusesMissingInput) {
  MyStringW text(L"kept");
  // Unlike GetMD5, which accepts a length of 0, encoding nothing is refused. The length is signed,
  // so a negative one can arrive and is refused too.
  EXPECT_EQ(EncodeBase64("abc", 0, &text), 0);
  EXPECT_EQ(EncodeBase64("abc", -1, &text), 0);
  EXPECT_EQ(EncodeBase64(nullptr, 3, &text), 0);
  EXPECT_EQ(EncodeBase64("abc", 3, nullptr), 0);
  EXPECT_EQ(Narrow(text), "kept");
}

// GNU base64 with 76-character lines is the same text with LF line ends and a final LF.
TEST_F(EncodeTest, EncodeBase64AgreesWithTheBase64Tool) {
  // 1 to 3 cover the padding forms; 56 to 58 and 113 to 115 lie on both sides of one and two full
  // lines.
  const size_t sizes[] = {1, 2, 3, 56, 57, 58, 113, 114, 115, 1000, 4096, 65537};
  for (size_t size : sizes) {
    const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size));
    const std::string text = Encode(bytes);
    std::string lf;
    size_t lineStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        // If the CR were the last character, text[i + 1] would be the terminator, which
        // std::string allows to be read, and the comparison would fail.
        ASSERT_EQ(text[i + 1], '\n') << size;
        EXPECT_EQ(i - lineStart, 76u) << size << ": every broken line has 76 characters";
        lf += '\n';
        // Steps over the LF of the pair, so any LF that reaches the else branch has no CR before
        // it and fails the test.
        ++i;
        lineStart = i + 1;
      } else {
        ASSERT_NE(text[i], '\n') << size;
        lf += text[i];
      }
    }
    // The last line may be shorter. It has length 0 when the text ends in CR LF, as for 57 bytes.
    EXPECT_LE(text.size() - lineStart, 76u);
    // Needed when the last line is not full, as for 58 bytes. For 57 bytes the converted CR LF
    // already supplies the final LF.
    if (lf.empty() || lf.back() != '\n') lf += '\n';

    install_.WriteFile("plain", bytes);
    install_.WriteFile("encoded", lf);
    ASSERT_EQ(RunTool({"base64", "-w", "76", install_.Path("plain")}, "", install_.Path("tool")),
              0);
    EXPECT_EQ(install_.ReadFile("tool"), lf) << size;
    // The other direction: the tool has to get the plain bytes back from our text.
    ASSERT_EQ(RunTool({"base64", "-d", install_.Path("encoded")}, "", install_.Path("decoded")), 0);
    EXPECT_EQ(install_.ReadFile("decoded"), bytes) << size;
  }
}

TEST_F(EncodeTest, DecodeBase64Cases) {
  struct Case {
    const wchar_t* text;
    std::string bytes;
  } cases[] = {
      {L"YWJj\r\nYQ==", "abca"},          // two lines
      {L"Y W J j \r\n Y Q = =", "abca"},  // blanks anywhere
      {L"YWJjYQ", "abca"},                // padding is optional
      {L"YQ", "a"},                       // final group of two
      {L"YWI", "ab"},                     // final group of three
      {L"YWJjY", "abc"},                  // a single final character gives nothing
      {L"", ""},                          // empty text, empty result
      {L"====\r\n", ""},                  // nothing of the alphabet
      {L"YW\u00e9Jj", "abc"},             // non-ASCII characters are skipped
      {L"Y-W_J.j", "abc"},                // so are URL-safe and other signs
      {L"/+/+", "\xff\xef\xfe"},          // the last two alphabet characters
  };
  // For the last row, "/+/+" stands for the values 63, 62, 63, 62. Their bits 111111 111110 111111
  // 111110, regrouped by eight, give ff ef fe.
  for (const auto& c : cases) {
    ArrayData<uint8_t> out;
    ASSERT_EQ(DecodeBase64(c.text, &out), 1) << platform::WideToUtf8(c.text);
    EXPECT_EQ(Bytes(out), c.bytes) << platform::WideToUtf8(c.text);
    // Compared separately because Bytes gives an empty string for null data whatever the count
    // says.
    EXPECT_EQ(out.count, c.bytes.size());
  }
  // Skipped characters and missing padding count as normal input and log nothing.
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(EncodeTest, DecodeBase64ReplacesTheOldArrayAndRefusesMissingArguments) {
  ArrayData<uint8_t> out;
  ASSERT_EQ(DecodeBase64(L"YWJj", &out), 1);
  // The second result is shorter than the first, so a leftover tail of "abc" or an append would
  // show.
  ASSERT_EQ(DecodeBase64(L"YQ==", &out), 1);
  EXPECT_EQ(Bytes(out), "a");
  EXPECT_EQ(DecodeBase64(nullptr, &out), 0);
  EXPECT_EQ(DecodeBase64(L"YQ==", nullptr), 0);
  EXPECT_EQ(Bytes(out), "a");
}

TEST_F(EncodeTest, Base64RoundTrip) {
  // Starts at 1 because EncodeBase64 refuses a length of 0. The last size, 399, fills exactly
  // seven lines of 57 bytes.
  for (size_t size = 1; size < 400; ++size) {
    const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size) * 7);
    MyStringW text;
    ASSERT_EQ(EncodeBase64(bytes.data(), static_cast<int32_t>(size), &text), 1);
    ArrayData<uint8_t> out;
    // DecodeBase64 takes no length, so the encoded text must end in a terminator.
    ASSERT_EQ(DecodeBase64(text.data, &out), 1);
    ASSERT_EQ(Bytes(out), bytes) << size;
  }
}

// Every prefix of an encoded text decodes to the matching prefix of the plain bytes, and
// random junk around alphabet characters never makes the decoder write more than it may
// (the decoder's buffer is sized exactly; AddressSanitizer reports any overrun).
TEST_F(EncodeTest, DecodeBase64OfTruncatedAndNoisyTexts) {
  const std::string bytes = RandomBytes(300, 99);
  MyStringW full;
  // 300 bytes divide by 3, so the text has 400 alphabet characters, no padding, and five line
  // ends: 410 in all.
  ASSERT_EQ(EncodeBase64(bytes.data(), 300, &full), 1);
  const std::wstring text(full.data, full.length);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    const std::wstring prefix = text.substr(0, cut);
    size_t alphabet = 0;
    for (wchar_t c : prefix) alphabet += (c != L'\r' && c != L'\n' && c != L'=') ? 1 : 0;
    // Four characters give three bytes; three left over give two, two give one, and a single one
    // gives none. At cut 79 there are 77 alphabet characters, so 19 * 3 + 0 = 57 bytes.
    const size_t expected = alphabet / 4 * 3 + (alphabet % 4 == 3 ? 2 : alphabet % 4 == 2 ? 1 : 0);
    ArrayData<uint8_t> out;
    ASSERT_EQ(DecodeBase64(prefix.c_str(), &out), 1) << cut;
    ASSERT_EQ(out.count, expected) << cut;
    EXPECT_EQ(Bytes(out), bytes.substr(0, expected)) << cut;
  }

  std::mt19937 rng(7);
  // The noise includes '=', so padding signs in the middle of a text must be skipped and must not
  // end the decoding.
  const std::wstring noise = L" \r\n\t=-_.*\u00e9\u4e2d\U0001F600";
  const std::wstring alphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int round = 0; round < 500; ++round) {
    std::wstring junk;
    const size_t n = rng() % 64;
    size_t valid = 0;
    for (size_t i = 0; i < n; ++i) {
      if (rng() % 3 == 0) {
        junk += noise[rng() % noise.size()];
      } else {
        junk += alphabet[rng() % alphabet.size()];
        ++valid;
      }
    }
    ArrayData<uint8_t> out;
    ASSERT_EQ(DecodeBase64(junk.c_str(), &out), 1) << round;
    // Only the number of alphabet characters matters, wherever the noise falls: 10 of them give 2
    // * 3 + 1 = 7 bytes.
    EXPECT_EQ(out.count, valid / 4 * 3 + (valid % 4 == 3 ? 2 : valid % 4 == 2 ? 1 : 0)) << round;
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------------------------

TEST_F(EncodeTest, Utf8ConversionsBothWays) {
  // Holds characters of one, two, three and four UTF-8 bytes.
  const char* utf8 = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80";
  MyStringW wide;
  ASSERT_EQ(Utf82Unicode(utf8, &wide), 1);
  EXPECT_EQ(std::wstring(wide.data, wide.length), L"h\u00e9llo \u20ac \U0001F600");
  // Nine characters, with the last one a single wchar_t because that type has 32 bits on Linux.
  EXPECT_EQ(wide.length, 9u);  // the length leaves the terminator out
  EXPECT_EQ(wide.data[9], L'\0');

  MyStringA back;
  ASSERT_EQ(Unicode2Utf8(wide.data, &back), 1);
  EXPECT_STREQ(back.data, utf8);
  // This length counts bytes: 1 + 2 + 3 + 1 + 3 + 1 + 4 = 15.
  EXPECT_EQ(back.length, std::strlen(utf8));

  // Invalid input is converted the way the platform's codec does it.
  ASSERT_EQ(Utf82Unicode("a\xFF"
                         "b",
                         &wide),
            1);
  // The bad byte becomes one U+FFFD and the text after it is kept. The literal above is split
  // because a hex escape would otherwise take the b as another digit.
  EXPECT_EQ(std::wstring(wide.data, wide.length), L"a\uFFFDb");
  // An empty text is valid and replaces the old value, while a null pointer is refused.
  ASSERT_EQ(Utf82Unicode("", &wide), 1);
  EXPECT_EQ(wide.length, 0u);

  EXPECT_EQ(Utf82Unicode(nullptr, &wide), 0);
  EXPECT_EQ(Utf82Unicode("x", nullptr), 0);
  EXPECT_EQ(Unicode2Utf8(nullptr, &back), 0);
  EXPECT_EQ(Unicode2Utf8(L"x", nullptr), 0);
}

}  // namespace
