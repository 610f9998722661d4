/*
 * Thin wrappers over the socket calls, plus IPv4 name lookup. For a non-blocking connect the order
 * is TcpCreate, TcpSetBlocking, TcpStartConnect, TcpWaitWritable and TcpPendingError; TcpRenew
 * swaps in a new socket before another attempt. Handles are plain descriptors that nothing here
 * keeps track of, so the caller owns each one until TcpClose.
 */
#include "base/include/platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "base/include/platform/error.h"
#include "base/include/platform/net_address.h"

namespace platform {
namespace {

// The monotonic clock is used because setting the wall clock would otherwise stretch or cut short
// a running wait.
int64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int WaitFor(int handle, short events, int64_t timeoutMicros) {
  // The end time is fixed once, so a wait restarted after a signal gets only what is left of the
  // limit.
  const int64_t deadline = timeoutMicros < 0 ? 0 : MonotonicMicros() + timeoutMicros;
  for (;;) {
    pollfd pfd{handle, events, 0};
    timespec limit{};
    timespec* limitPtr = nullptr;
    if (timeoutMicros >= 0) {
      int64_t left = deadline - MonotonicMicros();
      if (left < 0) left = 0;
      // Splits the rest into seconds and nanoseconds: 1500000 microseconds become 1 s and
      // 500000000 ns. With nothing left, ppoll checks once and returns.
      limit.tv_sec = static_cast<time_t>(left / 1000000);
      limit.tv_nsec = static_cast<long>(left % 1000000) * 1000;
      limitPtr = &limit;
    }
    const int rc = ::ppoll(&pfd, 1, limitPtr, nullptr);
    if (rc >= 0) {
      // poll reports a closed descriptor as ready with POLLNVAL; that is a failure here.
      if (rc > 0 && (pfd.revents & POLLNVAL) != 0) {
        SetLastError(EBADF);
        return -1;
      }
      return rc;
    }
    if (errno != EINTR) {
      SaveErrno();
      return -1;
    }
  }
}

bool SetIntOption(int handle, int level, int name, int value) {
  if (::setsockopt(handle, level, name, &value, sizeof(value)) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

class GetAddrInfoResolver final : public Ipv4Resolver {
 public:
  bool Resolve(const std::string& name, uint32_t* addressNetOrder, int* error) override {
    // c_str() would end the name at an embedded zero byte and look up a different host, so such a
    // name is refused before the lookup.
    if (name.empty() || name.find('\0') != std::string::npos) {
      if (error != nullptr) *error = EAI_NONAME;
      SetLastError(static_cast<uint32_t>(EAI_NONAME));
      return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
      // EAI_SYSTEM means the reason is in errno, which has to be read before another call changes
      // it. The resolver's own codes are negative in glibc, so the unsigned last error holds them
      // wrapped: -2 becomes 0xFFFFFFFE.
      const int code = rc == EAI_SYSTEM ? errno : rc;
      if (error != nullptr) *error = code;
      SetLastError(static_cast<uint32_t>(code));
      return false;
    }
    bool ok = false;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
        *addressNetOrder = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        ok = true;
        break;
      }
    }
    ::freeaddrinfo(found);
    if (!ok) {
      if (error != nullptr) *error = EAI_NONAME;
      SetLastError(static_cast<uint32_t>(EAI_NONAME));
    }
    return ok;
  }
};

}  // namespace

int TcpCreate() {
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (handle < 0) {
    SaveErrno();
    return kInvalidSocket;
  }
  return handle;
}

bool TcpShutdownSend(int handle) {
  if (::shutdown(handle, SHUT_WR) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool TcpShutdownBoth(int handle) {
  if (::shutdown(handle, SHUT_RDWR) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool TcpClose(int handle) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (::close(handle) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool TcpRenew(int handle) {
  int family = AF_INET;
  socklen_t len = sizeof(family);
  if (::getsockopt(handle, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) {
    SaveErrno();
    return false;
  }
  // The new socket is made before the old one is touched, so a failure up to here leaves handle as
  // it was.
  const int fresh = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fresh < 0) {
    SaveErrno();
    return false;
  }
  // dup3 closes the old socket and puts the fresh one in its place in one step.
  const bool moved = ::dup3(fresh, handle, O_CLOEXEC) == handle;
  // The error is saved before fresh is closed, since close may overwrite errno. After a successful
  // dup3 that close only drops the spare number; the socket lives on under handle.
  if (!moved) SaveErrno();
  ::close(fresh);
  return moved;
}

bool TcpSetBlocking(int handle, bool blocking) {
  const int flags = ::fcntl(handle, F_GETFL, 0);
  if (flags < 0) {
    SaveErrno();
    return false;
  }
  // Changes just the O_NONBLOCK bit and keeps the other status flags; a socket already in the
  // wanted mode needs no second call.
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(handle, F_SETFL, wanted) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool TcpIsBlocking(int handle) {
  const int flags = ::fcntl(handle, F_GETFL, 0);
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

ConnectStart TcpStartConnect(int handle, uint32_t addressNetOrder, uint16_t portNetOrder) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address arrive in network byte order and are stored unchanged; converting them again
  // would swap their bytes on a little-endian machine.
  addr.sin_port = portNetOrder;
  addr.sin_addr.s_addr = addressNetOrder;
  if (::connect(handle, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    return ConnectStart::kConnected;
  }
  // An interrupted connect goes on in the background, like one in progress.
  if (errno == EINPROGRESS || errno == EINTR) return ConnectStart::kInProgress;
  SaveErrno();
  return ConnectStart::kFailed;
}

int TcpWaitReadable(int handle, int64_t timeoutMicros) {
  return WaitFor(handle, POLLIN, timeoutMicros);
}

int TcpWaitWritable(int handle, int64_t timeoutMicros) {
  return WaitFor(handle, POLLOUT, timeoutMicros);
}

// Reading SO_ERROR also clears it, so a second call can report 0 after a failure. Once a pending
// connect has become writable, 0 means it succeeded.
bool TcpPendingError(int handle, int* error) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &value, &len) != 0) {
    SaveErrno();
    return false;
  }
  *error = value;
  return true;
}

long TcpSend(int handle, const void* data, size_t length) {
  for (;;) {
    // The kernel may take fewer bytes than asked for; that count is returned as it is, and sending
    // the rest is up to the caller. A full buffer on a non-blocking socket gives -1 with EAGAIN.
    const ssize_t n = ::send(handle, data, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) {
      SaveErrno();
      return -1;
    }
  }
}

long TcpRecv(int handle, void* buffer, size_t length) {
  for (;;) {
    const ssize_t n = ::recv(handle, buffer, length, 0);
    // Running into the limit from TcpSetReceiveTimeout arrives as EAGAIN, which is returned as a
    // failure and not retried.
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) {
      SaveErrno();
      return -1;
    }
  }
}

bool TcpSetReceiveTimeout(int handle, uint32_t milliseconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // The microseconds must stay below one million, hence the split: 1500 ms become 1 s and 500000
  // microseconds.
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  if (::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool TcpSetKeepAlive(int handle, int idleSeconds, int intervalSeconds, uint32_t unackedLimitMs) {
  // Stops at the first option that fails and leaves the earlier ones set, so after false
  // keep-alive may already be on.
  return SetIntOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         SetIntOption(handle, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds) &&
         SetIntOption(handle, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds) &&
         SetIntOption(handle, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(unackedLimitMs));
}

bool ParseDottedIpv4(const std::string& text, uint32_t* addressNetOrder) {
  std::optional<NetAddress> address = NetAddress::Parse(std::string_view(text));
  // Text that parses as an address of another family is refused too, and the output is left
  // untouched.
  if (!address || !address->isIpv4()) return false;
  *addressNetOrder = htonl(address->ipv4());
  return true;
}

std::string FormatDottedIpv4(uint32_t addressNetOrder) {
  return NetAddress::Ipv4(ntohl(addressNetOrder)).ToString();
}

Ipv4Resolver& SystemResolver() {
  // Built on first use, which the language makes thread-safe. It has no fields, so callers can
  // share the one object.
  static GetAddrInfoResolver resolver;
  return resolver;
}

}  // namespace platform
