/*
 * Runs a blocking IPv4 TCP connection on top of the platform socket calls. The owning thread
 * creates or attaches a handle, connects, exchanges data and closes; operations load handle_ once
 * at the start and work on that copy. handle_ is the state shared with Shutdown, so changes to it
 * on a live object go through mu_, while the remaining fields belong to the owner alone. Failures
 * come back as return values, with the system's last error kept for the caller where a connect
 * fails.
 */
#include "base/include/socket/mysocket.h"

#include <arpa/inet.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/log_escape.h"
#include "common/common/logger/logger.h"

MySocket::MySocket() : MySocket(&platform::SystemResolver()) {}

MySocket::MySocket(platform::Ipv4Resolver* resolver) : resolver_(resolver) {}

MySocket::~MySocket() { Close(); }

MySocket::MySocket(MySocket&& other) noexcept
    : resolver_(other.resolver_),
      owns_(other.owns_),
      peerAddress_(other.peerAddress_),
      peerPort_(other.peerPort_) {
  // No lock on this side: no other thread can know an object still under construction. The
  // source's lock is taken inside TakeHandle.
  handle_.store(other.TakeHandle());
}

MySocket& MySocket::operator=(MySocket&& other) noexcept {
  if (this != &other) {
    Close();
    // A socket that did not own its handle keeps it open: just forget it.
    TakeHandle();
    resolver_ = other.resolver_;
    owns_ = other.owns_;
    peerAddress_ = other.peerAddress_;
    peerPort_ = other.peerPort_;
    // Taken before mu_ is locked, so the two objects' locks are never held together and crossing
    // assignments cannot deadlock.
    const int handle = other.TakeHandle();
    std::lock_guard<std::mutex> lock(mu_);
    handle_.store(handle);
  }
  return *this;
}

int MySocket::TakeHandle() {
  std::lock_guard<std::mutex> lock(mu_);
  // The exchange returns the old handle and marks the socket closed in one step; a second call
  // gets kInvalidSocket.
  return handle_.exchange(platform::kInvalidSocket);
}

