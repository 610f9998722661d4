// The agent-facing HTTP servers (metadata, HTTP policy, log upload, update files): cpp-httplib
// reads, routes and answers one request on each connection of a TcpServer, which bounds how
// many connections are open and shuts every one down when it stops. The request is bounded
// here: its head to kMaxHttpHeadBytes, its body to what the route allows, and the whole of it
// to kIoTimeoutMs from the connection's start, plus one second per MiB of announced body.
#pragma once

#include <functional>
#include <string>

#include "tools/refserver/http_message.h"
#include "tools/refserver/tcp_server.h"

namespace refserver {

using HttpRoute = std::function<HttpResponse(const HttpRequest& request, const std::string& peer)>;

// A TcpServer handler that answers each request with route, which gets the body as it came
// (a multipart/form-data body is not taken apart on the way). A request that does not parse,
// grows beyond the limits (a body of maxBodyBytes at most) or is not all there in time gets
// an error status with a text body, or a close when no answer can go, and a console line.
// "Expect: 100-continue" gets its interim answer unless the request is refused from its head.
TcpServer::Handler HttpHandler(std::string name, Console* console, HttpRoute route,
                               size_t maxBodyBytes = kMaxHttpBodyBytes);

}  // namespace refserver
