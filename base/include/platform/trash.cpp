/*
 * Moves a file system item into a trash directory by rename, with an info file that records its
 * old path and the time. MoveToTrash makes the path absolute, tries the home trash first and, when
 * that reports EXDEV, the trash at the top of the item's own file system. MoveInto does the work
 * for both: it reserves a free name by creating the info file, then renames the item, and removes
 * the info file again if a step fails. Helpers hand errors up as errno values or through the last
 * error, which MoveToTrash finally sets.
 */
#include "base/include/platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/xdg.h"

namespace platform {
namespace {

// Room for ".<n>.trashinfo" after a name within the 255-byte limit of a file name.
constexpr size_t kMaxTrashName = 200;

// '/' is among them, so the separators of a path stay as they are.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~' || c == '!' || c == '*' || c == '\'' || c == '(' ||
         c == ')' || c == '/';
}

// "/a/b" gives "/a"; "/a" and "/" both give "/", where the climb in TopTrash ends.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > kMaxTrashName) {
    size_t cut = kMaxTrashName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

// Absolute form of a path without "." and ".." parts or trailing '/'.
bool Absolute(const std::string& path, std::string* out) {
  // Works on the text alone and looks up no links: "/a/./b/../c/" becomes "/a/c".
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
      SaveErrno();
      return false;
    }
    full = std::string(cwd) + "/" + full;
  }
  std::string result;
  size_t pos = 0;
  while (pos < full.size()) {
    size_t end = full.find('/', pos);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const size_t slash = result.rfind('/');
      // At the root nothing is left to drop, so "/.." stays "/".
      result.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    result += "/" + part;
  }
  *out = result.empty() ? "/" : result;
  return true;
}

bool EnsurePrivateDir(const std::string& dir) {
  // An existing entry is accepted here and examined below, as it need not be a directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SaveErrno();
    return false;
  }
  struct stat st;
  // lstat does not follow a link, so a link to a directory fails the S_ISDIR test and is refused.
  if (::lstat(dir.c_str(), &st) != 0) {
    SaveErrno();
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    SetLastError(EPERM);
    return false;
  }
  return true;
}

// Leaves the cause in errno, without SaveErrno, for MoveInto to pick up.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Moves item into trash (which exists). Returns 0 or the errno of the failed step.
int MoveInto(const std::string& trash, const std::string& item, const Clock& clock,
             std::string* trashed) {
  const std::string files = trash + "/files";
  const std::string info = trash + "/info";
  if (!EnsurePrivateDir(files) || !EnsurePrivateDir(info)) return static_cast<int>(LastError());
  const std::string name = BaseName(item);
  const std::string text = TrashInfoText(item, clock.Local());
  for (int n = 1; n < 100000; ++n) {
    // The bare name is tried first, then "name.2", "name.3" and so on.
    const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
    const std::string infoPath = info + "/" + candidate + ".trashinfo";
    // The info file is created first and exclusively: it reserves the name.
    int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    // rename would replace a file already lying at the target, so the name must be free in files
    // as well as in info.
    const std::string target = files + "/" + candidate;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {  // a leftover without its info file
      ::close(fd);
      ::unlink(infoPath.c_str());
      continue;
    }
    const bool written = WriteAll(fd, text);
    // Kept now, because close and unlink may change errno.
    const int writeErr = errno;
    if (::close(fd) != 0 || !written) {
      ::unlink(infoPath.c_str());
      return written ? EIO : writeErr;
    }
    // Across file systems rename fails with EXDEV, which MoveToTrash takes as the sign to try the
    // other trash.
    if (::rename(item.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(infoPath.c_str());
      return err;
    }
    *trashed = target;
    return 0;
  }
  return EEXIST;
}

// The trash of the file system holding item: <top>/.Trash-<uid>.
bool TopTrash(const std::string& item, std::string* trash) {
  struct stat st;
  std::string dir = Parent(item);
  if (::stat(dir.c_str(), &st) != 0) {
    SaveErrno();
    return false;
  }
  const dev_t dev = st.st_dev;
  // Climbs while the parent is on the same device. With a file system mounted at /mnt/disk, the
  // item /mnt/disk/a/b starts at /mnt/disk/a and stops at /mnt/disk, since /mnt is on another
  // device.
  while (dir != "/") {
    const std::string up = Parent(dir);
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    dir = up;
  }
  *trash = (dir == "/" ? "" : dir) + "/.Trash-" + std::to_string(::geteuid());
  return EnsurePrivateDir(*trash);
}

}  // namespace

// Goes byte by byte, so a character of several UTF-8 bytes becomes several escapes: a space gives
// %20, U+00E9 gives %C3%A9.
std::string EscapeTrashPath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string TrashInfoText(std::string_view absolutePath, const LocalTime& t) {
  char date[32];
  std::snprintf(date, sizeof(date), "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return "[Trash Info]\nPath=" + EscapeTrashPath(absolutePath) + "\nDeletionDate=" + date + "\n";
}

bool MoveToTrash(const std::wstring& path, const Clock& clock, std::wstring* trashedPath) {
  std::string item;
  if (!Absolute(NativePath(path), &item)) return false;
  // The root has no name to file it under and cannot be renamed.
  if (item == "/") {
    SetLastError(EINVAL);
    return false;
  }
  struct stat st;
  // lstat lets a link be trashed even when its target is gone. Checked before any trash directory
  // is made.
  if (::lstat(item.c_str(), &st) != 0) {
    SaveErrno();
    return false;
  }
  std::string trashed;
  // Starts as EXDEV, so that without a data home the file system's own trash is tried directly.
  int err = EXDEV;
  const std::wstring dataHome = XdgDataHome();
  if (!dataHome.empty()) {
    const std::string home = NativePath(dataHome) + "/Trash";
    if (MakeDirs(dataHome, 0700) && EnsurePrivateDir(home)) {
      err = MoveInto(home, item, clock, &trashed);
    } else {
      // An error in preparing the home trash is reported as it is; unless it is EXDEV, the other
      // trash is not tried.
      err = static_cast<int>(LastError());
    }
  }
  if (err == EXDEV) {
    // Another file system: its own trash, so nothing is copied across.
    std::string top;
    err =
        TopTrash(item, &top) ? MoveInto(top, item, clock, &trashed) : static_cast<int>(LastError());
  }
  if (err != 0) {
    SetLastError(static_cast<uint32_t>(err));
    return false;
  }
  if (trashedPath != nullptr) *trashedPath = Utf8ToWide(trashed);
  return true;
}

}  // namespace platform
