/*
 * Finds the folder of the running executable and reads settings from a file below it. BinDir works
 * the folder out on first use and keeps it under a mutex, and both setting readers build their
 * file path from it. A folder set for tests therefore moves the settings file as well.
 */
#include "base/include/platform/paths.h"

#include <link.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "base/include/platform/codec.h"
#include "base/include/platform/profile.h"

namespace platform {
namespace {

std::mutex g_bin_dir_mu;
std::wstring* g_bin_dir = nullptr;  // GUARDED_BY(g_bin_dir_mu); leaked on purpose (used at exit)

std::wstring WithSlash(std::wstring dir) {
  if (dir.empty() || dir.back() != L'/') dir.push_back(L'/');
  return dir;
}

}  // namespace

std::wstring ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::wstring();
  return Utf8ToWide(std::string_view(buf, static_cast<size_t>(n)));
}

const std::wstring& BinDir() {
  std::lock_guard<std::mutex> lock(g_bin_dir_mu);
  if (g_bin_dir == nullptr) {
    std::wstring exe = ExecutablePath();
    size_t slash = exe.rfind(L'/');
    // "/opt/app/bin/tool" gives "/opt/app/bin/". If the link could not be read, the path is empty
    // and the current directory is used.
    g_bin_dir = new std::wstring(slash == std::wstring::npos ? L"./" : exe.substr(0, slash + 1));
  }
  return *g_bin_dir;
}

void SetBinDirForTesting(const std::wstring& dir) {
  std::lock_guard<std::mutex> lock(g_bin_dir_mu);
  // An existing string is assigned in place, so references returned earlier by BinDir stay bound
  // to it and show the new folder.
  if (g_bin_dir == nullptr) {
    g_bin_dir = new std::wstring(WithSlash(dir));
  } else {
    *g_bin_dir = WithSlash(dir);
  }
}

std::wstring LoadedModuleDir(std::wstring_view fileName) {
  struct Search {
    std::string name;
    std::string found;
  } search{WideToUtf8(fileName), {}};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        // The main program is listed with an empty name and is skipped.
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
        std::string path = info->dlpi_name;
        size_t slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (base != s->name) return 0;
        s->found = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
        // A nonzero return stops the walk, so the first match wins.
        return 1;
      },
      &search);
  return Utf8ToWide(search.found);
}

std::wstring PlatformSetting(std::wstring_view key, std::wstring_view defaultValue) {
  return GetProfileString(BinDir() + L"config/platform.ini", L"platform", key, defaultValue);
}

int PlatformSettingInt(std::wstring_view key, int defaultValue) {
  return GetProfileInt(BinDir() + L"config/platform.ini", L"platform", key, defaultValue);
}

}  // namespace platform
