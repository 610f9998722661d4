// Tells when a file may have new bytes, without reading it: a Waitable (sync.h) signalled when
// the file at a path is written or truncated, or when the path comes to name another file (a
// log rotated by rename, created anew). Spurious signals are possible; a waiter reads the file
// to see what changed. Backed by inotify.
#pragma once

#include <string>

#include "base/include/platform/sync.h"

namespace platform {

class FileChangeWatch final : public Waitable {
 public:
  // path: UTF-8. The file need not exist yet; its folder must. valid() is false (the last
  // error set) when nothing can be watched.
  explicit FileChangeWatch(const std::string& path);
  ~FileChangeWatch() override;
  FileChangeWatch(const FileChangeWatch&) = delete;
  FileChangeWatch& operator=(const FileChangeWatch&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const override { return fd_; }
  // Takes every pending notice; true when one concerns the file. Another thread may read and
  // write the file meanwhile; one thread at a time waits on the watch.
  bool Consume() override;

 private:
  // Watches the file the path names now (after a rotation, the new one).
  void WatchFile();

  const std::string path_;
  std::string name_;  // the last part of the path
  int fd_ = -1;
  int folderWatch_ = -1;
};

}  // namespace platform
