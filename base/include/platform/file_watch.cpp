#include "base/include/platform/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/include/platform/error.h"

namespace platform {

FileChangeWatch::FileChangeWatch(const std::string& path) : path_(path) {
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    SaveErrno();
    return;
  }
  // The folder tells of a new file under the name (rotation, a log made anew).
  folderWatch_ = ::inotify_add_watch(fd_, folder.c_str(),
                                     IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
  if (folderWatch_ < 0) {
    SaveErrno();
    ::close(fd_);
    fd_ = -1;
    return;
  }
  WatchFile();
}

FileChangeWatch::~FileChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FileChangeWatch::WatchFile() {
  // A missing file is no failure: the folder's notice of its creation comes later. The watch
  // of a file rotated away stays until it is deleted, so the rest written to it wakes too.
  ::inotify_add_watch(fd_, path_.c_str(), IN_MODIFY);
}

bool FileChangeWatch::Consume() {
  bool concerns = false;
  bool renamed = false;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: all taken
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_IGNORED) != 0) continue;
      if (event->wd != folderWatch_) {
        concerns = true;  // a watched file was written to
      } else if (event->len != 0 && std::string_view(event->name) == name_) {  // NUL-padded
        concerns = renamed = true;
      }
    }
  }
  if (renamed) WatchFile();
  return concerns;
}

}  // namespace platform
