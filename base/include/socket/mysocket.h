// MySocket: a thin wrapper over a blocking IPv4 TCP stream socket, shared by the authentication
// handshake, the two server channels and the Redis download. It adds host names, a connect with
// a 4-second limit, exact send and receive loops, a one-shot timed receive, keep-alive, a
// readability wait and a probe that tells whether a sending-only socket is still quiet.
//
// Every failure is logged once, at error level, where it happens; "WE"/"E" in a line is
// followed by the errno the call saw. No operation throws, and an operation on a closed socket
// never touches the system.
//
// A MySocket belongs to one thread at a time. The one exception is Shutdown(), which a stop
// routine calls from another thread to end a receive or wait blocked in the owning thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/include/platform/tcp_socket.h"

// Connect() result when the host can be neither parsed nor resolved.
constexpr int kConnectBadHost = -2;

class MySocket {
 public:
  // Connect limit for a connection in progress.
  static constexpr int64_t kConnectTimeoutMicros = 4 * 1000 * 1000;
  // Keep-alive: first probe after this much silence, then one every interval.
  static constexpr int kKeepAliveIdleSeconds = 5;
  static constexpr int kKeepAliveIntervalSeconds = 5;
  // A connection whose sent data stays unacknowledged this long is dropped, so a server that
  // went silent while reports were in flight is noticed well within the reports' resend window
  // (without it the kernel retransmits for about a quarter of an hour).
  static constexpr uint32_t kUnackedLimitMs = 30 * 1000;
  // IsQuiet looks this long for readability.
  static constexpr int64_t kQuietProbeMicros = 200;
  // ReceiveSome reads at most this many bytes (the length field that starts every reply).
  static constexpr uint32_t kReceiveSomeBytes = 4;

  // Starts closed, owning. The resolver (not owned) must outlive the socket.
  MySocket();
  explicit MySocket(platform::Ipv4Resolver* resolver);
  // Closes the socket (see Close: a socket that does not own its handle leaves it open).
  ~MySocket();
  MySocket(const MySocket&) = delete;
  MySocket& operator=(const MySocket&) = delete;
  // Moving takes the handle, the owns flag and the peer; the source is left closed.
  MySocket(MySocket&& other) noexcept;
  MySocket& operator=(MySocket&& other) noexcept;

  // A new TCP socket. False when one is already open ("socket is open. please close it
  // first.") or the system refuses ("create socket failed E%u").
  bool Create();
  // When owning and open: shuts the sending direction down, closes the handle and marks the
  // socket closed. A socket that does not own its handle is left as it is.
  void Close();
  // Ends blocked receives and waits of the owning thread: both directions are shut down, the
  // handle stays open until the owner closes it. Any thread; does nothing when closed.
  void Shutdown();

  // host: dotted IPv4 address, or a name to resolve. 1 on success, 0 on a failed connect,
  // kConnectBadHost when the host cannot be resolved ("invalid host [%s]").
  int Connect(const std::wstring& host, uint32_t port);
  // Connects within kConnectTimeoutMicros; the socket is blocking afterwards whatever the
  // outcome. A failed connect leaves the socket open, renewed (platform::TcpRenew) so that the
  // next attempt really connects, and the failure's errno as the last error (ETIMEDOUT when
  // the limit ended it). addressNetOrder in network order.
  bool ConnectAddress(uint32_t addressNetOrder, uint32_t port);

  // Sends all length bytes. True when the last send reported more than 0 bytes (so a length
  // of 0 reports false).
  bool SendAll(const void* data, uint32_t length);
  // Receives exactly length bytes. True when the last receive reported more than 0 bytes (so a
  // length of 0 reports false). A receive time-out set by ReceiveSome applies to each receive.
  bool ReceiveAll(void* buffer, uint32_t length);
  // One receive of up to kReceiveSomeBytes into buffer (at least that large) with a time-out
  // of timeoutSeconds (0: no limit), which stays set for later receives. Returns the byte
  // count, 0 when the peer closed, negative on error or time-out; *error (when given) gets the
  // errno of a failed receive, else 0. -1 when closed ("socket is invalid. receive failed").
  int ReceiveSome(uint32_t timeoutSeconds, void* buffer, uint32_t* error = nullptr);
  // One receive of up to capacity bytes, no time-out of its own: the byte count, 0 when the
  // peer closed, negative on error; -1 when closed ("socket is invalid. recv failed").
  int ReceiveOnce(void* buffer, uint32_t capacity);

  // Keep-alive on with the intervals above. False when closed or refused.
  bool SetKeepAlive();
  // First IPv4 address of a host name as dotted text.
  bool ResolveHost(const std::wstring& host, std::wstring* dotted);
  // Waits without limit until the socket is readable (data, the peer's close, or an error).
  bool WaitReadable();
  // True when the socket is neither readable nor in error right now.
  bool IsQuiet();

  bool IsOpen() const { return handle_.load() != platform::kInvalidSocket; }
  int handle() const { return handle_.load(); }
  bool owns() const { return owns_; }
  // Clearing makes Close (and destruction) leave the handle open for its real owner.
  void set_owns(bool owns) { owns_ = owns; }
  // Takes over an open handle (closing any previous one first).
  void Attach(int handle, bool owns);

  // Address of the last successful connect, both in network byte order; 0 before one.
  uint32_t peer_address() const { return peerAddress_; }
  uint16_t peer_port() const { return peerPort_; }

 private:
  // Takes the handle out (closed afterwards) under mu_ so Shutdown never sees a stale one.
  int TakeHandle();

  platform::Ipv4Resolver* resolver_;
  // Written by the owning thread under mu_; read by the owner without the lock and by
  // Shutdown under it.
  std::atomic<int> handle_{platform::kInvalidSocket};
  std::mutex mu_;  // guards handle_ changes against Shutdown
  bool owns_ = true;
  uint32_t peerAddress_ = 0;
  uint16_t peerPort_ = 0;
};
