// Access control lists of files and folders: POSIX ACLs (libacl).
//
// An account is a user, a group, or "Everyone": all users, which is the "other" class of the
// list. Granting replaces the account's own entry (a user or group keeps at most one entry);
// the mask is recomputed so the group class is not cut below what was granted. On a folder the
// grant is also put into its default ACL, which new files and sub-folders inherit (a default
// ACL that did not exist is started from the folder's permission bits). A list that says no
// more than the permission bits is written as the mode, so file systems without ACL support
// take grants to Everyone too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

constexpr int kAclRead = 4;
constexpr int kAclWrite = 2;
constexpr int kAclExecute = 1;

struct AclAccount {
  enum class Kind { kEveryone, kUser, kGroup };
  Kind kind = Kind::kEveryone;
  uint32_t id = 0;  // uid or gid
};

// "Everyone" (without regard to case) is all users; "system" is root (the service account, as
// CurrentAccountName names it); any other name is a user, else a group. False (ENOENT) for a
// name that is neither.
bool LookupAclAccount(std::wstring_view name, AclAccount* account);

// The step of SetAclEntry that failed.
enum class AclStep { kNone, kRead, kBuild, kWrite };

// Grants perms (kAclRead | kAclWrite | kAclExecute) to the account on path (links followed).
// False with the last error set and *failed naming the step: reading the list or the file's
// status, building the new list, or writing it.
bool SetAclEntry(const std::wstring& path, const AclAccount& account, int perms, AclStep* failed);

// The list in the short text form ("user::rwx,user:1000:r--,..."), for diagnostics and tests;
// empty when it cannot be read or (default ACL) there is none.
std::string AclText(const std::wstring& path, bool defaultAcl);

}  // namespace platform
