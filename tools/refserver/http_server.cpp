#include "tools/refserver/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tools/refserver/auth_wire.h"
#include "tools/refserver/httplib_bridge.h"

namespace refserver {
namespace {

// Small writes (the head, a short body) are collected and go out as one.
constexpr size_t kCoalesceBytes = 65536;
constexpr size_t kReadBufferBytes = 65536;
// What a request that is not all there in time gets, when the library wrote nothing.
constexpr char kTimedOutAnswer[] =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 18\r\n"
    "Content-Type: text/plain\r\n\r\nrequest timed out\n";

// Why the stream stopped handing bytes to the library.
enum class StreamEnd { kNone, kTimedOut, kHeadTooLarge, kBodyTooLarge, kClosed, kError };

// One connection as the library's stream: reads bounded in time (the whole request within its
// deadline) and in size (the head, then the body the route allows), writes collected and sent
// before the next read and at the end. Used by the connection's own thread only.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection* conn, size_t maxBodyBytes)
      : conn_(conn),
        maxBodyBytes_(maxBodyBytes),
        start_(std::chrono::steady_clock::now()),
        buffer_(kReadBufferBytes) {}

  // The head was read: a body of `announced` bytes may follow, with one more second per MiB.
  void HeadDone(uint64_t announced) {
    headDone_ = true;
    limit_ = handedOut_ + maxBodyBytes_;
    allowedMs_ += static_cast<int64_t>(announced >> 20) * 1000;
  }
  // Sends what was written and has not gone out. False when a send failed.
  bool Flush() {
    if (sendFailed_) return false;
    if (!pending_.empty() && !conn_->Send(pending_)) sendFailed_ = true;
    pending_.clear();
    return !sendFailed_;
  }

  StreamEnd end() const { return end_; }
  IoResult failedRead() const { return failedRead_; }
  bool headDone() const { return headDone_; }
  // The bytes handed out before the head was done: the head as it came (with the blank line).
  const std::string& head() const { return head_; }
  bool sawBytes() const { return received_ > 0; }
  int64_t allowedMs() const { return allowedMs_; }

  bool is_readable() const override {
    return next_ < filled_ || WaitReadable(conn_->fd(), RemainingMs()) == IoResult::kOk;
  }
  bool is_writable() const override { return !sendFailed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (!Flush()) return -1;  // an interim "100 Continue" must be out before the body comes
    if (next_ == filled_ && !Fill()) return end_ == StreamEnd::kClosed ? 0 : -1;
    size_t n = std::min(size, filled_ - next_);
    size_t limit = headDone_ ? limit_ : kMaxHttpHeadBytes;
    if (handedOut_ + n > limit) {
      end_ = headDone_ ? StreamEnd::kBodyTooLarge : StreamEnd::kHeadTooLarge;
      return -1;
    }
    std::copy(buffer_.data() + next_, buffer_.data() + next_ + n, ptr);
    if (!headDone_) head_.append(buffer_.data() + next_, n);
    next_ += n;
    handedOut_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (sendFailed_) return -1;
    if (pending_.size() + size <= kCoalesceBytes) {
      pending_.append(ptr, size);
    } else if (!Flush() || !conn_->Send(std::string_view(ptr, size))) {
      sendFailed_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(false, ip, port);
  }
  socket_t socket() const override { return conn_->fd(); }

 private:
  int RemainingMs() const {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start_)
                     .count();
    return spent >= allowedMs_ ? 0 : static_cast<int>(allowedMs_ - spent);
  }

  // Reads what the socket has into the empty buffer; false with end_ set when nothing came.
  bool Fill() {
    if (end_ != StreamEnd::kNone) return false;
    size_t got = 0;
    IoResult r = ReadSome(conn_->fd(), buffer_.data(), buffer_.size(), RemainingMs(), &got);
    if (r != IoResult::kOk) {
      end_ = r == IoResult::kTimeout  ? StreamEnd::kTimedOut
             : r == IoResult::kClosed ? StreamEnd::kClosed
                                      : StreamEnd::kError;
      failedRead_ = r;
      return false;
    }
    next_ = 0;
    filled_ = got;
    received_ += got;
    return true;
  }

  void Address(bool peer, std::string& ip, int& port) const {
    uint16_t p = 0;
    if (SocketAddress(conn_->fd(), peer, &ip, &p)) {
      port = p;
    } else {
      ip.clear();
      port = -1;
    }
  }

