// Shortcuts here are freedesktop.org desktop entries (.desktop files); the Startup folder is
// the XDG autostart folder, whose entries the desktop session starts at logon.
//
// A shortcut file written by CreateLink:
//   [Desktop Entry]
//   Type=Application
//   Name=<link file name without .desktop>
//   Exec=<target and arguments, quoted by the desktop-entry rules>
//   X-Corvane-Target=<target as given>
//   X-Corvane-Arguments=<arguments as given>
// The X- keys keep the target and the argument text exactly as given, so a later check
// compares like with like; Exec is what the session runs (the arguments split by the Windows
// rules of command_line.h, each one quoted where needed, '%' doubled).
#pragma once

#include <string>
#include <string_view>

namespace base_shortcut {

struct DesktopLink {
  std::wstring name;
  std::wstring target;
  std::wstring arguments;
};

std::string FormatDesktopEntry(const DesktopLink& link);
// False when the text has no [Desktop Entry] group; an entry without our keys (written by
// someone else) gives an empty target and arguments.
bool ParseDesktopEntry(std::string_view text, DesktopLink* link);
// The Exec value for a target and its argument text (before key-file escaping).
std::string ExecCommand(const std::wstring& target, const std::wstring& arguments);

}  // namespace base_shortcut
