// Between cpp-httplib's requests and answers and the routes' own HttpRequest and HttpResponse
// (http_message.h), so that the routes stay functions over plain values a test can call.
#pragma once

#include "tools/refserver/http_message.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace refserver {

// The method, the decoded path, the raw query, the headers (names in lower case) and the body.
HttpRequest FromLibraryRequest(const httplib::Request& request);
// Status, body and Content-Type; afterSend is the caller's to run.
void ToLibraryResponse(const HttpResponse& response, httplib::Response* out);

}  // namespace refserver
