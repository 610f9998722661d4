/*
 * Turns bytes into Base64 text and back, for char and wchar_t alike, without allocating; callers
 * size the buffer with the matching length function first. Encoding runs over whole 57-byte lines,
 * then over a shorter last line that takes the padding. Decoding tries four characters at once and
 * collects them singly when something outside the alphabet turns up. Both directions rest on one
 * alphabet string, from which the reverse table is built at compile time.
 */
#include "base/include/encode/base64.h"

#include <type_traits>

namespace encode {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupsPerLine = kBase64LineChars / 4;  // 19 groups of 3 bytes
constexpr size_t kBytesPerLine = kGroupsPerLine * 3;     // 57

// Value of each ASCII character in the alphabet, -1 for every other character.
struct DecodeTable {
  int8_t value[128];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 128; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kDecode;

template <typename CharT>
inline int Value(CharT c) {
  using Unsigned = typename std::make_unsigned<CharT>::type;
  // The unsigned cast turns a negative char into a value of 128 or more, so one comparison keeps
  // the index inside the table.
  const auto u = static_cast<Unsigned>(c);
  return u < 128 ? kDecode.value[u] : -1;
}

template <typename CharT>
inline CharT* EncodeGroup(const uint8_t* in, CharT* o) {
  const uint32_t v =
      (static_cast<uint32_t>(in[0]) << 16) | (static_cast<uint32_t>(in[1]) << 8) | in[2];
  o[0] = static_cast<CharT>(kAlphabet[v >> 18]);
  o[1] = static_cast<CharT>(kAlphabet[(v >> 12) & 0x3F]);
  o[2] = static_cast<CharT>(kAlphabet[(v >> 6) & 0x3F]);
  o[3] = static_cast<CharT>(kAlphabet[v & 0x3F]);
  return o + 4;
}

template <typename CharT>
inline CharT* LineBreak(CharT* o) {
  o[0] = static_cast<CharT>('\r');
  o[1] = static_cast<CharT>('\n');
  return o + 2;
}

}  // namespace

size_t Base64EncodedLength(size_t length) {
  // 55 bytes start 19 groups, so 76 characters plus one CR LF give 78; 58 bytes give 80 + 2 = 82.
  const size_t chars = (length / 3 + (length % 3 != 0 ? 1 : 0)) * 4;
  return chars + 2 * (chars / kBase64LineChars);
}

template <typename CharT>
void Base64Encode(const uint8_t* data, size_t length, CharT* out) {
  const uint8_t* in = data;
  size_t left = length;
  CharT* o = out;
  while (left >= kBytesPerLine) {
    for (size_t g = 0; g < kGroupsPerLine; ++g, in += 3) o = EncodeGroup(in, o);
    o = LineBreak(o);
    left -= kBytesPerLine;
  }
  // The last line: fewer than 57 bytes, so at most 19 groups.
  size_t groups = 0;
  for (; left >= 3; left -= 3, in += 3, ++groups) o = EncodeGroup(in, o);
  if (left > 0) {
    // Absent bytes count as zero and their characters are then overwritten with '=': one byte left
    // keeps two characters, two keep three.
    uint8_t tail[3] = {in[0], left > 1 ? in[1] : uint8_t{0}, 0};
    o = EncodeGroup(tail, o);
    o[-1] = static_cast<CharT>('=');
    if (left == 1) o[-2] = static_cast<CharT>('=');
    ++groups;
  }
  // With 55 or 56 bytes left, the padded group is the 19th and completes a line that the loop
  // above did not break.
  if (groups == kGroupsPerLine) LineBreak(o);
}

size_t Base64DecodedMaxLength(size_t chars) {
  const size_t rem = chars % 4;
  return chars / 4 * 3 + (rem == 3 ? 2 : rem == 2 ? 1 : 0);
}

template <typename CharT>
size_t Base64Decode(const CharT* text, size_t chars, uint8_t* out) {
  uint8_t* o = out;
  uint32_t acc = 0;
  int pending = 0;  // alphabet characters collected in acc
  size_t i = 0;
  while (i < chars) {
    // Taken only while acc is empty, so a group split by a line break is first finished one
    // character at a time.
    if (pending == 0 && chars - i >= 4) {
      // Fast path: four alphabet characters in a row.
      const int a = Value(text[i]), b = Value(text[i + 1]), c = Value(text[i + 2]),
                d = Value(text[i + 3]);
      // OR keeps the sign bit of any -1, so one test covers all four. A zero character also maps
      // to -1 and thus reaches the check below.
      if ((a | b | c | d) >= 0) {
        const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                           (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
        o[0] = static_cast<uint8_t>(v >> 16);
        o[1] = static_cast<uint8_t>(v >> 8);
        o[2] = static_cast<uint8_t>(v);
        o += 3;
        i += 4;
        continue;
      }
    }
    const CharT ch = text[i++];
    if (ch == CharT(0)) break;
    const int v = Value(ch);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++pending == 4) {
      o[0] = static_cast<uint8_t>(acc >> 16);
      o[1] = static_cast<uint8_t>(acc >> 8);
      o[2] = static_cast<uint8_t>(acc);
      o += 3;
      acc = 0;
      pending = 0;
    }
  }
  // Two characters hold 12 bits, of which the low 4 are dropped; three hold 18 and lose 2. "QQ"
  // gives 16 * 64 + 16 = 1040, and 1040 >> 4 is 65, the letter A.
  if (pending == 2) {
    *o++ = static_cast<uint8_t>(acc >> 4);
  } else if (pending == 3) {
    *o++ = static_cast<uint8_t>(acc >> 10);
    *o++ = static_cast<uint8_t>(acc >> 2);
  }
  return static_cast<size_t>(o - out);
}

template void Base64Encode<char>(const uint8_t*, size_t, char*);
template void Base64Encode<wchar_t>(const uint8_t*, size_t, wchar_t*);
template size_t Base64Decode<char>(const char*, size_t, uint8_t*);
template size_t Base64Decode<wchar_t>(const wchar_t*, size_t, uint8_t*);

}  // namespace encode
