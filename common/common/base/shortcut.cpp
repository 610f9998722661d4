/*
 * Creates shortcut files and keeps autostart entries in step with a wanted target and arguments.
 * The exported functions at the bottom turn null pointers into empty strings or a 0 result, then
 * call the wide-string versions in the namespace. Enabling autostart reads the existing entry
 * first and saves only on a difference, while a missing entry goes through the same path as a
 * plain shortcut. Both routes end in one helper that formats the entry and writes it atomically.
 */
#include "common/common/base/shortcut.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "common/common/base/base.h"
#include "common/common/base/shortcut_desktop_entry.h"
#include "common/common/logger/logger.h"

namespace base_shortcut {
namespace {

// 1 MiB, the limit handed to ReadWholeFile when an existing entry is loaded.
constexpr size_t kMaxEntryBytes = 1 << 20;
constexpr int kStartupFolderType = 6;  // GetSpecialDir: the user's Startup folder

// Takes the part after the last '/' and drops one known suffix: "/a/Foo.desktop" gives "Foo", and
// "Foo.lnk.desktop" gives "Foo.lnk". A name that is nothing but a suffix is kept, so the result is
// not emptied by the trimming.
std::wstring LinkName(const std::wstring& linkPath) {
  const size_t slash = linkPath.rfind(L'/');
  std::wstring name = slash == std::wstring::npos ? linkPath : linkPath.substr(slash + 1);
  for (const wchar_t* ext : {L".desktop", L".lnk"}) {
    const std::wstring e = ext;
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
      name.resize(name.size() - e.size());
      break;
    }
  }
  return name;
}

bool Save(const DesktopLink& link, const std::wstring& path) {
  if (platform::WriteFileAtomically(path, FormatDesktopEntry(link), 0644)) return true;
  LOG_ERROR_CODE(platform::LastError(), L"save lnk [%ls] failed.", path.c_str());
  return false;
}

}  // namespace

bool CreateLink(const std::wstring& target, const std::wstring& linkPath,
                const std::wstring& arguments) {
  return Save(DesktopLink{LinkName(linkPath), target, arguments}, linkPath);
}

bool SetAutoStartIn(const std::wstring& startupFolder, const std::wstring& name,
                    const std::wstring& target, bool enable, const std::wstring& arguments) {
  // The name becomes one path component below, so a '/' would place the file outside the startup
  // folder.
  if (name.empty() || name.find(L'/') != std::wstring::npos || name == L"." || name == L"..") {
    LOG_ERROR(L"invalid shortcut name [%ls]", name.c_str());
    return false;
  }
  if (startupFolder.empty() || !platform::MakeDirs(startupFolder, 0700)) {
    // An empty folder name involves no failed platform call, so ENOENT is supplied instead of
    // LastError.
    LOG_ERROR_CODE(startupFolder.empty() ? ENOENT : platform::LastError(),
                   L"get special folder path failed.");
    return false;
  }
  const std::wstring path = startupFolder + L"/" + name + L".desktop";
  if (!enable) {
    // The error_code overload does not throw on a filesystem error, and an entry that is already
    // absent counts as disabled.
    std::error_code ignored;
    std::filesystem::remove(platform::NativePath(path), ignored);
    return true;
  }
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(platform::NativePath(path), ec);
  // Tested before ec, because a missing file can set ec as well and must lead to creation, not to
  // the error return. symlink_status does not follow links, so a dangling link counts as existing.
  if (st.type() == std::filesystem::file_type::not_found) {
    return CreateLink(target, path, arguments);
  }
  if (ec) {
    LOG_ERROR(L"get file attr of [%ls] failed. E%u", path.c_str(),
              static_cast<uint32_t>(ec.value()));
    return false;
  }
  std::string text;
  DesktopLink link;
  if (!platform::ReadWholeFile(path, &text, kMaxEntryBytes) || !ParseDesktopEntry(text, &link)) {
    LOG_ERROR_CODE(platform::LastError(), L"load lnk [%ls] failed.", path.c_str());
    return false;
  }
  bool changed = false;
  // Compares the stored target, not the Exec line. An entry without that key parses to an empty
  // target and so is rewritten when a real target is wanted.
  if (link.target != target) {
    LOG_DEBUG(L"lnk filepath diff[%ls][%ls]", link.target.c_str(), target.c_str());
    link.target = target;
    changed = true;
  }
  if (link.arguments != arguments) {
    LOG_DEBUG(L"lnk argument diff[%ls][%ls]", link.arguments.c_str(), arguments.c_str());
    link.arguments = arguments;
    changed = true;
  }
  if (!changed) return true;  // already right: nothing is written
  // A display name already in the file is kept; only an empty one is filled in.
  if (link.name.empty()) link.name = name;
  return Save(link, path);
}

}  // namespace base_shortcut

int CreateLink(const wchar_t* target, const wchar_t* linkPath, const wchar_t* arguments) {
  if (target == nullptr || linkPath == nullptr || *linkPath == L'\0') return 0;
  return base_shortcut::CreateLink(target, linkPath, arguments != nullptr ? arguments : L"") ? 1
                                                                                             : 0;
}

int SetAutoStart(const wchar_t* name, const wchar_t* target, int enable, const wchar_t* arguments) {
  // The target may be null only when disabling, since deletion needs just the name.
  if (name == nullptr || (enable != 0 && target == nullptr)) return 0;
  const wchar_t* folder = GetSpecialDir(base_shortcut::kStartupFolderType);
  // A null folder is passed on as empty text, which SetAutoStartIn logs and refuses.
  return base_shortcut::SetAutoStartIn(folder != nullptr ? folder : L"", name,
                                       target != nullptr ? target : L"", enable != 0,
                                       arguments != nullptr ? arguments : L"")
             ? 1
             : 0;
}
