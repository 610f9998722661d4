// File-name patterns of the Windows find functions: '*' matches any run of characters, '?'
// any one character; "*.*" matches every name (also names without a dot). Everything else,
// '[' included, stands for itself, and case matters (Linux file names are case-sensitive).
#pragma once

#include <string_view>

namespace file {

bool HasWildcard(std::wstring_view pattern);
bool WildcardMatch(std::wstring_view pattern, std::wstring_view name);

}  // namespace file
