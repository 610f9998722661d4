// Shortcut and automatic-start helpers on desktop entries (shortcut_desktop_entry.h).
#pragma once

#include <string>

namespace base_shortcut {

// Writes the shortcut file linkPath for target with arguments. False when it cannot be saved.
bool CreateLink(const std::wstring& target, const std::wstring& linkPath,
                const std::wstring& arguments);

// SetAutoStart on a given Startup folder (created if missing): enable makes sure
// "<folder>/<name>.desktop" starts target with arguments (rewritten only when it differs),
// disable deletes it. A name that is empty or holds '/' is refused.
bool SetAutoStartIn(const std::wstring& startupFolder, const std::wstring& name,
                    const std::wstring& target, bool enable, const std::wstring& arguments);

}  // namespace base_shortcut
