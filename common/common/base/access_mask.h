// Windows access masks as POSIX permissions.
//   read    <- GENERIC_READ (0x80000000), GENERIC_ALL (0x10000000), FILE_READ_DATA /
//              FILE_LIST_DIRECTORY (0x1)
//   write   <- GENERIC_WRITE (0x40000000), GENERIC_ALL, FILE_WRITE_DATA / FILE_ADD_FILE (0x2),
//              FILE_APPEND_DATA / FILE_ADD_SUBDIRECTORY (0x4), FILE_DELETE_CHILD (0x40)
//   execute <- GENERIC_EXECUTE (0x20000000), GENERIC_ALL, FILE_EXECUTE / FILE_TRAVERSE (0x20)
// So FILE_ALL_ACCESS (0x1F01FF) is rwx, FILE_GENERIC_READ (0x120089) r, FILE_GENERIC_WRITE
// (0x120116) w, FILE_GENERIC_EXECUTE (0x1200A0) x. On a folder, read also gives search (x):
// Windows does not check traversal for ordinary users, so a readable folder is enterable there.
// Other bits (DELETE, READ_CONTROL, WRITE_DAC, attributes, ...) have no POSIX counterpart.
#pragma once

#include <cstdint>

namespace base_access {

// platform::kAclRead | kAclWrite | kAclExecute bits.
int PermissionsOfAccessMask(uint32_t mask, bool folder);

}  // namespace base_access
