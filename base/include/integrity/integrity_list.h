// The plain text of config/int.dat, shared by the tool that writes it and the host that checks
// it. Lines "name=md5" list program files; the last line closes the list:
//
//   #end <entries> <sha256>
//
// with the number of lines that list a file and the SHA-256 (64 lower-case hex digits) of every
// byte before the end line. Each 256-byte block of the sealed envelope is signed on its own, so
// without the end line a list cut short (length field rewritten, blocks dropped) or spliced
// from the blocks of two sealed lists would still open; with it the text is whole or refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace integrity {

// One checked line: a path relative to the bin dir and its expected digest.
struct ListEntry {
  std::wstring name;    // as listed (backslashes kept)
  std::wstring digest;  // 32 characters, case as listed
};

// The entries of a list text (UTF-8, lines split at LF), in order. A line is trimmed of white
// space; it checks a file when it holds a '=' after at least one character, the trimmed text
// before the first '=' is not empty and the trimmed text after it has exactly 32 characters.
// Every other line (the end line among them) is ignored.
std::vector<ListEntry> ParseList(std::string_view text);

// The end line for text (which ends with LF): "#end <entries> <sha256 of text>\n".
std::string EndLine(std::string_view text);

// The text before the end line when plain is a list closed by a correct end line: the end
// line is the last one (a final CR LF or LF after it and nothing else), its digest is that of
// every byte before it and its count that of ParseList over those bytes. False otherwise.
bool OpenClosedList(std::string_view plain, std::string_view* text);

}  // namespace integrity
