/*
 * Opens listening and connecting TCP sockets and moves bytes over them under a time limit. The
 * reading and sending loops wait in PollFor for what is left of one Deadline, then make a call
 * that does not block, so many small pieces share a single limit. A descriptor under construction
 * is held by a Socket, which closes it on every early return. Failures of the setup functions come
 * back as text, those of the reads as an IoResult.
 */
#include "tools/refserver/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace refserver {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Fixes the end time once, so a loop that waits repeatedly does not start its limit afresh. The
// steady clock is not moved by changes to the system time.
class Deadline {
 public:
  explicit Deadline(int timeoutMs)
      : forever_(timeoutMs < 0),
        end_(SteadyClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) {}
  // Milliseconds for poll: -1 forever, 0 when passed.
  int Remaining() const {
    if (forever_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - SteadyClock::now());
    // Part milliseconds are dropped, so 0.9 ms left gives 0, and poll then looks once without
    // waiting.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

 private:
  bool forever_;
  SteadyClock::time_point end_;
};

IoResult PollFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return IoResult::kOk;  // ready, or hung up: the next call tells
    if (rc == 0) return IoResult::kTimeout;
    // A signal only interrupts the wait, so poll is called again.
    if (errno != EINTR) return IoResult::kError;
  }
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool Fail(std::string* error, const std::string& what) {
  *error = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Release empties other before Reset closes the descriptor held here, so each descriptor has one
  // owner.
  if (this != &other) Reset(other.Release());
  return *this;
}

// The caller now has to close the descriptor; the destructor will find -1 and do nothing.
int Socket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

const char* IoResultText(IoResult r) {
  switch (r) {
    case IoResult::kOk:
      return "ok";
    case IoResult::kClosed:
      return "closed by peer";
    case IoResult::kTimeout:
      return "timed out";
    case IoResult::kError:
      return "socket error";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

bool ListenLoopback(uint16_t port, Socket* out, uint16_t* boundPort, std::string* error) {
  return ListenOn("127.0.0.1", port, out, boundPort, error);
}

bool IsLoopbackText(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // These are compared as text and not resolved, so a longer spelling of ::1 gives false.
  return address == "::1" || address == "localhost";
}

bool ListenOn(const std::string& address, uint16_t port, Socket* out, uint16_t* boundPort,
              std::string* error) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  // Both pointers view the same zeroed storage, which is large enough for either family; the one
  // that parses fills it in.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof(*v6);
  } else {
    *error = "not an IPv4 or IPv6 address: " + address;
    return false;
  }
  Socket s(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return Fail(error, "socket");
  // SO_REUSEADDR has to be set before bind. It lets a restarted server take its port while old
  // connections still linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    return Fail(error, "bind " + address + ":" + std::to_string(port));
  }
  if (::listen(s.fd(), 64) != 0) return Fail(error, "listen");
  // Asks the kernel for the bound address, because with port 0 the port is chosen during bind.
  socklen_t len = size;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return Fail(error, "getsockname");
  }
  *boundPort = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  *out = std::move(s);
  return true;
}

bool ConnectLoopback(uint16_t port, int timeoutMs, Socket* out, std::string* error) {
  return ConnectLoopbackAddress(htonl(INADDR_LOOPBACK), port, timeoutMs, out, error);
}

bool ConnectLoopbackAddress(uint32_t address, uint16_t port, int timeoutMs, Socket* out,
                            std::string* error) {
  if ((ntohl(address) >> 24) != 127) {
    *error = "only loopback addresses (127.0.0.0/8) are allowed";
    return false;
  }
  // Non-blocking, so that connect returns at once and the wait for it can be limited by poll.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return Fail(error, "socket");
  sockaddr_in a = Loopback(port);
  a.sin_addr.s_addr = address;
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
  const std::string where = std::string(text) + ":" + std::to_string(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (errno != EINPROGRESS) return Fail(error, "connect " + where);
    if (PollFor(s.fd(), POLLOUT, timeoutMs) != IoResult::kOk) {
      *error = "connect " + where + " timed out";
      return false;
    }
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      // Fail takes its text from errno, which getsockopt does not set to the connection's error.
      errno = err;
      return Fail(error, "connect " + where);
    }
  }
  // The caller gets a blocking socket; the reads and sends here ask for non-blocking behaviour
  // call by call.
  int flags = ::fcntl(s.fd(), F_GETFL);
  ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  *out = std::move(s);
  return true;
}

