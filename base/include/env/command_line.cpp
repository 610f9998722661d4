/*
 * Splits a command line in one pass from left to right, each reader moving a shared position past
 * what it consumed. The program name has a simpler reader of its own; the arguments after it, or a
 * list of arguments alone, go through one loop. An unclosed quote is no error: that element runs
 * to the end of the text.
 */
#include "base/include/env/command_line.h"

namespace env {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

void SkipBlanks(std::wstring_view s, size_t* pos) {
  while (*pos < s.size() && IsBlank(s[*pos])) ++*pos;
}

// The program name: quotes toggle, nothing is escaped.
std::wstring ReadProgram(std::wstring_view s, size_t* pos) {
  std::wstring out;
  bool quoted = false;
  while (*pos < s.size()) {
    const wchar_t c = s[*pos];
    if (c == L'"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(c)) {
      break;
    } else {
      out.push_back(c);
    }
    ++*pos;
  }
  return out;
}

std::wstring ReadArgument(std::wstring_view s, size_t* pos) {
  std::wstring out;
  bool quoted = false;
  while (*pos < s.size()) {
    const wchar_t c = s[*pos];
    if (c == L'\\') {
      size_t n = 0;
      // The whole run is counted first, because its meaning depends on the character after it.
      while (*pos < s.size() && s[*pos] == L'\\') {
        ++n;
        ++*pos;
      }
      if (*pos < s.size() && s[*pos] == L'"') {
        // Three backslashes and a quote give one backslash and a literal quote; two give one
        // backslash, and the quote switches quoting.
        out.append(n / 2, L'\\');
        if (n % 2 == 1) {
          out.push_back(L'"');
          ++*pos;
        }
        // An even count leaves the quote for the next round, where it switches quoting.
      } else {
        out.append(n, L'\\');
      }
      continue;
    }
    if (c == L'"') {
      // Quoting stays on after the pair, so blanks that follow still belong to the argument.
      if (quoted && *pos + 1 < s.size() && s[*pos + 1] == L'"') {
        out.push_back(L'"');
        *pos += 2;
        continue;
      }
      quoted = !quoted;
      ++*pos;
      continue;
    }
    if (!quoted && IsBlank(c)) break;
    out.push_back(c);
    ++*pos;
  }
  return out;
}

void ReadRest(std::wstring_view s, size_t pos, std::vector<std::wstring>* out) {
  for (;;) {
    SkipBlanks(s, &pos);
    if (pos >= s.size()) return;
    // SkipBlanks has left pos on a non-blank character, so ReadArgument consumes at least one and
    // the loop ends.
    out->push_back(ReadArgument(s, &pos));
  }
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine) {
  std::vector<std::wstring> out;
  size_t pos = 0;
  SkipBlanks(commandLine, &pos);
  if (pos >= commandLine.size()) return out;
  out.push_back(ReadProgram(commandLine, &pos));
  ReadRest(commandLine, pos, &out);
  return out;
}

std::vector<std::wstring> SplitArguments(std::wstring_view arguments) {
  std::vector<std::wstring> out;
  ReadRest(arguments, 0, &out);
  return out;
}

}  // namespace env
