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
// Every backslash turned into a slash (a Windows path separator is one here).
std::wstring WithSlashes(std::wstring path);
// A path the updater may write to: relative, inside the installation folder (no ".." part),
// and naming a file (not empty, not ending in a separator). Backslashes count as separators.
bool IsSafeDest(const std::wstring& dest);

}  // namespace upgrade
