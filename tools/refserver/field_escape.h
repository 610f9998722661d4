// One-line text for arbitrary bytes, as the console lines and the admin API's tab-separated
// listings carry them: '\\', tab, CR, LF and other control bytes become "\\\\", "\\t", "\\r",
// "\\n" and "\\xHH"; every other byte stands for itself. Header-only so that test helpers
// which do not link the server can read the listings.
#pragma once

#include <string>
#include <string_view>

namespace refserver {

inline std::string EscapeField(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// False on a dangling or unknown escape.
inline bool UnescapeField(std::string_view text, std::string* out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      s.push_back(text[i]);
      continue;
    }
    if (++i >= text.size()) return false;
    char e = text[i];
    if (e == '\\') {
      s.push_back('\\');
    } else if (e == 't') {
      s.push_back('\t');
    } else if (e == 'r') {
      s.push_back('\r');
    } else if (e == 'n') {
      s.push_back('\n');
    } else if (e == 'x' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      s.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      return false;
    }
  }
  *out = std::move(s);
  return true;
}

}  // namespace refserver
