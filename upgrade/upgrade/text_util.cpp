#include "upgrade/upgrade/text_util.h"

namespace upgrade {

std::wstring Trim(std::wstring_view text) {
  const wchar_t* blanks = L" \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::wstring_view::npos) return std::wstring();
  const size_t last = text.find_last_not_of(blanks);
  return std::wstring(text.substr(first, last - first + 1));
}

std::wstring ReplaceAll(std::wstring text, std::wstring_view from, std::wstring_view to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::wstring::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::wstring WithoutTrailingSlash(std::wstring path) {
  while (!path.empty() && path.back() == L'/') path.pop_back();
  return path;
}

}  // namespace upgrade
