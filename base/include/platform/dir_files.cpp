/*
 * Lists a folder's regular files by pattern and copies single files, both with direct POSIX calls
 * on native paths. The copy creates its target exclusively, which is also what entitles it to
 * delete that target after a failure. The first error is saved before cleanup calls can change
 * errno.
 */
#include "base/include/platform/dir_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace platform {

bool ListMatchingFiles(const std::wstring& folder, const std::wstring& pattern,
                       std::vector<std::wstring>* names) {
  names->clear();
  std::string dirPath = NativePath(folder);
  // An empty folder name means the current directory. The trailing slash lets entry names be
  // appended directly for stat.
  if (dirPath.empty()) dirPath = ".";
  if (dirPath.back() != '/') dirPath += '/';
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) {
    SaveErrno();
    return false;
  }
  const std::string glob = WideToUtf8(pattern);
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch(glob.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    struct stat st;
    // stat follows links, so a link to a regular file is listed, while a dangling one or an entry
    // that has just vanished is skipped.
    if (::stat((dirPath + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names->push_back(Utf8ToWide(name));
  }
  ::closedir(dir);
  // readdir promises no order.
  std::sort(names->begin(), names->end());
  return true;
}

bool CopyFileNoReplace(const std::wstring& from, const std::wstring& to) {
  // The source is opened first, so a missing one leaves no empty target behind.
  const int in = ::open(NativePath(from).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SaveErrno();
    return false;
  }
  const std::string target = NativePath(to);
  // O_EXCL makes the existence test and the creation one step, so a file that appears in between
  // is not overwritten.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    SaveErrno();
    ::close(in);
    return false;
  }
  char buffer[64 * 1024];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SaveErrno();
      ok = false;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest is sent from where it stopped.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        SaveErrno();
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  // Some file systems report a failed write only at close; an earlier error is kept.
  if (::close(out) != 0 && ok) {
    SaveErrno();
    ok = false;
  }
  ::close(in);
  if (!ok) ::unlink(target.c_str());
  return ok;
}

}  // namespace platform
