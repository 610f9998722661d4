#include "base/include/platform/wide_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "base/include/platform/codec.h"

namespace platform {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// Where wide output goes: at most capacity - 1 characters, always terminated by Finish().
class WideSink {
 public:
  WideSink(wchar_t* buf, size_t capacity) : buf_(buf), limit_(capacity - 1) {}

  void Put(wchar_t c) {
    if (size_ < limit_) {
      buf_[size_++] = c;
    } else {
      cut_ = true;
    }
  }
  void PutAscii(char c) { Put(static_cast<wchar_t>(static_cast<unsigned char>(c))); }
  void PutRun(const wchar_t* text, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(text[i]);
  }
  void PutAsciiRun(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) PutAscii(text[i]);
  }
  // Text of the format up to its next '%' or its end; returns where it stopped.
  const wchar_t* PutLiteral(const wchar_t* p) {
    for (; *p != L'\0' && *p != L'%'; ++p) Put(*p);
    return p;
  }
  bool cut() const { return cut_; }
  int Finish(bool failed) {
    buf_[size_] = L'\0';
    return failed || cut_ ? -1 : static_cast<int>(size_);
  }

 private:
  wchar_t* buf_;
  size_t limit_;
  size_t size_ = 0;
  bool cut_ = false;
};

// Where UTF-8 output goes: at most maxChars characters in at most capacity bytes; a character
// is written whole or not at all.
class Utf8Sink {
 public:
  Utf8Sink(char* buf, size_t capacity, size_t maxChars)
      : buf_(buf), capacity_(capacity), charsLeft_(maxChars) {}

  void Put(wchar_t c) {
    const uint32_t ascii = static_cast<uint32_t>(c);
    if (ascii < 0x80 && size_ < capacity_ && charsLeft_ != 0) {  // nearly always
      buf_[size_++] = static_cast<char>(ascii);
      --charsLeft_;
      return;
    }
    PutSlow(c);
  }
  void PutAscii(char c) { Put(static_cast<wchar_t>(static_cast<unsigned char>(c))); }
  // A run of characters: plain ASCII is copied in tight loops while it has room, anything
  // else character by character.
  void PutRun(const wchar_t* text, size_t n) {
    size_t room = capacity_ - size_;
    if (charsLeft_ < room) room = charsLeft_;
    const size_t fast = n < room ? n : room;
    size_t i = 0;
    char* dst = buf_ + size_;
#if defined(__SSE2__) && WCHAR_MAX > 0xFFFF
    // Four characters a step while all four are below 0x80.
    const __m128i zero = _mm_setzero_si128();
    for (; i + 4 <= fast; i += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(v, 7), zero)) != 0xFFFF) break;
      const int four = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(v, zero), zero));
      std::memcpy(dst + i, &four, 4);
    }
#endif
    for (; i < fast && static_cast<uint32_t>(text[i]) < 0x80; ++i) {
      dst[i] = static_cast<char>(text[i]);
    }
    size_ += i;
    charsLeft_ -= i;
    for (; i < n && !cut_; ++i) Put(text[i]);
  }
  // Text of the format up to its next '%' or its end; returns where it stopped.
  const wchar_t* PutLiteral(const wchar_t* p) {
    // Both vectorized in the C library (wcschrnul is not).
    const wchar_t* percent = std::wcschr(p, L'%');
    const wchar_t* const end = percent != nullptr ? percent : p + std::wcslen(p);
    PutRun(p, static_cast<size_t>(end - p));
    return end;
  }
  // ASCII bytes (digits, signs, prefixes).
  void PutAsciiRun(const char* text, size_t n) {
    if (n <= capacity_ - size_ && n <= charsLeft_) {  // nearly always
      std::memcpy(buf_ + size_, text, n);
      size_ += n;
      charsLeft_ -= n;
      return;
    }
    PutAsciiRunCut(text, n);
  }
  bool cut() const { return cut_; }
  Utf8Result Finish(bool failed) const { return Utf8Result{size_, failed, roomCut_}; }

 private:
  void PutAsciiRunCut(const char* text, size_t n) {
    size_t room = capacity_ - size_;
    if (charsLeft_ < room) room = charsLeft_;
    const size_t fast = n < room ? n : room;
    std::memcpy(buf_ + size_, text, fast);
    size_ += fast;
    charsLeft_ -= fast;
    for (size_t i = fast; i < n && !cut_; ++i) PutAscii(text[i]);
  }
  void PutSlow(wchar_t c) {
    if (cut_) return;
    if (charsLeft_ == 0) {
      cut_ = true;
      return;
    }
    uint32_t cp = static_cast<uint32_t>(c);
    if (cp < 0x80) {
      cut_ = roomCut_ = true;  // the fast path had no room
      return;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    const size_t len = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (capacity_ - size_ < len) {
      cut_ = roomCut_ = true;
      return;
    }
    static constexpr unsigned char kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    buf_[size_] = static_cast<char>(kLead[len] | (cp >> (6 * (len - 1))));
    for (size_t k = 1; k < len; ++k) {
      buf_[size_ + k] = static_cast<char>(0x80 | ((cp >> (6 * (len - 1 - k))) & 0x3F));
    }
    size_ += len;
    --charsLeft_;
  }

  char* buf_;
  size_t capacity_;
  size_t charsLeft_;
  size_t size_ = 0;
  bool cut_ = false;
  bool roomCut_ = false;
};

