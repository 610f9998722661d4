/*
 * Copies a parsed cpp-httplib request into a plain HttpRequest, and a route's HttpResponse back
 * into the library's answer.
 */
#include "tools/refserver/httplib_bridge.h"

#include <httplib.h>

#include <cctype>

namespace refserver {

HttpRequest FromLibraryRequest(const httplib::Request& request) {
  HttpRequest r;
  r.method = request.method;
  r.path = request.path;
  // The query is cut from the raw target: "/a?b=1" gives "b=1", and a target without '?' leaves it
  // empty.
  size_t q = request.target.find('?');
  if (q != std::string::npos) r.query = request.target.substr(q + 1);
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    // std::tolower is undefined for negative char values, hence the cast to unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(std::move(lower), value);
  }
  r.body = request.body;
  return r;
}

void ToLibraryResponse(const HttpResponse& response, httplib::Response* out) {
  out->status = response.status;
  out->set_content(response.body, response.contentType.c_str());
}

}  // namespace refserver
