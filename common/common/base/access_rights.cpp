// AddAccessRights / AddDirAccessRights on POSIX ACLs (mapping in access_mask.h and acl.h).
// As the callers expect, failures are printed on standard output with their error number.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/include/platform/acl.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "common/common/base/access_mask.h"
#include "common/common/base/base.h"

namespace base_access {

int PermissionsOfAccessMask(uint32_t mask, bool folder) {
  constexpr uint32_t kGenericAll = 0x10000000;
  constexpr uint32_t kRead = 0x80000000u | kGenericAll | 0x1;
  constexpr uint32_t kWrite = 0x40000000u | kGenericAll | 0x2 | 0x4 | 0x40;
  constexpr uint32_t kExecute = 0x20000000u | kGenericAll | 0x20;
  int perms = 0;
  if (mask & kRead) perms |= platform::kAclRead | (folder ? platform::kAclExecute : 0);
  if (mask & kWrite) perms |= platform::kAclWrite;
  if (mask & kExecute) perms |= platform::kAclExecute;
  return perms;
}

}  // namespace base_access

namespace {

namespace fs = std::filesystem;

void PrintFailure(const char* text) {
  std::printf(text, static_cast<int>(platform::LastError()));
  std::fflush(stdout);
}

}  // namespace

int AddAccessRights(const wchar_t* path, const wchar_t* account, uint32_t mask) {
  if (path == nullptr || account == nullptr) return 0;
  platform::AclAccount who;
  if (!platform::LookupAclAccount(account, &who)) {
    PrintFailure("LookupAccountName() failed. Error %d\n");
    return 0;
  }
  std::error_code ec;
  const bool folder = fs::is_directory(fs::path(platform::WideToUtf8(path)), ec);
  platform::AclStep failed = platform::AclStep::kNone;
  if (platform::SetAclEntry(path, who, base_access::PermissionsOfAccessMask(mask, folder),
                            &failed)) {
    return 1;
  }
  switch (failed) {
    case platform::AclStep::kRead:
      PrintFailure("GetFileSecurity() failed. Error %d\n");
      break;
    case platform::AclStep::kBuild:
      PrintFailure("AddAccessAllowedAceEx() failed. Error %d\n");
      break;
    case platform::AclStep::kWrite:
    case platform::AclStep::kNone:
      PrintFailure("SetFileSecurity() failed. Error %d\n");
      break;
  }
  return 0;
}

void AddDirAccessRights(const wchar_t* folder, const wchar_t* account, uint32_t mask) {
  if (folder == nullptr || account == nullptr) return;
  AddAccessRights(folder, account, mask);
  // Walks with full paths: the process's current folder is never changed, and links are not
  // followed, so the walk stays inside the folder it was given.
  const fs::path dir(platform::WideToUtf8(folder));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    std::printf("Can't find dir %s.\r\n", dir.c_str());
    std::fflush(stdout);
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::file_status st = it->symlink_status(ec);
    const std::wstring child = platform::Utf8ToWide(it->path().native());
    if (st.type() == fs::file_type::directory) {
      AddDirAccessRights(child.c_str(), account, mask);
    } else if (st.type() == fs::file_type::regular) {
      // A read-only file becomes writable for its owner, as clearing the attribute does.
      if ((st.permissions() & fs::perms::owner_write) == fs::perms::none) {
        std::error_code ignored;
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
      }
      AddAccessRights(child.c_str(), account, mask);
    }
  }
}