template <typename Sink>
void PutText(Sink& out, std::wstring_view text) {
  out.PutRun(text.data(), text.size());
}
template <typename Sink>
void PutAscii(Sink& out, std::string_view text) {
  out.PutAsciiRun(text.data(), text.size());
}
template <typename Sink>
void Fill(Sink& out, wchar_t c, size_t count) {
  for (size_t i = 0; i < count && !out.cut(); ++i) out.Put(c);
}

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff, kLongDouble };

struct Spec {
  bool left = false;   // '-'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  bool zero = false;   // '0'
  int width = 0;
  int precision = -1;  // -1: none given
  Length length = Length::kNone;
};

// Pads text of `chars` characters to the width, written by emit.
template <typename Sink, typename Emit>
void Padded(Sink& out, const Spec& spec, size_t chars, Emit emit) {
  const size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > chars
                         ? static_cast<size_t>(spec.width) - chars
                         : 0;
  if (!spec.left) Fill(out, L' ', pad);
  emit();
  if (spec.left) Fill(out, L' ', pad);
}

// A narrow string argument: UTF-8, with invalid bytes as U+FFFD, so that a bad byte never ends
// the line. The precision counts the wide characters written, as it does in a wide format.
template <typename Sink>
void NarrowString(Sink& out, const Spec& spec, const char* text) {
  const std::string_view bytes = text != nullptr ? std::string_view(text) : "(null)";
  const size_t limit = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : SIZE_MAX;
  size_t chars = 0;
  size_t used = 0;  // bytes that make the characters written
  while (used < bytes.size() && chars < limit) {
    uint32_t cp;
    used += DecodeUtf8(bytes.substr(used), &cp);
    ++chars;
  }
  Padded(out, spec, chars, [&] {
    std::string_view rest = bytes.substr(0, used);
    while (!rest.empty()) {
      uint32_t cp;
      rest.remove_prefix(DecodeUtf8(rest, &cp));
      out.Put(static_cast<wchar_t>(cp));
    }
  });
}

