/*
 * Creates, empties, deletes and looks for files and folders through std::filesystem, with wide
 * paths converted to UTF-8 on the way in. The two deleting walks, DeleteTree and CleanDir, list a
 * folder with Children, descend where IsRealDirectory agrees and hand the rest to DeleteFilePath.
 * Errors inside a walk are dropped; what they leave behind shows when the folder itself is to be
 * removed.
 */
#include "base/include/file/file_manager.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/include/file/wildcard.h"
#include "base/include/platform/codec.h"
#include "common/common/logger/logger.h"

namespace file {
namespace {

namespace fs = std::filesystem;

bool Missing(const wchar_t* path) { return path == nullptr || *path == L'\0'; }

fs::path Native(const std::wstring& path) { return fs::path(platform::WideToUtf8(path)); }

std::wstring Wide(const fs::path& path) { return platform::Utf8ToWide(path.native()); }

// Looks at the entry itself instead of a link's target, so a link to a folder is deleted like a
// file and recursion stays inside the tree. A status that cannot be read gives false.
bool IsRealDirectory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// Collects the entries before the caller touches them, so deleting does not disturb a running
// iteration. When the folder cannot be opened, ec is set and the list is empty.
std::vector<fs::path> Children(const fs::path& dir, std::error_code* ec) {
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, *ec);
  if (*ec) return out;
  for (; it != fs::directory_iterator(); it.increment(*ec)) {
    if (*ec) break;
    out.push_back(it->path());
  }
  return out;
}

bool DeleteFilePath(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return true;  // nothing there
  // fs::remove would also delete an empty folder, so folders are turned away first.
  if (st.type() == fs::file_type::directory) return false;
  // False without an error means that something else removed the file in between, which counts as
  // success.
  if (fs::remove(p, ec) || !ec) return true;
  if (ec.value() != EACCES && ec.value() != EPERM) return false;
  // A read-only file: give the owner write permission and try once more.
  if ((st.permissions() & fs::perms::owner_write) != fs::perms::none) return false;
  std::error_code ignored;
  fs::permissions(p, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow,
                  ignored);
  return fs::remove(p, ec);
}

void DeleteTree(const fs::path& dir) {
  std::error_code ec;
  for (const fs::path& child : Children(dir, &ec)) {
    if (IsRealDirectory(fs::directory_entry(child, ec))) {
      DeleteTree(child);
      fs::remove(child, ec);  // individual failures are ignored
    } else {
      DeleteFilePath(child);
    }
  }
}

}  // namespace

bool MakeUpDirs(const wchar_t* path) {
  if (Missing(path)) return false;
  const fs::path target = Native(path);
  std::error_code ec;
  fs::create_directory(target, ec);
  if (fs::is_directory(target, ec)) return true;

  const std::string& text = target.native();
  std::string partial = !text.empty() && text[0] == '/' ? "/" : "";
  size_t pos = 0;
  // Builds the path one part at a time: "/a//b" starts from "/" and creates "/a", then "/a/b",
  // because the empty part is skipped. A relative "a/b" starts from "" and creates "a", then
  // "a/b".
  while (pos < text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    if (!partial.empty() && partial.back() != '/') partial.push_back('/');
    partial += part;
    std::error_code mk;
    // EEXIST is let through, since another process may have made the folder just now; whether the
    // target is really a folder is settled after the loop.
    if (!fs::create_directory(partial, mk) && mk && mk.value() != EEXIST) {
      LOG_ERROR(L"create dir [%ls] failed. E%u", platform::Utf8ToWide(partial).c_str(),
                static_cast<uint32_t>(mk.value()));
      return false;
    }
  }
  if (!fs::is_directory(target, ec)) {
    // Something that is not a folder already has this name.
    LOG_ERROR(L"create dir [%ls] failed. E%u", path, static_cast<uint32_t>(ENOTDIR));
    return false;
  }
  return true;
}

bool DeleteFileIgnoreReadonly(const wchar_t* path) {
  if (Missing(path)) return false;
  return DeleteFilePath(Native(path));
}

bool DeleteDir(const wchar_t* path) {
  if (Missing(path)) return false;
  const fs::path dir = Native(path);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  if (!fs::exists(st)) return true;
  if (st.type() == fs::file_type::directory) {
    DeleteTree(dir);
  } else if (st.type() != fs::file_type::symlink) {
    LOG_ERROR(L"remove dir [%ls] failed.E%u", path, static_cast<uint32_t>(ENOTDIR));
    return false;
  }
  if (!fs::remove(dir, ec) && ec && ec.value() != ENOENT) {
    LOG_ERROR(L"remove dir [%ls] failed.E%u", path, static_cast<uint32_t>(ec.value()));
    return false;
  }
  return true;
}

bool CleanDir(const wchar_t* path, bool recurse, bool removeFolder) {
  if (Missing(path)) return false;
  // With a trailing slash the system would resolve a link to its target, and the link check below
  // would miss it. A lone "/" stays as it is.
  std::wstring trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == L'/') trimmed.pop_back();
  const fs::path dir = Native(trimmed);
  std::error_code ec;
  // A link given as the folder is never entered: emptying it would empty its target. With
  // removeFolder the link itself goes, as DeleteDir does it.
  if (fs::symlink_status(dir, ec).type() == fs::file_type::symlink) {
    if (removeFolder && !fs::remove(dir, ec) && ec) {
      LOG_ERROR_CODE(static_cast<uint32_t>(ec.value()), L"remove dir [%ls] failed.",
                     trimmed.c_str());
      return false;
    }
    return true;
  }
  const std::vector<fs::path> children = Children(dir, &ec);
  if (ec) return true;  // nothing to enumerate
  for (const fs::path& child : children) {
    if (recurse && IsRealDirectory(fs::directory_entry(child, ec))) {
      // recurse is passed as removeFolder too, so a sub-folder is emptied and then removed even
      // when the folder given first is kept.
      CleanDir(Wide(child).c_str(), recurse, recurse);
    } else {
      DeleteFilePath(child);  // a folder is not deleted as a file: it simply stays
    }
  }
  // remove gives false without an error when the folder has vanished meanwhile; unlike in
  // DeleteDir this is a failure, logged as ENOENT.
  if (removeFolder && !fs::remove(dir, ec)) {
    LOG_ERROR_CODE(static_cast<uint32_t>(ec ? ec.value() : ENOENT), L"remove dir [%ls] failed.",
                   trimmed.c_str());
    return false;
  }
  return true;
}

bool FileExists(const wchar_t* pattern) {
  if (Missing(pattern)) return false;
  const std::wstring text = pattern;
  const size_t slash = text.rfind(L'/');
  const std::wstring last = slash == std::wstring::npos ? text : text.substr(slash + 1);
  std::error_code ec;
  if (!HasWildcard(last)) return fs::exists(fs::symlink_status(Native(text), ec));
  const std::wstring dir =
      slash == std::wstring::npos ? L"." : (slash == 0 ? L"/" : text.substr(0, slash));
  for (const fs::path& child : Children(Native(dir), &ec)) {
    if (WildcardMatch(last, platform::Utf8ToWide(child.filename().native()))) return true;
  }
  return false;
}

}  // namespace file
