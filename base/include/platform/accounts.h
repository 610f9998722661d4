// The machine's user accounts (the password database through NSS).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct Account {
  uint32_t uid = 0;
  uint32_t gid = 0;  // the primary group
  std::wstring name;
  std::string home;
  std::string shell;
};

// False with the last error set (ENOENT for an account that does not exist).
bool LookUpAccount(const std::wstring& name, Account* account);
bool LookUpAccountByUid(uint32_t uid, Account* account);
// The account's groups: its primary group and those it is a member of. False with the last
// error set.
bool AccountGroups(const Account& account, std::vector<uint32_t>* groups);

}  // namespace platform