IoResult WaitReadable(int fd, int timeoutMs) { return PollFor(fd, POLLIN, timeoutMs); }

IoResult ReadExact(int fd, char* buf, size_t n, int timeoutMs, size_t* got) {
  Deadline deadline(timeoutMs);
  size_t done = 0;
  IoResult result = IoResult::kOk;
  // With n of 0 the loop is skipped, and the result is kOk without touching the socket.
  while (done < n) {
    result = PollFor(fd, POLLIN, deadline.Remaining());
    if (result != IoResult::kOk) break;
    // The socket may be blocking, and poll's answer may no longer hold. Without MSG_DONTWAIT recv
    // could then wait past the deadline.
    ssize_t rc = ::recv(fd, buf + done, n - done, MSG_DONTWAIT);
    if (rc > 0) {
      done += static_cast<size_t>(rc);
    } else if (rc == 0) {
      result = IoResult::kClosed;
      break;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      // A reset by the peer is reported like an ordinary close.
      result = errno == ECONNRESET ? IoResult::kClosed : IoResult::kError;
      break;
    }
  }
  // Set on failure too, so a caller can tell a close before the first byte (0) from one in the
  // middle, such as 3 of 8.
  if (got != nullptr) *got = done;
  return result;
}

IoResult ReadSome(int fd, char* buf, size_t max, int timeoutMs, size_t* got) {
  *got = 0;
  Deadline deadline(timeoutMs);
  for (;;) {
    IoResult r = PollFor(fd, POLLIN, deadline.Remaining());
    if (r != IoResult::kOk) return r;
    // max has to be above 0, since a return of 0 is taken as the end of the stream.
    ssize_t rc = ::recv(fd, buf, max, MSG_DONTWAIT);
    if (rc > 0) {
      *got = static_cast<size_t>(rc);
      return IoResult::kOk;
    }
    if (rc == 0) return IoResult::kClosed;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return errno == ECONNRESET ? IoResult::kClosed : IoResult::kError;
    }
  }
}

// After false, part of the bytes may already have been sent, so the stream cannot be resumed from
// the start.
bool SendAll(int fd, std::string_view bytes, int timeoutMs) {
  Deadline deadline(timeoutMs);
  size_t done = 0;
  while (done < bytes.size()) {
    if (PollFor(fd, POLLOUT, deadline.Remaining()) != IoResult::kOk) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t rc = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc > 0) {
      done += static_cast<size_t>(rc);
    } else if (rc < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

void ShutdownBoth(int fd) {
  // Shuts down without closing: the descriptor stays with its owner, so its number cannot be
  // reused while another thread is still reading from it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool SocketAddress(int fd, bool peer, std::string* ip, uint16_t* port) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  sockaddr* any = reinterpret_cast<sockaddr*>(&a);
  // Asking for the peer fails on a socket that is not connected, such as a listening one.
  if ((peer ? ::getpeername(fd, any, &len) : ::getsockname(fd, any, &len)) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    *port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    *port = ntohs(v6->sin6_port);
  } else {
    return false;
  }
  *ip = text;
  return true;
}

std::string PeerText(int fd) {
  std::string ip;
  uint16_t port = 0;
  if (!SocketAddress(fd, true, &ip, &port)) return "?";
  // An IPv6 address has colons itself, so the brackets are what sets the port apart.
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

}  // namespace refserver
