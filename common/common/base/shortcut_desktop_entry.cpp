/*
 * Converts between a DesktopLink and the text of a desktop entry. Formatting writes the target and
 * arguments twice: once combined and quoted as the Exec command, and once verbatim under private
 * keys. Parsing reads back only the private keys and the name, never Exec, so the quoting need not
 * be reversible. Values are escaped on the way out and unescaped on the way in, and the two
 * functions must stay matched or an unchanged entry would look different on each check.
 */
#include "common/common/base/shortcut_desktop_entry.h"

#include <vector>

#include "base/include/env/command_line.h"
#include "base/include/platform/codec.h"

namespace base_shortcut {
namespace {

constexpr char kGroup[] = "[Desktop Entry]";
constexpr char kTargetKey[] = "X-Corvane-Target";
constexpr char kArgumentsKey[] = "X-Corvane-Arguments";
constexpr char kNameKey[] = "Name";

// Key-file string escaping: \\ \n \t \r, and \s for a leading blank.
std::string EscapeValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == ' ' && i == 0) {
      // The parser strips blanks after '=', so a leading one survives only in this form: " x" is
      // written as "\sx" and read back as " x".
      out += "\\s";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UnescapeValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the end of the value has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        // An unknown escape is kept whole, backslash included, so no text is lost.
        out.push_back('\\');
        out.push_back(value[i]);
        break;
    }
  }
  return out;
}

// One Exec argument: quoted when it holds a reserved character, '%' doubled.
std::string QuoteExecArgument(const std::string& arg) {
  static const std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes too, or it would vanish from the command line.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  if (quote) out.push_back('"');
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    // Doubled whether or not the argument is quoted, because a single '%' starts a field code in
    // Exec.
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

}  // namespace

std::string ExecCommand(const std::wstring& target, const std::wstring& arguments) {
  std::string exec = QuoteExecArgument(platform::WideToUtf8(target));
  // Each argument is quoted separately after splitting, so a blank inside one does not divide it
  // again.
  for (const std::wstring& arg : env::SplitArguments(arguments)) {
    exec += " " + QuoteExecArgument(platform::WideToUtf8(arg));
  }
  return exec;
}

std::string FormatDesktopEntry(const DesktopLink& link) {
  std::string text = std::string(kGroup) + "\nType=Application\n";
  text += std::string(kNameKey) + "=" + EscapeValue(platform::WideToUtf8(link.name)) + "\n";
  // Two layers apply, quoting first: the target /a b$c becomes "/a b\$c", and escaping then
  // doubles the backslash to give "/a b\\$c" in the file.
  text += "Exec=" + EscapeValue(ExecCommand(link.target, link.arguments)) + "\n";
  text += std::string(kTargetKey) + "=" + EscapeValue(platform::WideToUtf8(link.target)) + "\n";
  text +=
      std::string(kArgumentsKey) + "=" + EscapeValue(platform::WideToUtf8(link.arguments)) + "\n";
  return text;
}

bool ParseDesktopEntry(std::string_view text, DesktopLink* link) {
  bool inGroup = false;
  bool haveGroup = false;
  DesktopLink parsed;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a newline; pos then passes the end of the text and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header switches key reading off until the wanted group appears again.
      inGroup = line == kGroup;
      haveGroup = haveGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    const std::wstring decoded = platform::Utf8ToWide(UnescapeValue(value));
    // Unknown keys are skipped, and a repeated key takes its last value.
    if (key == kTargetKey) {
      parsed.target = decoded;
    } else if (key == kArgumentsKey) {
      parsed.arguments = decoded;
    } else if (key == kNameKey) {
      parsed.name = decoded;
    }
  }
  // Returns before *link is assigned, so the caller's object is untouched on failure.
  if (!haveGroup) return false;
  *link = parsed;
  return true;
}

}  // namespace base_shortcut
