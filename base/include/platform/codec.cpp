/*
 * Converts between UTF-8 and wide strings with one code point per wchar_t, and compares text
 * without regard to case. Decoding takes one sequence at a time and always advances, so bad bytes
 * become replacement characters and never stop a conversion. Encoding replaces what UTF-8 cannot
 * hold before any byte is produced. Nothing here reports an error.
 */
#include "base/include/platform/codec.h"

#include <locale.h>
#include <wctype.h>

#include <cwctype>

namespace platform {
namespace {
constexpr wchar_t kReplacement = 0xFFFD;

// Case folding for all of Unicode, whatever the process locale (the "C" locale folds ASCII only).
wint_t Lower(wint_t c) {
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 ? ::towlower_l(c, utf8) : std::towlower(c);
}

// Does not check cp: the caller must already have replaced surrogates and values past U+10FFFF.
// For example U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::wstring Utf8ToWide(std::string_view bytes) {
  std::wstring out;
  AppendUtf8ToWide(bytes, &out);
  return out;
}

size_t DecodeUtf8(std::string_view bytes, uint32_t* cp) {
  const size_t n = bytes.size();
  const unsigned char b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  int extra;
  uint32_t value;
  // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80, and becomes U+FFFD.
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, value = b0 & 0x07, min = 0x10000;
  } else {
    *cp = kReplacement;
    // A stray continuation byte or an impossible lead byte is skipped alone, so decoding resumes
    // at the next byte.
    return 1;
  }
  size_t j = 1;
  for (int k = 0; k < extra; ++k, ++j) {
    // With E2 82 41 the third byte fails the test: 2 is returned, and 41 is then read as 'A'.
    if (j >= n || (static_cast<unsigned char>(bytes[j]) & 0xC0) != 0x80) {
      // Truncated: the sequence so far is one replacement; the byte that broke it is read
      // again as the start of the next one.
      *cp = kReplacement;
      return j;
    }
    value = (value << 6) | (static_cast<unsigned char>(bytes[j]) & 0x3F);
  }
  *cp = value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ? kReplacement
                                                                               : value;
  // A complete but forbidden sequence is consumed whole: the surrogate ED A0 80 gives one
  // replacement and returns 3.
  return j;
}

void AppendUtf8ToWide(std::string_view bytes, std::wstring* out) {
  // Each character takes at least one byte, so the byte count is enough room for the wide text.
  out->reserve(out->size() + bytes.size());
  while (!bytes.empty()) {
    uint32_t cp;
    bytes.remove_prefix(DecodeUtf8(bytes, &cp));
    out->push_back(static_cast<wchar_t>(cp));
  }
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  WideToUtf8(text, &out);
  return out;
}

void WideToUtf8(std::wstring_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t cp = static_cast<uint32_t>(wc);
    // ASCII skips the range checks and the encoder; the reserved size is exact when all of the
    // text is ASCII.
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
      continue;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    AppendUtf8(*out, cp);
  }
}

size_t WideToUtf8(std::wstring_view text, char* out, size_t capacity) {
  size_t n = 0;
  for (wchar_t wc : text) {
    uint32_t cp = static_cast<uint32_t>(wc);
    if (cp < 0x80) {
      // Stops here instead of skipping ahead, so the output is always an unbroken prefix of the
      // text.
      if (n + 1 > capacity) break;
      out[n++] = static_cast<char>(cp);
      continue;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    char enc[4];
    size_t len = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // The whole sequence must fit before a byte of it is stored: U+00E9 needs 2 bytes, so with
    // capacity 1 nothing is written and 0 is returned.
    if (n + len > capacity) break;
    if (len == 2) {
      enc[0] = static_cast<char>(0xC0 | (cp >> 6));
    } else if (len == 3) {
      enc[0] = static_cast<char>(0xE0 | (cp >> 12));
    } else {
      enc[0] = static_cast<char>(0xF0 | (cp >> 18));
    }
    // Each following byte carries six bits, highest first: for a length of 3 the shifts are 6 and
    // then 0.
    for (size_t k = 1; k < len; ++k)
      enc[k] = static_cast<char>(0x80 | ((cp >> (6 * (len - 1 - k))) & 0x3F));
    for (size_t k = 0; k < len; ++k) out[n++] = enc[k];
  }
  return n;
}

std::wstring ToLower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(Lower(static_cast<wint_t>(c)));
  return out;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  // Folding maps one character to one character, so texts of different length can never be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(static_cast<wint_t>(a[i])) != Lower(static_cast<wint_t>(b[i])))
      return false;
  }
  return true;
}

}  // namespace platform
