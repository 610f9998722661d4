// A tiny threaded HTTP server on 127.0.0.1 (a port the kernel picks) that answers each path
// with a canned reply, sent as given byte for byte, so tests can serve broken answers too.
// Every request head it received is kept for the test to inspect.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class HttpTestServer {
 public:
  struct Reply {
    // Sent one after another, each as its own write, so the client sees several segments.
    std::vector<std::string> segments;
    // After the reply: close the connection, or keep it for the next request.
    bool closeAfter = true;
    // Instead of closing: hold the connection silent until the server stops (a stalled peer).
    bool holdOpen = false;
  };

  // Throws std::runtime_error when it cannot listen.
  HttpTestServer();
  // Stops accepting, ends every connection and joins every thread.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // Answers GETs of path (as in the request line) with reply. Unknown paths get a 404 with
  // the body "no route".
  void Route(const std::string& path, Reply reply);
  // Request heads received so far (request line and headers, up to the blank line).
  std::vector<std::string> Requests() const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

  // A complete response with Content-Length (closeConnection adds "Connection: close").
  static std::string Response(int status, const std::string& reason, const std::string& body,
                              bool closeConnection = false);
  // A reply whose body is sent with chunked transfer coding, one chunk per piece and each
  // chunk in its own segment.
  static Reply Chunked(int status, const std::vector<std::string>& pieces);

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;  // GUARDED_BY(mu_)
  std::vector<std::string> requests_;    // GUARDED_BY(mu_)
  std::vector<int> openFds_;             // GUARDED_BY(mu_)
  std::vector<std::thread> workers_;     // GUARDED_BY(mu_)
};

}  // namespace testing_support
