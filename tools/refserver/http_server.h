// One HTTP request per loopback connection: read it (bounded in size and time), route it,
// answer, close.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/refserver/http_message.h"
#include "tools/refserver/tcp_server.h"

namespace refserver {

using HttpRoute = std::function<HttpResponse(const HttpRequest& request, const std::string& peer)>;

// A TcpServer handler that serves requests with route. A request that does not parse, grows
// beyond the limits (a body of maxBodyBytes at most) or does not arrive within its time
// (kIoTimeoutMs, plus one second per MiB of announced body) gets an error status and a console
// line. "Expect: 100-continue" gets its interim answer.
TcpServer::Handler HttpHandler(std::string name, Console* console, HttpRoute route,
                               size_t maxBodyBytes = kMaxHttpBodyBytes);

}  // namespace refserver