template <typename Sink>
void WideString(Sink& out, const Spec& spec, const wchar_t* text) {
  const std::wstring_view all = text != nullptr ? std::wstring_view(text) : L"(null)";
  const std::wstring_view shown =
      spec.precision >= 0 ? all.substr(0, static_cast<size_t>(spec.precision)) : all;
  Padded(out, spec, shown.size(), [&] { PutText(out, shown); });
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of v (at least one) backwards, two a step, ending at end; returns
// where they start.
char* DecimalDigits(char* end, uint64_t v) {
  char* first = end;
  for (; v >= 100; v /= 100) {
    first -= 2;
    std::memcpy(first, kDigitPairs + 2 * (v % 100), 2);
  }
  if (v >= 10) {
    first -= 2;
    std::memcpy(first, kDigitPairs + 2 * v, 2);
  } else {
    *--first = static_cast<char>('0' + v);
  }
  return first;
}

// d i u o x X p: sign or prefix, zeros for the precision or the '0' flag, then the digits.
template <typename Sink>
void Integer(Sink& out, const Spec& spec, wchar_t conversion, uint64_t magnitude,
             bool negative) {
  // Digits from the end of the buffer backwards; constant divisors, so that no digit costs a
  // division instruction.
  char buffer[25];
  char* const end = buffer + sizeof(buffer);
  char* first = end;
  const char* alphabet = conversion == L'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  if (conversion == L'o') {
    for (uint64_t v = magnitude; v != 0; v /= 8) *--first = alphabet[v % 8];
  } else if (conversion == L'x' || conversion == L'X' || conversion == L'p') {
    for (uint64_t v = magnitude; v != 0; v /= 16) *--first = alphabet[v % 16];
  } else if (magnitude != 0) {  // zero writes no digit, as in the other bases
    first = DecimalDigits(end, magnitude);
  }
  size_t n = static_cast<size_t>(end - first);
  if (spec.width == 0 && spec.precision < 0 && !spec.plus && !spec.space && !spec.alt &&
      conversion != L'p') {
    // The common "%d" / "%u" / "%x": sign and digits only.
    if (n == 0) *--first = '0';
    if (negative && (conversion == L'd' || conversion == L'i')) *--first = '-';
    out.PutAsciiRun(first, static_cast<size_t>(end - first));
    return;
  }
  const char* digits = first;
  // Precision 0 prints no digit for 0; otherwise at least one.
  const size_t minDigits = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : 1;
  size_t zeros = n < minDigits ? minDigits - n : 0;
  std::string_view prefix;
  const bool isSigned = conversion == L'd' || conversion == L'i';
  if (isSigned && negative) {
    prefix = "-";
  } else if (isSigned && spec.plus) {
    prefix = "+";
  } else if (isSigned && spec.space) {
    prefix = " ";
  } else if (conversion == L'p' || (spec.alt && magnitude != 0 &&
                                    (conversion == L'x' || conversion == L'X'))) {
    prefix = conversion == L'X' ? "0X" : "0x";
  } else if (spec.alt && conversion == L'o' && zeros == 0 && (n == 0 || digits[0] != '0')) {
    zeros = 1;  // '#' with o: the first digit is a 0
  }
  size_t chars = prefix.size() + zeros + n;
  if (spec.zero && !spec.left && spec.precision < 0 && spec.width > 0 &&
      static_cast<size_t>(spec.width) > chars) {
    zeros += static_cast<size_t>(spec.width) - chars;
    chars = static_cast<size_t>(spec.width);
  }
  Padded(out, spec, chars, [&] {
    PutAscii(out, prefix);
    Fill(out, L'0', zeros);
    out.PutAsciiRun(digits, n);
  });
}

uint64_t UnsignedArg(va_list& args, Length length) {
  switch (length) {
    case Length::kChar:
      return static_cast<unsigned char>(va_arg(args, unsigned int));
    case Length::kShort:
      return static_cast<unsigned short>(va_arg(args, unsigned int));
    case Length::kLong:
      return va_arg(args, unsigned long);
    case Length::kLongLong:
      return va_arg(args, unsigned long long);
    case Length::kIntMax:
      return va_arg(args, uintmax_t);
    case Length::kSize:
      return va_arg(args, size_t);
    case Length::kPtrDiff:
      return static_cast<uint64_t>(va_arg(args, ptrdiff_t));
    default:
      return va_arg(args, unsigned int);
  }
}

int64_t SignedArg(va_list& args, Length length) {
  switch (length) {
    case Length::kChar:
      return static_cast<signed char>(va_arg(args, int));
    case Length::kShort:
      return static_cast<short>(va_arg(args, int));
    case Length::kLong:
      return va_arg(args, long);
    case Length::kLongLong:
      return va_arg(args, long long);
    case Length::kIntMax:
      return va_arg(args, intmax_t);
    case Length::kSize:
      return static_cast<int64_t>(va_arg(args, size_t));
    case Length::kPtrDiff:
      return va_arg(args, ptrdiff_t);
    default:
      return va_arg(args, int);
  }
}

// e f g a and their capitals: the C library formats the digits (they are ASCII).
template <typename Sink>
void Floating(Sink& out, const Spec& spec, wchar_t conversion, va_list& args) {
  std::string format = "%";
  if (spec.left) format += '-';
  if (spec.plus) format += '+';
  if (spec.space) format += ' ';
  if (spec.alt) format += '#';
  if (spec.zero) format += '0';
  format += "*.*";
  if (spec.length == Length::kLongDouble) format += 'L';
  format += static_cast<char>(conversion);
  char small[128];
  int n;
  std::string large;
  if (spec.length == Length::kLongDouble) {
    const long double v = va_arg(args, long double);
    n = std::snprintf(small, sizeof(small), format.c_str(), spec.width, spec.precision, v);
    if (n >= static_cast<int>(sizeof(small))) {
      large.resize(static_cast<size_t>(n) + 1);
      std::snprintf(large.data(), large.size(), format.c_str(), spec.width, spec.precision, v);
    }
  } else {
    const double v = va_arg(args, double);
    n = std::snprintf(small, sizeof(small), format.c_str(), spec.width, spec.precision, v);
    if (n >= static_cast<int>(sizeof(small))) {
      large.resize(static_cast<size_t>(n) + 1);
      std::snprintf(large.data(), large.size(), format.c_str(), spec.width, spec.precision, v);
    }
  }
  if (n < 0) return;
  PutAscii(out, large.empty() ? std::string_view(small, static_cast<size_t>(n))
                               : std::string_view(large.data(), static_cast<size_t>(n)));
}

