/*
 * Looks up accounts with the reentrant passwd calls and hands the outcome to one helper that
 * copies the entry or sets the last error. Group lists are then asked for by the name and primary
 * gid of an account already looked up. No state is shared between calls.
 */
#include "base/include/platform/accounts.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"

namespace platform {
namespace {

constexpr size_t kEntryBuffer = 16384;

// A zero rc with no entry means the account does not exist, hence ENOENT. The strings of found lie
// in the caller's buffer, so they are copied before it goes.
bool Fill(int rc, const struct passwd* found, Account* account) {
  if (rc != 0 || found == nullptr) {
    SetLastError(rc != 0 ? static_cast<uint32_t>(rc) : ENOENT);
    return false;
  }
  account->uid = found->pw_uid;
  account->gid = found->pw_gid;
  account->name = Utf8ToWide(found->pw_name);
  account->home = found->pw_dir != nullptr ? found->pw_dir : "";
  account->shell = found->pw_shell != nullptr ? found->pw_shell : "";
  return true;
}

}  // namespace

bool LookUpAccount(const std::wstring& name, Account* account) {
  std::vector<char> buf(kEntryBuffer);
  struct passwd pw;
  struct passwd* found = nullptr;
  const int rc = ::getpwnam_r(WideToUtf8(name).c_str(), &pw, buf.data(), buf.size(), &found);
  return Fill(rc, found, account);
}

bool LookUpAccountByUid(uint32_t uid, Account* account) {
  std::vector<char> buf(kEntryBuffer);
  struct passwd pw;
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
  return Fill(rc, found, account);
}

bool AccountGroups(const Account& account, std::vector<uint32_t>* groups) {
  const std::string name = WideToUtf8(account.name);
  int count = 32;
  std::vector<gid_t> found(static_cast<size_t>(count));
  while (::getgrouplist(name.c_str(), static_cast<gid_t>(account.gid), found.data(), &count) < 0) {
    // A short array makes getgrouplist store the needed count: with 40 groups, 32 becomes 40 and
    // the next try fits. A count that did not grow would loop forever.
    if (count <= static_cast<int>(found.size())) {
      SetLastError(EINVAL);
      return false;
    }
    found.resize(static_cast<size_t>(count));
  }
  groups->assign(found.begin(), found.begin() + count);
  return true;
}

}  // namespace platform
