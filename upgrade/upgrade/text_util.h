// Small text helpers of the updater.
#pragma once

#include <string>
#include <string_view>

namespace upgrade {

// Blanks are spaces and tabs (and the line-end characters around a value).
std::wstring Trim(std::wstring_view text);
// Every occurrence of from replaced by to (from must not be empty).
std::wstring ReplaceAll(std::wstring text, std::wstring_view from, std::wstring_view to);
// The folder without its trailing separators.
std::wstring WithoutTrailingSlash(std::wstring path);

}  // namespace upgrade