// Reads a decimal number at *p (advancing it); false when it does not fit an int.
bool Number(const wchar_t** p, int* value) {
  long long v = 0;
  while (**p >= L'0' && **p <= L'9') {
    v = v * 10 + (**p - L'0');
    if (v > INT32_MAX) return false;
    ++*p;
  }
  *value = static_cast<int>(v);
  return true;
}

// Reads the length modifier at *s (advancing it past it); kNone when there is none. A
// terminated format is never read past its end.
Length ReadLength(const wchar_t** s) {
  const wchar_t* p = *s;
  Length length = Length::kNone;
  switch (*p) {
    case L'h':
      length = p[1] == L'h' ? Length::kChar : Length::kShort;
      p += p[1] == L'h' ? 2 : 1;
      break;
    case L'l':
      length = p[1] == L'l' ? Length::kLongLong : Length::kLong;
      p += p[1] == L'l' ? 2 : 1;
      break;
    case L'q':
      length = Length::kLongLong;
      ++p;
      break;
    case L'L':
      length = Length::kLongDouble;
      ++p;
      break;
    case L'j':
      length = Length::kIntMax;
      ++p;
      break;
    case L'z':
    case L'Z':
      length = Length::kSize;
      ++p;
      break;
    case L't':
      length = Length::kPtrDiff;
      ++p;
      break;
    default:
      break;
  }
  *s = p;
  return length;
}

// Parses the conversion after '%' at *p (advancing it past the conversion character) and
// writes it. False when it is no conversion this formatter knows: the caller writes the text
// as it stands and reads no argument for it.
template <typename Sink>
bool Convert(Sink& out, const wchar_t** p, va_list& args, bool* stop) {
  Spec spec;
  const wchar_t* s = *p;
  for (;; ++s) {
    if (*s == L'-') {
      spec.left = true;
    } else if (*s == L'+') {
      spec.plus = true;
    } else if (*s == L' ') {
      spec.space = true;
    } else if (*s == L'#') {
      spec.alt = true;
    } else if (*s == L'0') {
      spec.zero = true;
    } else if (*s != L'\'') {
      break;
    }
  }
  if (*s == L'*') {
    spec.width = va_arg(args, int);
    if (spec.width < 0) {
      spec.left = true;
      spec.width = spec.width == INT32_MIN ? INT32_MAX : -spec.width;
    }
    ++s;
  } else if (!Number(&s, &spec.width)) {
    return false;
  }
  if (*s == L'.') {
    ++s;
    if (*s == L'*') {
      spec.precision = va_arg(args, int);
      if (spec.precision < 0) spec.precision = -1;
      ++s;
    } else if (!Number(&s, &spec.precision)) {
      return false;
    }
  }
  spec.length = ReadLength(&s);
  const wchar_t conversion = *s;
  switch (conversion) {
    case L'%':
      out.Put(L'%');
      break;
    case L'd':
    case L'i': {
      const int64_t v = SignedArg(args, spec.length);
      const uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : v;
      Integer(out, spec, conversion, magnitude, v < 0);
      break;
    }
    case L'u':
    case L'o':
    case L'x':
    case L'X':
      Integer(out, spec, conversion, UnsignedArg(args, spec.length), false);
      break;
    case L'p': {
      const void* v = va_arg(args, void*);
      if (v == nullptr) {
        Padded(out, spec, 5, [&] { PutText(out, L"(nil)"); });
      } else {
        Integer(out, spec, L'p', reinterpret_cast<uintptr_t>(v), false);
      }
      break;
    }
    case L'c':
    case L'C': {
      wchar_t c;
      if (conversion == L'C' || spec.length == Length::kLong) {
        c = static_cast<wchar_t>(va_arg(args, wint_t));
      } else {
        const unsigned char byte = static_cast<unsigned char>(va_arg(args, int));
        c = byte < 0x80 ? static_cast<wchar_t>(byte) : kReplacement;  // half a sequence
      }
      Padded(out, spec, 1, [&] { out.Put(c); });
      break;
    }
    case L's':
      if (spec.length == Length::kLong) {
        WideString(out, spec, va_arg(args, const wchar_t*));
      } else {
        NarrowString(out, spec, va_arg(args, const char*));
      }
      break;
    case L'S':
      WideString(out, spec, va_arg(args, const wchar_t*));
      break;
    case L'e':
    case L'E':
    case L'f':
    case L'F':
    case L'g':
    case L'G':
    case L'a':
    case L'A':
      Floating(out, spec, conversion, args);
      break;
    case L'n':
      // Writing through an argument is never wanted from a log format: formatting stops.
      *stop = true;
      break;
    default:
      return false;
  }
  *p = s + 1;
  return true;
}

}  // namespace

