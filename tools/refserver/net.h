// TCP for the listeners (loopback unless the server is told to listen elsewhere) and the
// admin client. Every read is bounded in size by its caller and in time by a deadline (or
// waits until the socket is shut down).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace refserver {

// Owns a file descriptor.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { Reset(); }
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_;
};

constexpr int kWaitForever = -1;

enum class IoResult { kOk, kClosed, kTimeout, kError };
const char* IoResultText(IoResult r);

// Listening socket on 127.0.0.1:port (SO_REUSEADDR, close-on-exec); port 0 takes a free port.
bool ListenLoopback(uint16_t port, Socket* out, uint16_t* boundPort, std::string* error);
// The same on another IPv4 or IPv6 address ("0.0.0.0" and "::" for every interface).
bool ListenOn(const std::string& address, uint16_t port, Socket* out, uint16_t* boundPort,
              std::string* error);
// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackText(const std::string& address);
// Connection to 127.0.0.1:port within timeoutMs.
bool ConnectLoopback(uint16_t port, int timeoutMs, Socket* out, std::string* error);
// The same to another address of 127.0.0.0/8 (network byte order); any other is refused.
bool ConnectLoopbackAddress(uint32_t address, uint16_t port, int timeoutMs, Socket* out,
                            std::string* error);

// Waits until the socket is readable, closed or shut down.
IoResult WaitReadable(int fd, int timeoutMs);
// Reads exactly n bytes within timeoutMs in all (kWaitForever: no limit). kClosed when the
// peer closed first; *got (optional) tells how many bytes came.
IoResult ReadExact(int fd, char* buf, size_t n, int timeoutMs, size_t* got = nullptr);
// Reads at most max bytes, waiting up to timeoutMs for the first; kClosed at end of stream.
IoResult ReadSome(int fd, char* buf, size_t max, int timeoutMs, size_t* got);
// Sends everything within timeoutMs in all.
bool SendAll(int fd, std::string_view bytes, int timeoutMs);
// Ends both directions so that a blocked reader on another thread returns.
void ShutdownBoth(int fd);

// The address and port of the peer (peer true) or of this end; false when the socket has none.
bool SocketAddress(int fd, bool peer, std::string* ip, uint16_t* port);
// "127.0.0.1:54321" or "[::1]:54321" of the peer, or "?".
std::string PeerText(int fd);

}  // namespace refserver
