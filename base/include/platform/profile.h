// Profile (INI) files with the semantics the agent's configuration relies on: sections and
// keys compared without regard to case, the first of duplicate sections or keys wins, values
// trimmed of blanks and tabs with one pair of enclosing quotes removed, a UTF-8 byte-order
// mark and CR LF accepted, and every other line kept as it was when a value is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Parsing apart from file access: a value looked up in INI text already in memory.
// Returns false when the section or key is absent.
bool ProfileLookup(std::string_view text, std::wstring_view section, std::wstring_view key,
                   std::wstring* value);
// Returns the INI text with key=value set in section (the first occurrence of each), adding the
// section or key at the end when missing. Line endings follow the text's own (CR LF if new).
std::string ProfileUpdate(std::string_view text, std::wstring_view section, std::wstring_view key,
                          std::wstring_view value);
// Parses the leading decimal number of a value ("12abc" gives 12); false when there is none.
bool ProfileParseInt(std::wstring_view value, long long* out);

// File-backed operations. A missing or unreadable file behaves as an empty one.
// maxChars mimics the caller's buffer: at most maxChars - 1 characters are returned.
std::wstring GetProfileString(const std::wstring& path, std::wstring_view section,
                              std::wstring_view key, std::wstring_view defaultValue,
                              size_t maxChars = 0);
// Missing or non-numeric values give defaultValue.
int GetProfileInt(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                  int defaultValue);
// Rewrites the file atomically (temporary file + rename). False with the last error set when
// the file cannot be written.
bool WriteProfileString(const std::wstring& path, std::wstring_view section,
                        std::wstring_view key, std::wstring_view value);

}  // namespace platform
