/*
 * Reads lists of "name=digest" lines and handles the end line that closes them. EndLine produces
 * that line from the entry count and the SHA-256 of the preceding text; OpenClosedList recomputes
 * both and hands out the text only if they agree. Both count through ParseList, so they agree on
 * what an entry is.
 */
#include "base/include/integrity/integrity_list.h"

#include <openssl/evp.h>

#include <cwctype>
#include <utility>

#include "base/include/encode/hex.h"
#include "base/include/platform/codec.h"

namespace integrity {
namespace {

constexpr size_t kDigestChars = 32;
constexpr std::string_view kEndPrefix = "#end ";
constexpr size_t kSha256HexChars = 64;

std::wstring Trim(const std::wstring& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::iswspace(text[begin])) ++begin;
  while (end > begin && std::iswspace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Lower-case hex SHA-256 of text; empty when the digest cannot be made.
std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::string();
  }
  return platform::WideToUtf8(encode::BytesToHex(digest, length));
}

bool ParseCount(std::string_view digits, size_t* count) {
  // Nine digits stay below 2^32, so the value cannot overflow even a 32-bit size_t.
  if (digits.empty() || digits.size() > 9) return false;
  size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  *count = value;
  return true;
}

}  // namespace

std::vector<ListEntry> ParseList(std::string_view bytes) {
  std::wstring text = platform::Utf8ToWide(bytes);
  // The added line feed ends a last line that has none, so the loop needs no special case for it.
  text += L'\n';
  std::vector<ListEntry> entries;
  size_t start = 0;
  for (size_t lf = text.find(L'\n'); lf != std::wstring::npos;
       start = lf + 1, lf = text.find(L'\n', start)) {
    const std::wstring line = Trim(text.substr(start, lf - start));
    const size_t eq = line.find(L'=');
    if (eq == std::wstring::npos || eq == 0) continue;
    ListEntry entry{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
    // Lines that do not fit are skipped without an error, and repeated names are all kept, in
    // order.
    if (entry.name.empty() || entry.digest.size() != kDigestChars) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A non-empty text must end with a line feed, or the end line would join the last entry and
// OpenClosedList would not find it.
std::string EndLine(std::string_view text) {
  return std::string(kEndPrefix) + std::to_string(ParseList(text).size()) + " " + Sha256Hex(text) +
         "\n";
}

// On success text is a view into plain's storage, so it is valid only as long as that is.
bool OpenClosedList(std::string_view plain, std::string_view* text) {
  std::string_view body = plain;
  // One line ending at most is dropped; a further blank line at the end would become the last line
  // and fail the prefix test.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  const size_t lineStart = body.rfind('\n') == std::string_view::npos ? 0 : body.rfind('\n') + 1;
  std::string_view line = body.substr(lineStart);
  if (line.substr(0, kEndPrefix.size()) != kEndPrefix) return false;
  line.remove_prefix(kEndPrefix.size());
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  size_t count = 0;
  if (!ParseCount(line.substr(0, blank), &count)) return false;
  const std::string_view digest = line.substr(blank + 1);
  if (digest.size() != kSha256HexChars) return false;
  // body is a prefix of plain, so the offset fits both. The line feed before the end line stays in
  // the hashed text.
  const std::string_view before = plain.substr(0, lineStart);
  const std::string expected = Sha256Hex(before);
  if (expected.empty() || digest != expected) return false;
  if (ParseList(before).size() != count) return false;
  *text = before;
  return true;
}

}  // namespace integrity