  Connection* const conn_;
  const size_t maxBodyBytes_;
  const std::chrono::steady_clock::time_point start_;
  int64_t allowedMs_ = kIoTimeoutMs;
  bool headDone_ = false;
  uint64_t limit_ = 0;       // bytes the library may have in all once the head is done
  uint64_t handedOut_ = 0;   // bytes given to the library
  uint64_t received_ = 0;    // bytes read from the socket
  std::vector<char> buffer_;
  size_t next_ = 0;    // first byte of buffer_ not handed out
  size_t filled_ = 0;  // end of the bytes in buffer_
  std::string head_;
  std::string pending_;
  bool sendFailed_ = false;
  StreamEnd end_ = StreamEnd::kNone;
  IoResult failedRead_ = IoResult::kOk;
};

// What the server knows of one request beyond the library's record of it. The library calls
// its handlers on the thread that serves the connection, which reaches this through tExchange.
struct Exchange {
  ConnectionStream* stream = nullptr;
  // The body's type, kept away from the library, which would take a multipart/form-data body
  // apart (and read a form-urlencoded one as parameters) instead of handing its bytes over.
  bool hasContentType = false;
  std::string contentType;
  uint64_t announced = 0;
  bool badLength = false;
  int headStatus = 0;  // not 0: the head is refused with it, for headError
  std::string headError;
  bool answered = false;  // a route or a refusal of ours set the answer
  std::string line;       // the console line's text after the peer: why it was not routed
  int status = 0;         // the status that went out; 0: none
  std::string peer;
  std::function<void()> afterSend;
};
thread_local Exchange* tExchange = nullptr;

// The answer says why (or `body`, when given) as text; the console line says why too.
void Refuse(httplib::Response& res, Exchange* ex, int status, const std::string& why,
            const std::string& body = std::string()) {
  res.status = status;
  res.set_content((body.empty() ? why : body) + "\n", "text/plain");
  ex->answered = true;
  ex->line = why + "; closed";
}

// The library's own answer to a request it could not read, or ours to one we stopped.
std::string Reason(StreamEnd end, int* status) {
  if (end == StreamEnd::kHeadTooLarge) {
    *status = 431;
    return "request head too large";
  }
  if (end == StreamEnd::kBodyTooLarge) {
    *status = 413;
    return "request body too large";
  }
  switch (*status) {
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    case 416:
      return "malformed range";
    case 400:
      return "malformed request";
    default:
      return "answered " + std::to_string(*status);
  }
}

// Why the stream stopped, as the console line and the answer say it: the library's own
// answer to a request it could not read, or ours to one we stopped. False when no answer can
// go (the peer went away).
bool Refusal(const ConnectionStream& stream, int* status, std::string* line, std::string* body) {
  switch (stream.end()) {
    case StreamEnd::kTimedOut:
      *status = 408;
      *line = "request incomplete after " + std::to_string(stream.allowedMs()) + " ms";
      *body = "request timed out";
      return true;
    case StreamEnd::kClosed:
    case StreamEnd::kError:
      *line = std::string("request cut short (") + IoResultText(stream.failedRead()) + ")";
      return false;
    default:
      *line = Reason(stream.end(), status);
      if (*status == 400 && !stream.headDone()) {
        // The library refused the head before we saw it: say what is wrong with it.
        std::string_view head = stream.head();
        head = head.substr(0, std::min(head.find("\r\n\r\n"), head.rfind("\r\n")));
        int ignored = 0;
        CheckRequestHead(head, &ignored, line);
      }
      return true;
  }
}

// Fixed request bytes in, answer bytes dropped.
class FixedRequestStream final : public httplib::Stream {
 public:
  explicit FixedRequestStream(std::string_view request) : request_(request) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, request_.size());
    std::copy(request_.data(), request_.data() + n, ptr);
    request_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    get_remote_ip_and_port(ip, port);
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view request_;
};

