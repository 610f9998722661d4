/*
 * Turns a name into a user, group or Everyone, and rewrites POSIX ACLs so that this account holds
 * exactly the permissions given. A grant reads the access list, changes it in memory, checks it
 * and only then writes it. A folder's default list goes through the same steps first. Failures
 * pass through one helper that keeps errno and records the step reached.
 */
#include "base/include/platform/acl.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace platform {
namespace {

// Owns an acl_t.
class Acl {
 public:
  // Takes ownership, null included: a failed libacl call can be wrapped first and tested with
  // get() afterwards.
  explicit Acl(acl_t acl) : acl_(acl) {}
  ~Acl() {
    if (acl_ != nullptr) acl_free(acl_);
  }
  // A copy would free the same list twice.
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  // libacl may move a list when it adds an entry or a mask, so those calls need the address of the
  // handle to update it.
  acl_t* ptr() { return &acl_; }
  acl_t get() const { return acl_; }

 private:
  acl_t acl_;
};

// Clears the set first, so perms replaces what the entry had instead of adding to it; perms of 0
// leaves an entry that grants nothing.
bool SetPerms(acl_entry_t entry, int perms) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0) return false;
  if ((perms & kAclRead) && acl_add_perm(set, ACL_READ) != 0) return false;
  if ((perms & kAclWrite) && acl_add_perm(set, ACL_WRITE) != 0) return false;
  if ((perms & kAclExecute) && acl_add_perm(set, ACL_EXECUTE) != 0) return false;
  return acl_set_permset(entry, set) == 0;
}

// Removes the account's entry (a user or group) and returns the entry to fill, or the
// "other" entry for Everyone.
bool EntryFor(acl_t* acl, const AclAccount& account, acl_entry_t* out) {
  // ACL_USER and ACL_GROUP are the named entries. The owner and the owning group have tags of
  // their own, so their entries are passed over even when the id is the same.
  const acl_tag_t wanted = account.kind == AclAccount::Kind::kEveryone ? ACL_OTHER
                           : account.kind == AclAccount::Kind::kUser   ? ACL_USER
                                                                       : ACL_GROUP;
  // Matches are collected and deleted after the walk, so that the iteration does not run over a
  // list that is changing.
  std::vector<acl_entry_t> stale;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return false;
    if (tag != wanted) continue;
    if (wanted == ACL_OTHER) {
      *out = entry;
      return true;
    }
    void* qualifier = acl_get_qualifier(entry);
    if (qualifier == nullptr) return false;
    const uint32_t id = wanted == ACL_USER ? static_cast<uint32_t>(*static_cast<uid_t*>(qualifier))
                                           : static_cast<uint32_t>(*static_cast<gid_t*>(qualifier));
    // The qualifier is a copy allocated by libacl; the id has been read from it, so it can be
    // freed here.
    acl_free(qualifier);
    if (id == account.id) stale.push_back(entry);
  }
  for (acl_entry_t e : stale) {
    if (acl_delete_entry(*acl, e) != 0) return false;
  }
  if (wanted == ACL_OTHER) {
    errno = EINVAL;  // a list without an "other" entry is broken
    return false;
  }
  if (acl_create_entry(acl, out) != 0 || acl_set_tag_type(*out, wanted) != 0) return false;
  if (wanted == ACL_USER) {
    const uid_t uid = static_cast<uid_t>(account.id);
    return acl_set_qualifier(*out, &uid) == 0;
  }
  const gid_t gid = static_cast<gid_t>(account.id);
  return acl_set_qualifier(*out, &gid) == 0;
}

// Works on the list in memory only; the caller writes it to the file afterwards.
bool Grant(acl_t* acl, const AclAccount& account, int perms) {
  acl_entry_t entry;
  if (!EntryFor(acl, account, &entry) || !SetPerms(entry, perms)) return false;
  // A list with named entries needs a mask; it must not cut the group class below the grant.
  if (acl_entries(*acl) > 3 && acl_calc_mask(acl) != 0) return false;
  // Checked before writing, so a malformed list never reaches the file. errno must not be 0 on
  // failure, since Fail saves it as the last error.
  if (acl_valid(*acl) != 0) {
    if (errno == 0) errno = EINVAL;
    return false;
  }
  return true;
}

// Always false, so callers can return it directly. The return value is computed before the
// callers' Acl objects are destroyed, so acl_free cannot disturb errno before it is saved.
bool Fail(AclStep step, AclStep* failed) {
  SaveErrno();
  *failed = step;
  return false;
}

}  // namespace

