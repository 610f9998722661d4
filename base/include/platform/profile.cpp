/*
 * Reads and edits INI text, with thin file wrappers on top. SplitLines cuts the text into views
 * and keeps each line break apart, WideLines decodes them, and FindSection and KeyValue pick out
 * the wanted line. ProfileLookup returns its value, while ProfileUpdate uses the line's index to
 * rebuild the text from the raw bytes, so other lines are not re-encoded. The file functions read
 * the file anew on each call and keep no state.
 */
#include "base/include/platform/profile.h"

#include <cerrno>
#include <climits>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace platform {
namespace {

struct Line {
  std::string_view body;  // without the line break
  std::string_view eol;   // "\r\n", "\n" or "" for the last line
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool StartsWithByteOrderMark(std::string_view text) {
  return text.substr(0, kByteOrderMark.size()) == kByteOrderMark;
}

// The views point into text, which must outlive the result. A byte-order mark is left out because
// it would hide a header on the first line; ProfileUpdate puts it back. A final line feed gives no
// extra empty line.
std::vector<Line> SplitLines(std::string_view text) {
  if (StartsWithByteOrderMark(text)) text.remove_prefix(kByteOrderMark.size());
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The last line without its line feed: a CR there still ends the line, not the value.
      std::string_view body = text.substr(pos);
      std::string_view eol;
      if (!body.empty() && body.back() == '\r') {
        eol = body.substr(body.size() - 1);
        body.remove_suffix(1);
      }
      lines.push_back({body, eol});
      break;
    }
    size_t end = nl;
    // For "a\r\n" nl is 2 and end drops to 1, giving body "a" and eol "\r\n".
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back({text.substr(pos, end - pos), text.substr(end, nl + 1 - end)});
    pos = nl + 1;
  }
  return lines;
}

// Only blanks are trimmed: a tab around a value stays part of it.
bool IsBlank(wchar_t c) { return c == L' '; }

std::wstring_view Trim(std::wstring_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "[name]" gives name; anything else is not a section header.
bool SectionName(std::wstring_view line, std::wstring* name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != L'[') return false;
  size_t close = line.find(L']');
  if (close == std::wstring_view::npos) return false;
  *name = std::wstring(Trim(line.substr(1, close - 1)));
  return true;
}

// "key = value" gives both; comments and lines without '=' do not count.
bool KeyValue(std::wstring_view line, std::wstring* key, std::wstring* value) {
  std::wstring_view t = Trim(line);
  if (t.empty() || t.front() == L';') return false;
  // The first '=' splits, so "a=b=c" gives key a and value b=c.
  size_t eq = t.find(L'=');
  if (eq == std::wstring_view::npos) return false;
  *key = std::wstring(Trim(t.substr(0, eq)));
  std::wstring_view v = Trim(t.substr(eq + 1));
  // The blanks were trimmed before the quotes come off, so blanks inside the quotes survive. The
  // length check keeps a lone quote character from counting as a pair.
  if (v.size() >= 2 && ((v.front() == L'"' && v.back() == L'"') ||
                        (v.front() == L'\'' && v.back() == L'\'')))
    v = v.substr(1, v.size() - 2);
  *value = std::wstring(v);
  return true;
}

// Index range [first, end) of the lines of the first section named `section`; first is the
// header line. Returns false when there is no such section.
bool FindSection(const std::vector<std::wstring>& lines, std::wstring_view section,
                 size_t* header, size_t* end) {
  std::wstring name;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!SectionName(lines[i], &name) || !EqualsNoCase(name, section)) continue;
    *header = i;
    size_t j = i + 1;
    // Any header ends the section, even a second one of the same name, so keys in a later
    // duplicate are not looked at.
    for (; j < lines.size(); ++j) {
      if (SectionName(lines[j], &name)) break;
    }
    *end = j;
    return true;
  }
  return false;
}

// Gives one entry per raw line in the same order; ProfileUpdate relies on an index found here also
// fitting raw.
std::vector<std::wstring> WideLines(const std::vector<Line>& lines) {
  std::vector<std::wstring> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(Utf8ToWide(l.body));
  return out;
}

}  // namespace

bool ProfileLookup(std::string_view text, std::wstring_view section, std::wstring_view key,
                   std::wstring* value) {
  const std::vector<std::wstring> lines = WideLines(SplitLines(text));
  size_t header, end;
  if (!FindSection(lines, section, &header, &end)) return false;
  std::wstring k, v;
  for (size_t i = header + 1; i < end; ++i) {
    if (KeyValue(lines[i], &k, &v) && EqualsNoCase(k, key)) {
      *value = v;
      return true;
    }
  }
  return false;
}