// The library's request handling, run over one of the TcpServer's connections at a time.
class RouteServer final : public httplib::Server {
 public:
  RouteServer(std::string name, Console* console, HttpRoute route, size_t maxBodyBytes)
      : name_(std::move(name)),
        console_(console),
        route_(std::move(route)),
        maxBodyBytes_(maxBodyBytes) {
    set_payload_max_length(maxBodyBytes);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Exchange* ex = tExchange;
      HttpRequest request = FromLibraryRequest(req);
      if (ex->hasContentType) request.headers.emplace_back("content-type", ex->contentType);
      ex->answered = true;
      HttpResponse response = route_(request, ex->peer);
      ToLibraryResponse(response, &res);
      ex->afterSend = std::move(response.afterSend);
    };
    Get(".*", handler);
    Post(".*", handler);
    Put(".*", handler);
    Patch(".*", handler);
    Delete(".*", handler);
    Options(".*", handler);
    // Refusals from the head alone, before the body is read (or asked for).
    set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      return RefuseFromHead(tExchange, res) ? HandlerResponse::Handled : HandlerResponse::Unhandled;
    });
    set_expect_100_continue_handler([this](const httplib::Request&, httplib::Response& res) {
      if (!RefuseFromHead(tExchange, res)) return 100;
      // The library writes this answer without counting its body.
      res.set_header("Content-Length", std::to_string(res.body.size()));
      return res.status;
    });
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      Exchange* ex = tExchange;
      if (ex->answered) return HandlerResponse::Unhandled;
      int status = res.status;
      std::string line, body;
      if (!Refusal(*ex->stream, &status, &line, &body)) {
        ex->answered = true;
        ex->line = line;
        return HandlerResponse::Unhandled;
      }
      Refuse(res, ex, status, line, body);
      return HandlerResponse::Handled;
    }));
    set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
          std::string what = "unknown";
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          Refuse(res, tExchange, 500, "internal error: " + what);
          res.set_content("internal error\n", "text/plain");  // what it was stays here
        });
    set_logger([](const httplib::Request&, const httplib::Response& res) {
      tExchange->status = res.status;
    });
    BuildLibraryStatics();
  }

  // The library builds some statics on the first request that needs them: its set of methods
  // and its Range patterns. One request refused before routing builds them here, on the thread
  // that makes the server and before any connection's thread. (The library is not built for
  // the thread checker, which misses the guard of a static another thread built first and
  // reports the first reads of it as a race.)
  void BuildLibraryStatics() {
    static std::once_flag once;
    std::call_once(once, [this] {
      FixedRequestStream stream("GET / HTTP/1.1\r\nRange: bytes=0-0, 1-1\r\n\r\n");
      Exchange exchange;
      exchange.headStatus = 400;  // no route runs
      tExchange = &exchange;
      bool closed = false;
      process_request(stream, /*close_connection=*/true, closed, nullptr);
      tExchange = nullptr;
    });
  }

  void Serve(const std::shared_ptr<Connection>& conn) {
    ConnectionStream stream(conn.get(), maxBodyBytes_);
    Exchange exchange;
    exchange.stream = &stream;
    exchange.peer = conn->peer();
    struct Scope {
      explicit Scope(Exchange* ex) { tExchange = ex; }
      ~Scope() { tExchange = nullptr; }
    } scope(&exchange);
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed,
                    [&exchange](httplib::Request& req) { ReadHead(req, &exchange); });
    stream.Flush();
    if (exchange.afterSend) exchange.afterSend();
    if (exchange.line.empty() && exchange.status == 0 && stream.sawBytes()) {
      // The library gave up without an answer: on a request line that did not end in time
      // (the client still waits: it gets the answer a late head gets), or cut short.
      int status = 0;
      std::string body;
      if (Refusal(stream, &status, &exchange.line, &body)) exchange.line += "; closed";
      if (stream.end() == StreamEnd::kTimedOut) conn->Send(kTimedOutAnswer);
    }
    if (!exchange.line.empty()) {
      console_->Line("[" + name_ + "] " + exchange.peer + ": " + exchange.line);
    }
  }

 private:
  // Called by the library once the head is read, before it looks at the body.
  static void ReadHead(httplib::Request& req, Exchange* ex) {
    // Every answer is the whole body, as the agent's client expects; the library would cut a
    // routed answer to the ranges asked for and still call it 200.
    req.ranges.clear();
    // The library reads more than it should take (a relative target, a header line without a
    // colon, a malformed escape, chunks): refused as they always were.
    const std::string& head = ex->stream->head();
    const size_t blank = head.find("\r\n\r\n");
    if (blank == std::string::npos) {
      ex->headStatus = 400;
      ex->headError = "malformed request";
    } else {
      CheckRequestHead(std::string_view(head).substr(0, blank), &ex->headStatus, &ex->headError);
    }
    ex->hasContentType = req.has_header("Content-Type");
    ex->contentType = req.get_header_value("Content-Type");
    req.headers.erase("Content-Type");
    const std::string length = req.get_header_value("Content-Length");
    const std::string encoding = req.get_header_value("Transfer-Encoding");
    if (!length.empty() && !ParseDecimal(length, &ex->announced)) ex->badLength = true;
    // Without a length a request has no body; the library would read one until the peer
    // closes.
    if (length.empty() && encoding.empty() &&
        (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
      req.set_header("Content-Length", "0");
    }
    ex->stream->HeadDone(ex->announced);
  }

  bool RefuseFromHead(Exchange* ex, httplib::Response& res) const {
    if (ex->headStatus != 0) {
      Refuse(res, ex, ex->headStatus, ex->headError);
    } else if (ex->badLength) {
      Refuse(res, ex, 400, "malformed content-length");
    } else if (ex->announced > maxBodyBytes_) {
      Refuse(res, ex, 413, "request body too large");
    }
    return ex->answered;
  }

  const std::string name_;
  Console* const console_;
  const HttpRoute route_;
  const size_t maxBodyBytes_;
};

}  // namespace

TcpServer::Handler HttpHandler(std::string name, Console* console, HttpRoute route,
                               size_t maxBodyBytes) {
  auto server =
      std::make_shared<RouteServer>(std::move(name), console, std::move(route), maxBodyBytes);
  return [server](const std::shared_ptr<Connection>& conn) { server->Serve(conn); };
}

}  // namespace refserver
