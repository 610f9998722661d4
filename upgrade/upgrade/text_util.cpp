/*
 * Stateless string helpers that return new strings and leave the caller's text alone. IsSafeDest
 * goes through WithSlashes first, so both kinds of separator are judged alike.
 */
#include "upgrade/upgrade/text_util.h"

namespace upgrade {

std::wstring Trim(std::wstring_view text) {
  const wchar_t* blanks = L" \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::wstring_view::npos) return std::wstring();
  // Cannot fail: a non-blank character was found above.
  const size_t last = text.find_last_not_of(blanks);
  return std::wstring(text.substr(first, last - first + 1));
}

std::wstring ReplaceAll(std::wstring text, std::wstring_view from, std::wstring_view to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::wstring::npos) {
    text.replace(pos, from.size(), to);
    // Steps over the inserted text, so replacing "a" by "aa" ends instead of matching its own
    // output.
    pos += to.size();
  }
  return text;
}

std::wstring WithoutTrailingSlash(std::wstring path) {
  while (!path.empty() && path.back() == L'/') path.pop_back();
  return path;
}

std::wstring WithSlashes(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'\\') c = L'/';
  }
  return path;
}

bool IsSafeDest(const std::wstring& dest) {
  const std::wstring d = WithSlashes(dest);
  if (d.empty() || d.front() == L'/' || d.back() == L'/') return false;
  size_t start = 0;
  for (;;) {
    const size_t at = d.find(L'/', start);
    const std::wstring part = d.substr(start, at == std::wstring::npos ? std::wstring::npos
                                                                       : at - start);
    // Only a whole part counts: "a/../b" is refused, "a..b/c" passes.
    if (part == L"..") return false;
    if (at == std::wstring::npos) break;
    start = at + 1;
  }
  return true;
}

}  // namespace upgrade