std::string ProfileUpdate(std::string_view text, std::wstring_view section, std::wstring_view key,
                          std::wstring_view value) {
  const std::vector<Line> raw = SplitLines(text);
  const std::vector<std::wstring> lines = WideLines(raw);
  std::string eol = "\r\n";
  // The first line ending in a line feed sets the break for added lines; a lone CR does not count.
  for (const auto& l : raw) {
    if (!l.eol.empty() && l.eol != "\r") {
      eol = std::string(l.eol);
      break;
    }
  }
  const std::string newLine = WideToUtf8(std::wstring(key) + L"=" + std::wstring(value));

  size_t header = 0, end = 0;
  // SIZE_MAX means not found. A key that exists sets replace, a section without the key sets just
  // insertAfter, and a missing section leaves both unset and is appended after the loop.
  size_t replace = SIZE_MAX, insertAfter = SIZE_MAX;
  if (FindSection(lines, section, &header, &end)) {
    std::wstring k, v;
    insertAfter = header;
    for (size_t i = header + 1; i < end; ++i) {
      if (KeyValue(lines[i], &k, &v)) {
        if (EqualsNoCase(k, key)) {
          replace = i;
          break;
        }
      }
      // Passing over blank lines puts a new key before the gap to the next section: for y=2 in [a]
      // of "[a]\nx=1\n\n[b]", insertAfter ends at 1, so y=2 directly follows x=1.
      if (!Trim(lines[i]).empty()) insertAfter = i;
    }
  }

  std::string out;
  out.reserve(text.size() + newLine.size() + 16);
  if (StartsWithByteOrderMark(text)) out.append(kByteOrderMark);
  for (size_t i = 0; i < raw.size(); ++i) {
    const bool insertHere = replace == SIZE_MAX && i == insertAfter;
    // A lone CR ends only the text's last line (the reader splits at line feeds): a line
    // written after it gets the file's line break.
    const bool followed = i + 1 < raw.size() || insertHere || insertAfter == SIZE_MAX;
    const std::string_view own = raw[i].eol;
    out.append(i == replace ? std::string_view(newLine) : raw[i].body);
    // A last line without a break gets one here, even when the change was made elsewhere.
    out.append(own.empty() || (followed && own == "\r") ? std::string_view(eol) : own);
    if (insertHere) out.append(newLine).append(eol);
  }
  if (insertAfter == SIZE_MAX) {
    out.append("[").append(WideToUtf8(section)).append("]").append(eol);
    out.append(newLine).append(eol);
  }
  return out;
}

bool ProfileParseInt(std::wstring_view value, long long* out) {
  value = Trim(value);
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == L'-' || value[i] == L'+')) {
    negative = value[i] == L'-';
    ++i;
  }
  if (i >= value.size() || value[i] < L'0' || value[i] > L'9') return false;
  long long n = 0;
  for (; i < value.size() && value[i] >= L'0' && value[i] <= L'9'; ++i) {
    // While n is below LLONG_MAX / 10, n * 10 + 9 still fits. From there on further digits are
    // passed over and n stays as it is, so neither this step nor the negation overflows.
    if (n < LLONG_MAX / 10) n = n * 10 + (value[i] - L'0');
  }
  *out = negative ? -n : n;
  return true;
}

std::wstring GetProfileString(const std::wstring& path, std::wstring_view section,
                              std::wstring_view key, std::wstring_view defaultValue,
                              size_t maxChars) {
  std::string text;
  std::wstring value;
  if (!ReadWholeFile(path, &text, 16 * 1024 * 1024) ||
      !ProfileLookup(text, section, key, &value))
    value = std::wstring(defaultValue);
  // 0 means no limit. Otherwise one place is kept back, so maxChars 4 returns at most 3
  // characters; the default value is cut in the same way.
  if (maxChars > 0 && value.size() > maxChars - 1) value.resize(maxChars - 1);
  return value;
}

int GetProfileInt(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                  int defaultValue) {
  std::string text;
  std::wstring value;
  long long n;
  if (!ReadWholeFile(path, &text, 16 * 1024 * 1024) ||
      !ProfileLookup(text, section, key, &value) || !ProfileParseInt(value, &n))
    return defaultValue;
  return static_cast<int>(n);
}

bool WriteProfileString(const std::wstring& path, std::wstring_view section,
                        std::wstring_view key, std::wstring_view value) {
  std::string text;
  // Just a missing file counts as empty. Any other read failure stops here, or the unread file
  // would be replaced by one holding this key alone.
  if (!ReadWholeFile(path, &text, 16 * 1024 * 1024) && LastError() != ENOENT) return false;
  return WriteFileAtomically(path, ProfileUpdate(text, section, key, value));
}

}  // namespace platform