// The two fixed names are tested before the databases, so they win over real accounts called the
// same. A user likewise hides a group of that name.
bool LookupAclAccount(std::wstring_view name, AclAccount* account) {
  if (EqualsNoCase(name, L"Everyone")) {
    *account = AclAccount{AclAccount::Kind::kEveryone, 0};
    return true;
  }
  if (EqualsNoCase(name, L"system")) {
    *account = AclAccount{AclAccount::Kind::kUser, 0};
    return true;
  }
  const std::string utf8 = WideToUtf8(name);
  // Both lookups can share the buffer: the group is asked for only when no user was found, and
  // just the numeric id is kept.
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* user = nullptr;
  if (!utf8.empty() && ::getpwnam_r(utf8.c_str(), &pw, buf.data(), buf.size(), &user) == 0 &&
      user != nullptr) {
    *account = AclAccount{AclAccount::Kind::kUser, static_cast<uint32_t>(pw.pw_uid)};
    return true;
  }
  struct group gr;
  struct group* group = nullptr;
  if (!utf8.empty() && ::getgrnam_r(utf8.c_str(), &gr, buf.data(), buf.size(), &group) == 0 &&
      group != nullptr) {
    *account = AclAccount{AclAccount::Kind::kGroup, static_cast<uint32_t>(gr.gr_gid)};
    return true;
  }
  SetLastError(ENOENT);
  return false;
}

bool SetAclEntry(const std::wstring& path, const AclAccount& account, int perms, AclStep* failed) {
  *failed = AclStep::kNone;
  const std::string native = NativePath(path);
  // This one status serves three times: to tell a folder, to seed a missing default list and to
  // keep the set-id and sticky bits.
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return Fail(AclStep::kRead, failed);

  Acl access(acl_get_file(native.c_str(), ACL_TYPE_ACCESS));
  if (access.get() == nullptr) return Fail(AclStep::kRead, failed);
  if (!Grant(access.ptr(), account, perms)) return Fail(AclStep::kBuild, failed);

  // The default list is written before the access list, and a later failure does not roll it back.
  if (S_ISDIR(st.st_mode)) {
    Acl inherited(acl_get_file(native.c_str(), ACL_TYPE_DEFAULT));
    if (inherited.get() == nullptr) {
      // No ACL support in this file system: the folder gets its bits, nothing is inherited.
      if (errno != ENOTSUP && errno != EOPNOTSUPP) return Fail(AclStep::kRead, failed);
    } else if (acl_entries(inherited.get()) <= 0) {
      // A default list needs owner, group and other entries before a named one can be added. Mode
      // 0755 gives rwx, r-x and r-x for them.
      Acl fromMode(acl_from_mode(st.st_mode));
      if (fromMode.get() == nullptr) return Fail(AclStep::kBuild, failed);
      // After the swap inherited owns the seeded list, and fromMode frees the empty one.
      std::swap(*inherited.ptr(), *fromMode.ptr());
    }
    if (inherited.get() != nullptr) {
      if (!Grant(inherited.ptr(), account, perms)) return Fail(AclStep::kBuild, failed);
      if (acl_set_file(native.c_str(), ACL_TYPE_DEFAULT, inherited.get()) != 0) {
        return Fail(AclStep::kWrite, failed);
      }
    }
  }

  mode_t mode = 0;
  // Zero means that the mode can express the whole list. Granting Everyone read and write on a
  // 04755 file yields 0756, and the chmod sets 04756.
  if (acl_equiv_mode(access.get(), &mode) == 0) {
    // No more than the permission bits: set them, keeping set-id and sticky bits.
    if (::chmod(native.c_str(), (st.st_mode & 07000) | mode) != 0) {
      return Fail(AclStep::kWrite, failed);
    }
  } else if (acl_set_file(native.c_str(), ACL_TYPE_ACCESS, access.get()) != 0) {
    return Fail(AclStep::kWrite, failed);
  }
  return true;
}

std::string AclText(const std::wstring& path, bool defaultAcl) {
  Acl acl(acl_get_file(NativePath(path).c_str(), defaultAcl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS));
  if (acl.get() == nullptr || acl_entries(acl.get()) <= 0) return std::string();
  // Numeric ids avoid account lookups, and the abbreviated form shortens tags to one letter, as in
  // u:1000:r--. The text belongs to libacl, so it is copied and then released with acl_free.
  char* text = acl_to_any_text(acl.get(), nullptr, ',', TEXT_NUMERIC_IDS | TEXT_ABBREVIATE);
  if (text == nullptr) return std::string();
  std::string out = text;
  acl_free(text);
  return out;
}

}  // namespace platform
