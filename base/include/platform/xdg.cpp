/*
 * Resolves directories from environment variables first, then from the password database,
 * user-dirs.dirs or fixed paths. HomeDir is the base for the other lookups: XdgConfigHome and
 * XdgDataHome append to it, and XdgUserDir passes it to ParseUserDir to replace $HOME. An empty
 * string stands for "no location" and is handed on as it is, so no path is built on a missing
 * home.
 */
#include "base/include/platform/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/file_io.h"

namespace platform {
namespace {

std::wstring AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // An empty value fails here too, since its first character is the terminator; callers need only
  // test for an empty result.
  if (v == nullptr || v[0] != '/') return std::wstring();
  return Utf8ToWide(v);
}

// First absolute entry of a colon-separated list variable.
std::wstring FirstOfList(const char* name, const wchar_t* fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr) {
    std::string_view list(v);
    size_t pos = 0;
    // With "rel::/opt/share", "rel" and the empty entry are skipped and "/opt/share" is returned.
    // At pos == size() substr is still valid and gives an empty last entry; the next step ends the
    // loop.
    while (pos <= list.size()) {
      size_t end = list.find(':', pos);
      if (end == std::string_view::npos) end = list.size();
      std::string_view entry = list.substr(pos, end - pos);
      if (!entry.empty() && entry[0] == '/') return Utf8ToWide(entry);
      pos = end + 1;
    }
  }
  return fallback;
}

// Keeps the first character, so "///" becomes "/" and not the empty string that means no location.
std::wstring Trimmed(std::wstring s) {
  while (s.size() > 1 && s.back() == L'/') s.pop_back();
  return s;
}

}  // namespace

std::wstring HomeDir() {
  std::wstring home = AbsoluteEnv("HOME");
  if (!home.empty()) return Trimmed(home);
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  // A missing account also returns 0, with result left null, so both are checked. pw_dir points
  // into buf and must be converted before buf is destroyed.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      pw.pw_dir != nullptr && pw.pw_dir[0] == '/') {
    return Trimmed(Utf8ToWide(pw.pw_dir));
  }
  return std::wstring();
}

std::wstring XdgConfigHome() {
  std::wstring v = AbsoluteEnv("XDG_CONFIG_HOME");
  if (!v.empty()) return Trimmed(v);
  std::wstring home = HomeDir();
  return home.empty() ? home : home + L"/.config";
}

std::wstring XdgDataHome() {
  std::wstring v = AbsoluteEnv("XDG_DATA_HOME");
  if (!v.empty()) return Trimmed(v);
  std::wstring home = HomeDir();
  return home.empty() ? home : home + L"/.local/share";
}

std::wstring XdgFirstDataDir() {
  return Trimmed(FirstOfList("XDG_DATA_DIRS", L"/usr/local/share"));
}

std::wstring XdgFirstConfigDir() { return Trimmed(FirstOfList("XDG_CONFIG_DIRS", L"/etc/xdg")); }

bool ParseUserDir(std::string_view text, std::string_view name, std::wstring_view home,
                  std::wstring* dir) {
  // The file is shell assignments: a later line overrides an earlier one.
  const std::string key = "XDG_" + std::string(name) + "_DIR";
  // Once set it stays set: a later line with an unusable value leaves the earlier directory in
  // *dir.
  bool found = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // The size test keeps line[key.size()] in range, and the '=' test stops a longer key with the
    // same beginning from matching.
    if (line.size() < key.size() + 1 || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != '=') {
      continue;
    }
    std::string_view value = line.substr(key.size() + 1);
    // A lone quote would be both front and back, hence the minimum of two characters.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // For home "/home/u", "$HOME/Music" gives "/home/u/Music", as substr(5) keeps the slash.
    // "$HOMEX/a" matches no branch.
    if (value == "$HOME") {
      *dir = std::wstring(home);
      found = true;
    } else if (value.compare(0, 6, "$HOME/") == 0) {
      *dir = std::wstring(home) + Utf8ToWide(value.substr(5));
      found = true;
    } else if (!value.empty() && value.front() == '/') {
      *dir = Utf8ToWide(value);
      found = true;
    }
  }
  return found;
}

std::wstring XdgUserDir(std::string_view name, std::wstring_view fallback) {
  const std::wstring home = HomeDir();
  if (home.empty()) return home;
  const std::wstring config = XdgConfigHome();
  std::string text;
  std::wstring dir;
  if (!config.empty() && ReadWholeFile(config + L"/user-dirs.dirs", &text, 1 << 20) &&
      ParseUserDir(text, name, home, &dir)) {
    return Trimmed(dir);
  }
  return home + L"/" + std::wstring(fallback);
}

}  // namespace platform