bool MySocket::Create() {
  // Storing a new handle over an open one would leak the old one.
  if (IsOpen()) {
    LOG_ERROR(L"socket is open. please close it first.");
    return false;
  }
  const int handle = platform::TcpCreate();
  if (handle == platform::kInvalidSocket) {
    LOG_ERROR(L"create socket failed E%u", platform::LastError());
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  handle_.store(handle);
  return true;
}

void MySocket::Close() {
  if (!owns_ || !IsOpen()) return;
  // The handle leaves the object before it is closed. A Shutdown arriving later finds
  // kInvalidSocket instead of a number the system may already have given to another socket.
  const int handle = TakeHandle();
  if (handle == platform::kInvalidSocket) return;
  platform::TcpShutdownSend(handle);  // fails harmlessly on a socket that never connected
  if (!platform::TcpClose(handle)) {
    LOG_ERROR(L"closesocket failed. E%d", static_cast<int>(platform::LastError()));
  }
}

void MySocket::Shutdown() {
  // Held across the system call as well: a concurrent Close waits in TakeHandle, so the handle
  // cannot be closed and reused while it is being shut down.
  std::lock_guard<std::mutex> lock(mu_);
  const int handle = handle_.load();
  if (handle != platform::kInvalidSocket) platform::TcpShutdownBoth(handle);
}

void MySocket::Attach(int handle, bool owns) {
  // Must run before owns_ changes, because Close decides by the old flag. TakeHandle then drops a
  // handle that was not owned and that Close left in place.
  Close();
  TakeHandle();
  owns_ = owns;
  std::lock_guard<std::mutex> lock(mu_);
  handle_.store(handle);
}

int MySocket::Connect(const std::wstring& host, uint32_t port) {
  uint32_t address = 0;
  // Dotted text skips the resolver; a name is resolved to dotted text and parsed by the same
  // function. kConnectBadHost is nonzero, so callers must compare the result with 1 and not test
  // it as a boolean.
  if (!platform::ParseDottedIpv4(platform::WideToUtf8(host), &address)) {
    std::wstring dotted;
    if (!ResolveHost(host, &dotted) ||
        !platform::ParseDottedIpv4(platform::WideToUtf8(dotted), &address)) {
      LOG_ERROR(L"invalid host [%ls]", platform::EscapeForLog(host).c_str());
      return kConnectBadHost;
    }
  }
  return ConnectAddress(address, port) ? 1 : 0;
}

bool MySocket::ConnectAddress(uint32_t addressNetOrder, uint32_t port) {
  const int handle = handle_.load();
  if (handle == platform::kInvalidSocket) {
    LOG_ERROR(L"socket is invalid. connect failed");
    return false;
  }
  // A wider port would silently connect somewhere else after truncation.
  if (port > 0xFFFF) {
    // For example, 65616 cut to 16 bits would be port 80.
    LOG_ERROR(L"connect failed. invalid port %u", port);
    return false;
  }
  // Non-blocking only for the attempt itself, so that the wait below can be limited to 4 seconds.
  if (!platform::TcpSetBlocking(handle, false)) {
    LOG_ERROR(L"connect last error %d", static_cast<int>(platform::LastError()));
    return false;
  }

  bool connected = false;
  switch (platform::TcpStartConnect(handle, addressNetOrder, htons(static_cast<uint16_t>(port)))) {
    case platform::ConnectStart::kConnected:
      connected = true;
      break;
    case platform::ConnectStart::kInProgress: {
      const int ready = platform::TcpWaitWritable(handle, kConnectTimeoutMicros);
      if (ready <= 0) {
        // Running out of time is not a failed call and sets no error itself; ETIMEDOUT is stored
        // so that the code below can hand it to the caller.
        if (ready == 0) platform::SetLastError(ETIMEDOUT);
        LOG_ERROR(L"connect failed. select ret %d", ready);
        break;
      }
      int pending = 0;
      // Writable only means that the attempt has ended. Whether it succeeded is in the socket's
      // pending error, where 0 means connected.
      const int ret = platform::TcpPendingError(handle, &pending) ? 0 : -1;
      if (ret != 0 || pending != 0) {
        // The connect's own error (refused, unreachable...) is what the caller's line shows.
        if (ret == 0) platform::SetLastError(static_cast<uint32_t>(pending));
        LOG_ERROR(L"connect failed. getsockopt ret %d. error %u", ret,
                  static_cast<uint32_t>(pending));
        break;
      }
      connected = true;
      break;
    }
    case platform::ConnectStart::kFailed:
      LOG_ERROR(L"connect last error %d", static_cast<int>(platform::LastError()));
      break;
  }

  if (!connected) {
    // The socket stays open for the next attempt, but Linux would not let this one connect
    // again: a fresh one takes its place. The failure's error stays the last error.
    const uint32_t error = platform::LastError();
    std::lock_guard<std::mutex> lock(mu_);  // against a Shutdown from another thread
    // handle_ is not stored again, so the renewed socket keeps the same handle number. If renewal
    // fails, the old socket is put back into blocking mode.
    if (!platform::TcpRenew(handle)) {
      LOG_ERROR(L"renew socket after failed connect failed. E%u", platform::LastError());
      platform::TcpSetBlocking(handle, true);
    }
    // Renewing and logging may have changed the last error, so the saved one is put back at the
    // end.
    platform::SetLastError(error);
    return false;
  }
  // Every later operation relies on blocking calls.
  if (!platform::TcpSetBlocking(handle, true)) {
    LOG_ERROR(L"connect last error %d", static_cast<int>(platform::LastError()));
    return false;
  }
  // Recorded only after full success; a failed attempt leaves the earlier peer in place.
  peerAddress_ = addressNetOrder;
  peerPort_ = htons(static_cast<uint16_t>(port));
  return true;
}

bool MySocket::SendAll(const void* data, uint32_t length) {
  const int handle = handle_.load();
  if (handle == platform::kInvalidSocket) {
    LOG_ERROR(L"socket is invalid. send failed");
    return false;
  }
  if (length == 0) return false;  // a zero-byte send reports 0
  const char* next = static_cast<const char*>(data);
  size_t left = length;
  long sent = 0;
  do {
    // One send may take only part of the data: of 10 bytes it may accept 6, then next moves on by
    // 6 and left becomes 4. The loop stops early only when sent is 0 or less, so a positive final
    // value proves that everything was handed over. After a failure, the caller does not learn how
    // much went out.
    sent = platform::TcpSend(handle, next, left);
    if (sent <= 0) break;
    next += sent;
    left -= static_cast<size_t>(sent);
  } while (left > 0);
  return sent > 0;
}

bool MySocket::ReceiveAll(void* buffer, uint32_t length) {
  const int handle = handle_.load();
  if (handle == platform::kInvalidSocket) {
    LOG_ERROR(L"socket is invalid. recv failed");
    return false;
  }
  // A zero-byte receive reports 0 (false) at once; Linux would block until data arrived.
  if (length == 0) return false;
  char* next = static_cast<char*>(buffer);
  size_t left = length;
  long got = 0;
  do {
    // TCP keeps no message boundaries, so pieces are gathered until left reaches 0. If the peer
    // closes midway the result is false, and the buffer holds the part that arrived.
    got = platform::TcpRecv(handle, next, left);
    if (got <= 0) break;
    next += got;
    left -= static_cast<size_t>(got);
  } while (left > 0);
  return got > 0;
}

int MySocket::ReceiveSome(uint32_t timeoutSeconds, void* buffer, uint32_t* error) {
  const int handle = handle_.load();
  if (handle == platform::kInvalidSocket) {
    LOG_ERROR(L"socket is invalid. receive failed");
    return -1;
  }
  // Multiplied in 64 bits and then capped: 5000000 seconds give 5000000000 ms, which would wrap to
  // 705032704 in 32 bits.
  const uint64_t ms = static_cast<uint64_t>(timeoutSeconds) * 1000;
  platform::TcpSetReceiveTimeout(handle, ms > std::numeric_limits<uint32_t>::max()
                                             ? std::numeric_limits<uint32_t>::max()
                                             : static_cast<uint32_t>(ms));
  const long got = platform::TcpRecv(handle, buffer, kReceiveSomeBytes);
  // Read straight after the receive, before another call can change it. A close by the peer
  // returns 0 and counts as no error.
  if (error != nullptr) *error = got < 0 ? platform::LastError() : 0;
  return static_cast<int>(got);
}

int MySocket::ReceiveOnce(void* buffer, uint32_t capacity) {
  const int handle = handle_.load();
  if (handle == platform::kInvalidSocket) {
    LOG_ERROR(L"socket is invalid. recv failed");
    return -1;
  }
  if (capacity == 0) return 0;  // never block for nothing
  // Capped so that the byte count fits the int result: a capacity of 3000000000 asks for at most
  // 2147483647 bytes.
  const size_t limit = capacity > static_cast<uint32_t>(std::numeric_limits<int>::max())
                           ? static_cast<size_t>(std::numeric_limits<int>::max())
                           : capacity;
  return static_cast<int>(platform::TcpRecv(handle, buffer, limit));
}

bool MySocket::SetKeepAlive() {
  const int handle = handle_.load();
  if (handle == platform::kInvalidSocket) return false;
  if (!platform::TcpSetKeepAlive(handle, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds,
                                 kUnackedLimitMs)) {
    LOG_ERROR(L"set keep alive failed. WE%d", static_cast<int>(platform::LastError()));
    return false;
  }
  return true;
}

bool MySocket::ResolveHost(const std::wstring& host, std::wstring* dotted) {
  uint32_t address = 0;
  int error = 0;
  // The resolver reports its error through its own argument, not the last error. On failure dotted
  // is left unchanged.
  if (!resolver_->Resolve(platform::WideToUtf8(host), &address, &error)) {
    LOG_ERROR(L"get ip for[%ls] failed. WE%d", platform::EscapeForLog(host).c_str(), error);
    return false;
  }
  *dotted = platform::Utf8ToWide(platform::FormatDottedIpv4(address));
  return true;
}

bool MySocket::WaitReadable() {
  const int handle = handle_.load();
  if (handle == platform::kInvalidSocket) {
    // Never wait on a closed socket: that would block for good.
    LOG_ERROR(L"select < 1. WE%u", static_cast<uint32_t>(EBADF));
    return false;
  }
  // The -1 means no time limit; a Shutdown from another thread ends the wait. True therefore does
  // not promise data: the next receive may report 0.
  const int ready = platform::TcpWaitReadable(handle, -1);
  if (ready < 1) {
    LOG_ERROR(L"select < 1. WE%u", platform::LastError());
    return false;
  }
  return true;
}

bool MySocket::IsQuiet() {
  const int handle = handle_.load();
  // A closed socket is given -1 without a system call and so fails the same test as an error. Only
  // 0, nothing to read within the probe time, counts as quiet; data or a close by the peer makes
  // the socket readable and gives false.
  const int ready = handle == platform::kInvalidSocket
                        ? -1
                        : platform::TcpWaitReadable(handle, kQuietProbeMicros);
  if (ready != 0) {
    LOG_ERROR(L"check sending socket alive ret %d", ready);
    return false;
  }
  return true;
}
