// Raw IPv4 TCP socket calls and host-name lookup. The socket wrapper keeps its logic portable by
// going through these; each call returns its result and, on failure, leaves the errno it saw as
// the thread's last error (error.h). Calls interrupted by a signal are retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

constexpr int kInvalidSocket = -1;

// A new IPv4 stream socket (close-on-exec), or kInvalidSocket.
int TcpCreate();
// Shuts down the sending direction only.
bool TcpShutdownSend(int handle);
// Shuts down both directions: a receive or readability wait blocked on the socket in another
// thread ends at once. Safe to call from any thread while the handle is open.
bool TcpShutdownBoth(int handle);
bool TcpClose(int handle);

// Puts a fresh socket of the same family in place of handle, under the same descriptor number,
// so that a TcpShutdownBoth from another thread always reaches the live socket. Linux leaves a
// socket whose connect failed unable to connect again: its next connect fails at once with
// ECONNABORTED and sends nothing. The new socket is blocking and has no options set.
bool TcpRenew(int handle);

bool TcpSetBlocking(int handle, bool blocking);
// True when the socket is in blocking mode; false also when the mode cannot be read.
bool TcpIsBlocking(int handle);

enum class ConnectStart {
  kConnected,   // completed at once
  kInProgress,  // non-blocking connect under way: wait for writability, then TcpPendingError
  kFailed,      // last error set
};
// Starts a connect to address:port (both in network byte order).
ConnectStart TcpStartConnect(int handle, uint32_t addressNetOrder, uint16_t portNetOrder);

// Waits until the socket is readable (or writable) or timeoutMicros passes (negative: no
// limit). Returns > 0 when ready (a hang-up or error counts as ready), 0 on time-out, < 0 on
// failure. Interruptions by signals do not extend the limit.
int TcpWaitReadable(int handle, int64_t timeoutMicros);
int TcpWaitWritable(int handle, int64_t timeoutMicros);

// The pending error of the socket (SO_ERROR). False when it cannot be read.
bool TcpPendingError(int handle, int* error);

// One send (never raises SIGPIPE) or one receive. The byte count, 0 (receive: the peer closed),
// or -1 with the last error set.
long TcpSend(int handle, const void* data, size_t length);
long TcpRecv(int handle, void* buffer, size_t length);

// Receive time-out for every later receive; 0 means no limit.
bool TcpSetReceiveTimeout(int handle, uint32_t milliseconds);
// Keep-alive on, first probe after idleSeconds of silence, then one every intervalSeconds.
// A peer that stops answering while sent data waits for its acknowledgement is noticed by
// neither probes nor retransmissions for many minutes; unackedLimitMs > 0 drops the connection
// (ETIMEDOUT) once sent data or a probe has gone unanswered that long (0: the kernel's default).
bool TcpSetKeepAlive(int handle, int idleSeconds, int intervalSeconds, uint32_t unackedLimitMs);

// Strict dotted IPv4 text ("a.b.c.d", no leading zeros: NetAddress) to an address in network
// byte order.
bool ParseDottedIpv4(const std::string& text, uint32_t* addressNetOrder);
std::string FormatDottedIpv4(uint32_t addressNetOrder);

// Host-name lookup, an interface so tests can count and fake lookups (and so never send a
// query to a name server).
class Ipv4Resolver {
 public:
  virtual ~Ipv4Resolver() = default;
  // First IPv4 address of name in network byte order. On failure *error gets the lookup's
  // error code (the resolver's own code, or errno for a system failure).
  virtual bool Resolve(const std::string& name, uint32_t* addressNetOrder, int* error) = 0;
};

// getaddrinfo, IPv4 only.
Ipv4Resolver& SystemResolver();

}  // namespace platform
