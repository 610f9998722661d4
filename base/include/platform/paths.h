// Where the installation lies, and the platform settings file config/platform.ini in it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Full path of the running program (/proc/self/exe).
std::wstring ExecutablePath();
// Directory of the running program with a trailing '/'; computed once.
const std::wstring& BinDir();
// Tests stage their own installation: every later BinDir() call returns dir (a trailing '/'
// is added when missing). Not for production code.
void SetBinDirForTesting(const std::wstring& dir);

// Directory holding a loaded shared object whose file name is fileName (with trailing '/'),
// or empty when no such object is loaded.
std::wstring LoadedModuleDir(std::wstring_view fileName);

// Key of section "platform" of <bin dir>config/platform.ini, read on every call.
std::wstring PlatformSetting(std::wstring_view key, std::wstring_view defaultValue);
int PlatformSettingInt(std::wstring_view key, int defaultValue);

}  // namespace platform
