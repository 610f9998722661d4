// The freedesktop.org (XDG) locations of the current user: base directories and the user
// directories of ~/.config/user-dirs.dirs. Environment values that are not absolute paths are
// ignored, as the base-directory rules say.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// $HOME, else the home directory of this process's account; empty when neither is known.
std::wstring HomeDir();
std::wstring XdgConfigHome();      // $XDG_CONFIG_HOME, else <home>/.config
std::wstring XdgDataHome();        // $XDG_DATA_HOME, else <home>/.local/share
std::wstring XdgFirstDataDir();    // first of $XDG_DATA_DIRS, else /usr/local/share
std::wstring XdgFirstConfigDir();  // first of $XDG_CONFIG_DIRS, else /etc/xdg

// Parsing apart from file access: the value of XDG_<name>_DIR in user-dirs.dirs text
// ("$HOME/..." or an absolute path in double quotes; "$HOME" alone means the home itself).
// False when the key is absent or its value is neither form.
bool ParseUserDir(std::string_view text, std::string_view name, std::wstring_view home,
                  std::wstring* dir);
// XDG_<name>_DIR of <config home>/user-dirs.dirs ("DESKTOP", "DOCUMENTS", "MUSIC", ...), else
// <home>/<fallback>. Empty when there is no home.
std::wstring XdgUserDir(std::string_view name, std::wstring_view fallback);

}  // namespace platform
