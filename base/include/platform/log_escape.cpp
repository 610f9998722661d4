/*
 * Turns outside text into a single log line. The wide overload does the escaping, one character at
 * a time; the narrow one returns short plain ASCII as it is and otherwise decodes to wide text,
 * calls the wide overload and encodes the result again.
 */
#include "base/include/platform/log_escape.h"

#include <cstdint>

#include "base/include/platform/codec.h"

namespace platform {
namespace {

constexpr wchar_t kHex[] = L"0123456789ABCDEF";

bool IsPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

// Writes the highest digit first: 0x1B with 2 digits uses shifts 4 and 0 and gives "1B".
void AppendHex(uint32_t value, int digits, std::wstring* out) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out->push_back(kHex[(value >> shift) & 0xF]);
}

void AppendEscaped(uint32_t c, std::wstring* out) {
  switch (c) {
    case '\\':
      out->append(L"\\\\");
      return;
    case '\r':
      out->append(L"\\r");
      return;
    case '\n':
      out->append(L"\\n");
      return;
    case '\t':
      out->append(L"\\t");
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    out->append(L"\\x");
    AppendHex(c, 2, out);
  } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
    out->append(L"\\u");
    AppendHex(c, 4, out);
  } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    out->push_back(static_cast<wchar_t>(0xFFFD));
  } else {
    out->push_back(static_cast<wchar_t>(c));
  }
}

}  // namespace

std::wstring EscapeForLog(std::wstring_view text, size_t maxChars) {
  std::wstring out;
  // The smaller size is picked before 8 is added, so a huge maxChars cannot overflow the sum.
  out.reserve((text.size() < maxChars ? text.size() : maxChars) + 8);
  size_t taken = 0;
  for (wchar_t wc : text) {
    // Tested before a character is taken, so text of exactly maxChars gets no mark: with a limit
    // of 3, "abc" stays whole and "abcd" becomes "abc\...".
    if (taken == maxChars) {
      out.append(L"\\...");
      break;
    }
    ++taken;
    AppendEscaped(static_cast<uint32_t>(wc), &out);
  }
  return out;
}

std::string EscapeForLog(std::string_view bytes, size_t maxChars) {
  // In ASCII a byte is a character, so the byte count can be held against maxChars directly.
  bool plain = bytes.size() <= maxChars;
  for (size_t i = 0; plain && i < bytes.size(); ++i) {
    plain = IsPlainAscii(static_cast<unsigned char>(bytes[i]));
  }
  if (plain) return std::string(bytes);
  // A character takes at most 4 bytes, so this many bytes hold the first maxChars characters
  // and tell whether there is one more; the rest of a long text is never decoded.
  if (maxChars < bytes.size() / 4) bytes = bytes.substr(0, (maxChars + 1) * 4);
  return WideToUtf8(EscapeForLog(Utf8ToWide(bytes), maxChars));
}

}  // namespace platform
