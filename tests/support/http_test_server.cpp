/*
 * Serves canned replies over loopback TCP, with one thread that accepts and a further one for each
 * connection. The constructor opens the socket and starts the accept loop, which hands each client
 * to Serve; that reads request heads, looks up the path and sends the reply's segments. Routes,
 * request heads, open sockets and workers are shared under mu_, so Route and Requests may be
 * called while clients are served. Request bodies are not parsed: bytes after a head are taken as
 * the start of the next one.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testing_support {
namespace {

// send may accept part of the data, so the loop goes on from what was taken. MSG_NOSIGNAL turns a
// write to a closed peer into an error; otherwise SIGPIPE could end the whole test process.
bool SendAllBytes(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits for the peer to close (or the server to stop, which shuts the socket down), for at
// most limitMs, discarding whatever arrives.
void DrainUntilClosed(int fd, int limitMs) {
  char buf[1024];
  // The deadline is set once, so a peer that keeps sending cannot stretch the wait. A negative
  // limitMs ignores it and polls without a timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (limitMs >= 0 && left <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, limitMs < 0 ? -1 : static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

HttpTestServer::HttpTestServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks for a free port; getsockname then writes the chosen one into addr, in network byte
  // order.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    // A constructor that throws gets no destructor call, so the descriptors opened so far are
    // closed by hand.
    throw std::runtime_error("listen on loopback failed");
  }
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::close(listenFd_);
    throw std::runtime_error("eventfd failed");
  }
  // Started last, because the loop uses both descriptors from its first poll.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  // Set before the wake-up, so the accept loop and workers between two replies see it as soon as
  // they look.
  stopping_ = true;
  const uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof(one));
  (void)ignored;
  // The accept loop may still be adding a worker; once it is joined, the lists below can gain no
  // more entries.
  acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // shutdown wakes a worker blocked in recv or poll but leaves the descriptor open, as the
    // worker closes it itself.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins run without mu_: a worker takes that lock on its way out, and
    // joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void HttpTestServer::Route(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(reply);
}

std::vector<std::string> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::string HttpTestServer::Response(int status, const std::string& reason, const std::string& body,
                                     bool closeConnection) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  r += "Content-Type: text/plain\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (closeConnection) r += "Connection: close\r\n";
  r += "\r\n";
  return r + body;
}

HttpTestServer::Reply HttpTestServer::Chunked(int status, const std::vector<std::string>& pieces) {
  static const char kHex[] = "0123456789abcdef";
  Reply reply;
  reply.segments.push_back("HTTP/1.1 " + std::to_string(status) +
                           " OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (const std::string& piece : pieces) {
    std::string size;
    // Hex digits come lowest first and go in at the front: 26 gives "a", then "1a".
    for (size_t n = piece.size(); n > 0; n /= 16) size.insert(size.begin(), kHex[n % 16]);
    if (size.empty()) continue;  // an empty chunk would end the body
    reply.segments.push_back(size + "\r\n" + piece + "\r\n");
  }
  reply.segments.push_back("0\r\n\r\n");
  return reply;
}

void HttpTestServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake-up count is not read back, so wakeFd_ stays readable. This check comes before
    // accept, so a client that arrives together with the stop is not taken on.
    if (rc <= 0 || stopping_ || (fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    // Listed before its worker starts, so the worker's removal at the end finds it. Finished
    // threads stay in workers_ until the destructor joins them.
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpTestServer::Serve(int fd) {
  // Lives across requests: one recv may bring the end of one head and the start of the next, and
  // the surplus is kept for the next round.
  std::string pending;
  bool keep = true;
  while (keep && !stopping_) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        keep = false;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
    }
    if (!keep) break;
    const std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);

    // "GET <path> HTTP/1.1"
    std::string path;
    // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so the path is the two characters from 4. A
    // head with fewer than two blanks leaves the path empty.
    const size_t sp1 = head.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) path = head.substr(sp1 + 1, sp2 - sp1 - 1);

    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(head);
      auto it = routes_.find(path);
      if (it != routes_.end()) {
        // A copy, so that the slow sending runs without the lock and Route may replace the entry
        // meanwhile.
        reply = it->second;
      } else {
        reply.segments = {Response(404, "Not Found", "no route", true)};
      }
    }
    bool sent = true;
    for (size_t i = 0; i < reply.segments.size() && sent; ++i) {
      // A short pause between segments so that they arrive as separate reads.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sent = SendAllBytes(fd, reply.segments[i]);
    }
    if (!sent) break;
    // holdOpen wins over closeAfter. The wait ends when the client closes or the destructor shuts
    // the socket down.
    if (reply.holdOpen) {
      DrainUntilClosed(fd, -1);
      break;
    }
    keep = !reply.closeAfter;
  }
  // Let the client read everything before the connection goes: half-close, then wait a
  // little for its own close so that no reset overtakes the data.
  ::shutdown(fd, SHUT_WR);
  DrainUntilClosed(fd, 2000);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken off the list before the close: the kernel may reuse the number at once, and the
    // destructor would then shut down a stranger's descriptor.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  }
  ::close(fd);
}

}  // namespace testing_support
