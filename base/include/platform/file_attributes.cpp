#include "base/include/platform/file_attributes.h"

#include <acl/libacl.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace platform {

bool CopyFileAttributes(const std::wstring& from, const std::wstring& to, bool* ownerKept) {
  const std::string source = NativePath(from);
  const std::string target = NativePath(to);
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    SaveErrno();
    return false;
  }
  if (ownerKept != nullptr) *ownerKept = true;
  struct stat now;
  if (::stat(target.c_str(), &now) != 0) {
    SaveErrno();
    return false;
  }
  // Owner first: a change of owner clears the set-id bits, which the mode then puts back.
  if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
      ::chown(target.c_str(), st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM) {
      SaveErrno();
      return false;
    }
    // Not root: the group alone may still be given, when this account is a member of it.
    if (::chown(target.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0 || now.st_uid != st.st_uid) {
      if (ownerKept != nullptr) *ownerKept = false;
    }
  }
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0) {
    SaveErrno();
    return false;
  }
  // An ACL beyond the permission bits goes over as it is; a file system without ACLs has none.
  if (acl_extended_file(source.c_str()) == 1) {
    acl_t acl = acl_get_file(source.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) {
      SaveErrno();
      return false;
    }
    const bool set = acl_set_file(target.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    if (!set) SaveErrno();
    acl_free(acl);
    if (!set) return false;
  }
  return true;
}

bool SetFileMode(const std::wstring& path, int mode) {
  if (::chmod(NativePath(path).c_str(), static_cast<mode_t>(mode)) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

int FileMode(const std::wstring& path) {
  struct stat st;
  if (::stat(NativePath(path).c_str(), &st) != 0) {
    SaveErrno();
    return -1;
  }
  return static_cast<int>(st.st_mode & 07777);
}

bool IsElfProgram(const std::wstring& path) {
  const int fd = OpenRegularFile(NativePath(path), O_RDONLY);
  if (fd < 0) return false;
  // e_ident and e_type lie at the same offsets in 32- and 64-bit headers.
  unsigned char header[EI_NIDENT + 2];
  const ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0) {
    return false;
  }
  const unsigned type = header[EI_DATA] == ELFDATA2MSB
                            ? (static_cast<unsigned>(header[EI_NIDENT]) << 8) | header[EI_NIDENT + 1]
                            : header[EI_NIDENT] | (static_cast<unsigned>(header[EI_NIDENT + 1]) << 8);
  return type == ET_EXEC || type == ET_DYN;
}

}  // namespace platform
