#include "tools/refserver/http_server.h"

#include <chrono>
#include <vector>

namespace refserver {
namespace {

void Answer(Connection& conn, const HttpResponse& response) {
  conn.Send(SerializeResponse(response));
  if (response.afterSend) response.afterSend();
}

HttpResponse ErrorResponse(int status, const std::string& what) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/plain";
  r.body = what + "\n";
  return r;
}

}  // namespace

TcpServer::Handler HttpHandler(std::string name, Console* console, HttpRoute route,
                               size_t maxBodyBytes) {
  return [name, console, route, maxBodyBytes](const std::shared_ptr<Connection>& conn) {
    auto start = std::chrono::steady_clock::now();
    int64_t allowedMs = kIoTimeoutMs;
    bool sawHead = false;
    std::string bytes;
    std::vector<char> chunk(65536);
    for (;;) {
      HttpRequest request;
      int status = 0;
      std::string error;
      HttpParse state = ParseHttpRequest(bytes, &request, &status, &error, maxBodyBytes);
      if (state == HttpParse::kComplete) {
        Answer(*conn, route(request, conn->peer()));
        return;
      }
      if (state == HttpParse::kInvalid) {
        console->Line("[" + name + "] " + conn->peer() + ": " + error + "; closed");
        Answer(*conn, ErrorResponse(status, error));
        return;
      }
      uint64_t length = 0;
      bool expectsContinue = false;
      if (!sawHead && RequestHeadInfo(bytes, &length, &expectsContinue)) {
        sawHead = true;
        // A large body may take longer than a small request: one more second per MiB.
        allowedMs += static_cast<int64_t>(length >> 20) * 1000;
        if (expectsContinue) conn->Send("HTTP/1.1 100 Continue\r\n\r\n");
      }
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
      size_t got = 0;
      IoResult r = ReadSome(conn->fd(), chunk.data(), chunk.size(),
                            spent >= allowedMs ? 0 : static_cast<int>(allowedMs - spent), &got);
      if (r == IoResult::kTimeout) {
        console->Line("[" + name + "] " + conn->peer() + ": request incomplete after " +
                      std::to_string(allowedMs) + " ms; closed");
        Answer(*conn, ErrorResponse(408, "request timed out"));
        return;
      }
      if (r != IoResult::kOk) {
        if (!bytes.empty()) {
          console->Line("[" + name + "] " + conn->peer() + ": request cut short (" +
                        IoResultText(r) + ")");
        }
        return;
      }
      bytes.append(chunk.data(), got);
    }
  };
}

}  // namespace refserver