namespace {

// A format parsed once into pieces, for the formats that log lines use again and again: ASCII
// text and the plain conversions (no flags, width or precision). Anything else takes the
// general path, which gives the same output for these.
struct CompiledFormat {
  enum class Kind : uint8_t { kText, kSigned, kUnsigned, kHexLower, kHexUpper, kWide, kNarrow };
  struct Piece {
    Kind kind;
    Length length;
    uint8_t offset;  // kText: where its text starts in `text`
    uint8_t size;
  };
  static constexpr size_t kMaxChars = 96;
  static constexpr size_t kMaxPieces = 16;

  // No initialisers: the entries are thread_local, zeroed without a guard on every access,
  // and a zeroed entry matches no format.
  const wchar_t* address;
  size_t size;
  wchar_t copy[kMaxChars];  // the format's text: a buffer used again for another format
                            // is never mistaken for the one parsed
  bool plain;               // parsed into pieces; false: the general path formats it
  uint8_t pieceCount;
  Piece pieces[kMaxPieces];
  char text[kMaxChars];
};

// Fills `compiled` with the pieces of a format of `size` characters; false when it holds
// anything but ASCII text, "%%" and plain d i u x X s ls S conversions.
bool Compile(const wchar_t* format, size_t size, CompiledFormat* compiled) {
  using Kind = CompiledFormat::Kind;
  uint8_t textSize = 0;
  uint8_t pieces = 0;
  auto addText = [&](wchar_t c) {
    if (pieces == 0 || compiled->pieces[pieces - 1].kind != Kind::kText) {
      if (pieces == CompiledFormat::kMaxPieces) return false;
      compiled->pieces[pieces++] = {Kind::kText, Length::kNone, textSize, 0};
    }
    compiled->text[textSize++] = static_cast<char>(c);
    ++compiled->pieces[pieces - 1].size;
    return true;
  };
  for (size_t i = 0; i < size; ++i) {
    const uint32_t c = static_cast<uint32_t>(format[i]);
    if (c >= 0x80) return false;
    if (c != L'%') {
      if (!addText(format[i])) return false;
      continue;
    }
    if (++i == size) return false;
    if (format[i] == L'%') {
      if (!addText(L'%')) return false;
      continue;
    }
    const wchar_t* after = format + i;  // the format is terminated at format[size]
    const Length length = ReadLength(&after);
    i = static_cast<size_t>(after - format);
    if (length != Length::kNone && length != Length::kLong && length != Length::kLongLong &&
        length != Length::kSize) {
      return false;
    }
    if (i == size) return false;
    Kind kind;
    switch (format[i]) {
      case L'd':
      case L'i':
        kind = Kind::kSigned;
        break;
      case L'u':
        kind = Kind::kUnsigned;
        break;
      case L'x':
        kind = Kind::kHexLower;
        break;
      case L'X':
        kind = Kind::kHexUpper;
        break;
      case L's':
        if (length != Length::kNone && length != Length::kLong) return false;
        kind = length == Length::kLong ? Kind::kWide : Kind::kNarrow;
        break;
      case L'S':
        if (length != Length::kNone) return false;
        kind = Kind::kWide;
        break;
      default:
        return false;
    }
    if (pieces == CompiledFormat::kMaxPieces) return false;
    compiled->pieces[pieces++] = {kind, length, 0, 0};
  }
  compiled->pieceCount = pieces;
  return true;
}

// The parsed form of a format, from a few remembered per thread; nullptr when the format is
// not plain (or too long to remember).
const CompiledFormat* CompiledFor(const wchar_t* format) {
  constexpr size_t kEntries = 8;
  thread_local CompiledFormat entries[kEntries];
  const size_t size = std::wcslen(format);
  if (size > CompiledFormat::kMaxChars) return nullptr;
  CompiledFormat& entry = entries[(reinterpret_cast<uintptr_t>(format) >> 3) % kEntries];
  if (entry.address != format || entry.size != size ||
      std::wmemcmp(entry.copy, format, size) != 0) {
    entry.address = format;
    entry.size = size;
    std::wmemcpy(entry.copy, format, size);
    entry.plain = Compile(format, size, &entry);
  }
  return entry.plain ? &entry : nullptr;
}

// A plain "%d" or "%u": what Integer writes for them, without looking at a spec.
template <typename Sink>
void PlainDecimal(Sink& out, uint64_t magnitude, bool negative) {
  char buffer[24];
  char* const end = buffer + sizeof(buffer);
  char* first = DecimalDigits(end, magnitude);
  if (negative) *--first = '-';
  out.PutAsciiRun(first, static_cast<size_t>(end - first));
}

template <typename Sink>
void FormatCompiled(Sink& out, const CompiledFormat& compiled, va_list& ap) {
  using Kind = CompiledFormat::Kind;
  const Spec plain;
  for (uint8_t k = 0; k < compiled.pieceCount && !out.cut(); ++k) {
    const CompiledFormat::Piece& piece = compiled.pieces[k];
    switch (piece.kind) {
      case Kind::kText:
        out.PutAsciiRun(compiled.text + piece.offset, piece.size);
        break;
      case Kind::kSigned: {
        const int64_t v = SignedArg(ap, piece.length);
        PlainDecimal(out, v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : v, v < 0);
        break;
      }
      case Kind::kUnsigned:
        PlainDecimal(out, UnsignedArg(ap, piece.length), false);
        break;
      case Kind::kHexLower:
      case Kind::kHexUpper:
        Integer(out, plain, piece.kind == Kind::kHexUpper ? L'X' : L'x',
                UnsignedArg(ap, piece.length), false);
        break;
      case Kind::kWide:
        WideString(out, plain, va_arg(ap, const wchar_t*));
        break;
      case Kind::kNarrow:
        NarrowString(out, plain, va_arg(ap, const char*));
        break;
    }
  }
}

// The remembered forms are per thread, shared by both outputs; a format written while one is
// in use (from a signal handler) takes the general path.
thread_local bool g_compiledInUse = false;

// Formats into out; true when the format held something that is no conversion or "%n".
template <typename Sink>
bool FormatTo(Sink& out, const wchar_t* format, va_list args) {
  va_list ap;
  va_copy(ap, args);
  if (!g_compiledInUse) {
    g_compiledInUse = true;
    const CompiledFormat* compiled = CompiledFor(format);
    if (compiled != nullptr) FormatCompiled(out, *compiled, ap);
    g_compiledInUse = false;
    if (compiled != nullptr) {
      va_end(ap);
      return false;
    }
  }
  bool failed = false;
  for (const wchar_t* p = format; *p != L'\0' && !out.cut();) {
    if (*p != L'%') {
      p = out.PutLiteral(p);
      continue;
    }
    const wchar_t* spec = p + 1;
    bool stop = false;
    if (!Convert(out, &spec, ap, &stop)) {
      // Not a conversion: the '%' stands for itself and the text goes on after it.
      failed = true;
      out.Put(*p++);
      continue;
    }
    if (stop) {
      failed = true;
      break;
    }
    p = spec;
  }
  va_end(ap);
  return failed;
}

}  // namespace

int FormatWideV(wchar_t* buf, size_t n, const wchar_t* format, va_list args) {
  WideSink out(buf, n);
  if (format == nullptr) return out.Finish(true);
  const bool failed = FormatTo(out, format, args);
  return out.Finish(failed);
}

Utf8Result FormatUtf8V(char* buf, size_t capacity, size_t maxChars, const wchar_t* format,
                       va_list args) {
  Utf8Sink out(buf, capacity, maxChars);
  if (format == nullptr) return out.Finish(true);
  const bool failed = FormatTo(out, format, args);
  return out.Finish(failed);
}

std::wstring FormatWide(const wchar_t* format, ...) {
  wchar_t buf[4096];
  va_list args;
  va_start(args, format);
  FormatWideV(buf, sizeof(buf) / sizeof(buf[0]), format, args);
  va_end(args);
  return buf;
}

}  // namespace platform
