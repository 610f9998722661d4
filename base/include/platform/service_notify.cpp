/*
 * Keeps the manager's socket address in one process-wide string and sends each notification as a
 * single datagram from a socket opened just for it. TakeServiceNotifySocket has to run first:
 * until it has stored a path, the other functions report that there is no manager. The mutex
 * covers only the stored path, so no socket call is made while it is held.
 */
#include "base/include/platform/service_notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "base/include/platform/error.h"

namespace platform {
namespace {

std::mutex g_mu;
// A raw pointer has no destructor to run at exit, so a thread still notifying then finds the
// string intact.
std::string* g_socketPath = nullptr;  // GUARDED_BY(g_mu); null when there is no manager

}  // namespace

void TakeServiceNotifySocket() {
  std::lock_guard<std::mutex> lock(g_mu);
  const char* path = ::getenv("NOTIFY_SOCKET");
  if (path == nullptr) return;
  // An absolute path, or '@' for a name in the abstract namespace.
  if ((path[0] == '/' || path[0] == '@') && path[1] != '\0') {
    delete g_socketPath;
    g_socketPath = new std::string(path);
  }
  ::unsetenv("NOTIFY_SOCKET");
}

bool ServiceNotifyAvailable() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_socketPath != nullptr;
}

bool NotifyServiceManager(std::string_view state) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_socketPath == nullptr) {
      SetLastError(ENOENT);
      return false;
    }
    path = *g_socketPath;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path is refused as well, which leaves room for the closing zero byte.
  if (path.size() >= sizeof(addr.sun_path)) {
    SetLastError(ENAMETOOLONG);
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // In the abstract namespace every counted byte belongs to the name, so the length covers just
  // the path: "@ab" counts 3 bytes after the offset, not the whole array.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SaveErrno();
    return false;
  }
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), length);
  if (sent != static_cast<ssize_t>(state.size())) SaveErrno();
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace platform
