/*
 * Runs one accept thread per server and one thread per connection. Start opens the listener and an
 * eventfd and launches AcceptLoop, which polls both and hands each admitted socket to RunHandler
 * on a new thread. Stop wakes the loop through the eventfd, joins it, then shuts down the
 * connections and joins their threads. One mutex orders Start and Stop, the other guards the list
 * of connections.
 */
#include "tools/refserver/tcp_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace refserver {

bool Connection::Send(std::string_view bytes, int timeoutMs) {
  std::lock_guard<std::mutex> lock(sendMu_);
  return SendAll(socket_.fd(), bytes, timeoutMs);
}

TcpServer::TcpServer(std::string name, Console* console, Handler handler, size_t maxConnections)
    : name_(std::move(name)),
      console_(console),
      handler_(std::move(handler)),
      maxConnections_(maxConnections) {}

TcpServer::~TcpServer() { Stop(); }

bool TcpServer::Start(uint16_t port, std::string* error) {
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  if (running_.load()) {
    *error = name_ + " is running already";
    return false;
  }
  Socket listener;
  uint16_t bound = 0;
  if (!ListenOn(address_, port, &listener, &bound, error)) return false;
  Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    *error = "eventfd failed";
    return false;
  }
  // The members change only once both descriptors exist, so a failed Start leaves them alone. They
  // are set before the thread starts because the loop reads them without a lock.
  listener_ = std::move(listener);
  wake_ = std::move(wake);
  port_ = bound;
  running_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TcpServer::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  if (!running_.exchange(false)) return;
  uint64_t one = 1;
  if (::write(wake_.fd(), &one, sizeof(one)) < 0) {
    // The eventfd cannot be full; the loop also checks running_ on every wake-up.
  }
  // The accept thread has to end before its descriptors are closed and before the list is emptied;
  // otherwise it could poll a closed descriptor or add a connection that nobody joins.
  if (acceptThread_.joinable()) acceptThread_.join();
  listener_.Reset();
  wake_.Reset();
  std::list<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Entry& e : entries_) e.conn->Shutdown();
    entries.swap(entries_);
  }
  // The joins run without mu_. The shutdown above makes blocked socket reads return, which lets
  // the handlers finish.
  for (Entry& e : entries) {
    if (e.thread.joinable()) e.thread.join();
  }
}

void TcpServer::AcceptLoop() {
  while (running_.load()) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      console_->Line("[" + name_ + "] accept wait failed; listener ends");
      return;
    }
    if (fds[1].revents != 0 || !running_.load()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Socket s(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!s.valid()) continue;  // the peer gave up before we took it
    std::string peer = PeerText(s.fd());
    std::lock_guard<std::mutex> lock(mu_);
    // Ended connections are cleared first so that they do not count against the limit.
    ReapFinished();
    if (entries_.size() >= maxConnections_) {
      console_->Line("[" + name_ + "] " + peer + ": refused, " + std::to_string(maxConnections_) +
                     " connections open already");
      continue;  // closing s ends it
    }
    auto conn = std::make_shared<Connection>(std::move(s), peer);
    auto done = std::make_shared<std::atomic<bool>>(false);
    Entry& e = entries_.emplace_back();
    e.conn = conn;
    e.done = done;
    // The thread holds its own references to conn and done, so it never touches the list entry.
    e.thread = std::thread([this, conn, done] { RunHandler(conn, done.get()); });
  }
}

void TcpServer::RunHandler(const std::shared_ptr<Connection>& conn, std::atomic<bool>* done) {
  // An exception that left the thread function would end the whole process, so here it costs only
  // this connection.
  try {
    handler_(conn);
  } catch (const std::exception& ex) {
    console_->Line("[" + name_ + "] " + conn->peer() +
                   ": closed after an internal error: " + ex.what());
  } catch (...) {
    console_->Line("[" + name_ + "] " + conn->peer() + ": closed after an internal error");
  }
  // This runs after a normal return and after an exception alike. The done flag comes last, so the
  // join in ReapFinished has only the thread's exit to wait for.
  conn->Shutdown();
  *done = true;
}

void TcpServer::ReapFinished() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace refserver
