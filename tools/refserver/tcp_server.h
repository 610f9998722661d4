// A TCP listener (loopback by default) that runs a handler on its own thread for each connection,
// and can be stopped (every connection shut down, every thread joined) and started again on the
// same port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/refserver/console.h"
#include "tools/refserver/net.h"

namespace refserver {

// Time allowed for the rest of a frame or request once its first byte came, and for a send.
constexpr int kIoTimeoutMs = 10000;

class Connection {
 public:
  Connection(Socket socket, std::string peer)
      : socket_(std::move(socket)), peer_(std::move(peer)) {}

  int fd() const { return socket_.fd(); }
  const std::string& peer() const { return peer_; }
  // Sends of several threads never interleave. False on failure or time-out.
  bool Send(std::string_view bytes, int timeoutMs = kIoTimeoutMs);
  // Ends both directions: the handler's reads return, the peer sees the close. The
  // descriptor itself is closed when the last owner lets go.
  void Shutdown() { ShutdownBoth(socket_.fd()); }

 private:
  Socket socket_;
  std::string peer_;
  std::mutex sendMu_;
};

class TcpServer {
 public:
  // Runs on the connection's own thread; the connection is shut down when it returns.
  using Handler = std::function<void(const std::shared_ptr<Connection>&)>;

  TcpServer(std::string name, Console* console, Handler handler, size_t maxConnections = 64);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The address Start binds (127.0.0.1 unless set before the first start).
  void SetAddress(std::string address) { address_ = std::move(address); }
  const std::string& address() const { return address_; }

  // Listens on the address and port. Port 0 takes a free port on the first start and the port
  // taken then on later starts. False with *error when running already or the port is busy.
  bool Start(uint16_t port, std::string* error);
  // Starts again on the port of the last start.
  bool Restart(std::string* error) { return Start(port_.load(), error); }
  // Closes the listener, shuts every connection down and joins every thread. Idempotent.
  void Stop();

  bool running() const { return running_.load(); }
  uint16_t port() const { return port_.load(); }
  const std::string& name() const { return name_; }

 private:
  struct Entry {
    std::shared_ptr<Connection> conn;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void AcceptLoop();
  void RunHandler(const std::shared_ptr<Connection>& conn, std::atomic<bool>* done);
  // Joins the threads whose handlers returned. REQUIRES: mu_ held.
  void ReapFinished();

  const std::string name_;
  Console* const console_;
  const Handler handler_;
  const size_t maxConnections_;
  std::string address_ = "127.0.0.1";

  std::mutex lifecycleMu_;  // serialises Start and Stop
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
  Socket listener_;  // GUARDED_BY(lifecycleMu_)
  Socket wake_;      // eventfd that ends the accept wait; GUARDED_BY(lifecycleMu_)
  std::thread acceptThread_;

  std::mutex mu_;
  std::list<Entry> entries_;  // GUARDED_BY(mu_)
};

}  // namespace refserver
