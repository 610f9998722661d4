#include "tools/refserver/http_server.h"

#include <chrono>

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

TcpServer::Handler HttpHandler(std::string name, Console* console, HttpRoute route) {
  return [name, console, route](const std::shared_ptr<Connection>& conn) {
    auto start = std::chrono::steady_clock::now();
    std::string bytes;
    char chunk[4096];
    for (;;) {
      HttpRequest request;
      int status = 0;
      std::string error;
      HttpParse state = ParseHttpRequest(bytes, &request, &status, &error);
      if (state == HttpParse::kComplete) {
        Answer(*conn, route(request, conn->peer()));
        return;
      }
      if (state == HttpParse::kInvalid) {
        console->Line("[" + name + "] " + conn->peer() + ": " + error + "; closed");
        Answer(*conn, ErrorResponse(status, error));
        return;
      }
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
      size_t got = 0;
      IoResult r =
          ReadSome(conn->fd(), chunk, sizeof(chunk),
                   spent >= kIoTimeoutMs ? 0 : static_cast<int>(kIoTimeoutMs - spent), &got);
      if (r == IoResult::kTimeout) {
        console->Line("[" + name + "] " + conn->peer() + ": request incomplete after " +
                      std::to_string(kIoTimeoutMs) + " ms; closed");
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
      bytes.append(chunk, got);
    }
  };
}

}  // namespace refserver
