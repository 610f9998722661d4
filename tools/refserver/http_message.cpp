#include "tools/refserver/http_message.h"

#include <cctype>

#include "tools/refserver/auth_wire.h"

namespace refserver {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' &&
        c != '!' && c != '#' && c != '$' && c != '%' && c != '&' && c != '\'' && c != '*' &&
        c != '+' && c != '^' && c != '`' && c != '|' && c != '~') {
      return false;
    }
  }
  return true;
}

// Parses header lines (each ending in CRLF) into lower-case names and trimmed values.
bool ParseHeaders(std::string_view lines,
                  std::vector<std::pair<std::string, std::string>>* headers) {
  while (!lines.empty()) {
    size_t end = lines.find("\r\n");
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
    headers->emplace_back(Lower(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return true;
}

std::string HeaderOf(const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view name) {
  for (const auto& h : headers) {
    if (h.first == name) return h.second;
  }
  return std::string();
}

HttpParse Invalid(int code, const char* what, int* status, std::string* error) {
  *status = code;
  *error = what;
  return HttpParse::kInvalid;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const { return HeaderOf(headers, name); }

bool PercentDecode(std::string_view text, std::string* out, bool plusIsSpace) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsSpace) {
      s.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
      s.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      s.push_back(c);
    }
  }
  *out = std::move(s);
  return true;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!PercentDecode(pair.substr(0, eq), &name, true)) continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), &value, true)) continue;
    params[name] = value;
  }
  return params;
}

bool RequestHeadInfo(std::string_view bytes, uint64_t* contentLength, bool* expectsContinue) {
  size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  size_t lineEnd = bytes.find("\r\n");
  std::vector<std::pair<std::string, std::string>> headers;
  if (lineEnd < headEnd &&
      !ParseHeaders(bytes.substr(lineEnd + 2, headEnd - lineEnd - 2), &headers)) {
    return false;
  }
  if (!ParseDecimal(HeaderOf(headers, "content-length"), contentLength)) *contentLength = 0;
  *expectsContinue = Lower(HeaderOf(headers, "expect")) == "100-continue";
  return true;
}

HttpParse ParseHttpRequest(std::string_view bytes, HttpRequest* out, int* status,
                           std::string* error, size_t maxBodyBytes) {
  size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (bytes.size() > kMaxHttpHeadBytes) {
      return Invalid(431, "request head too large", status, error);
    }
    return HttpParse::kIncomplete;
  }
  if (headEnd > kMaxHttpHeadBytes) return Invalid(431, "request head too large", status, error);
  std::string_view head = bytes.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Invalid(400, "malformed request line", status, error);
  }
  HttpRequest r;
  r.method.assign(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(r.method) || version.substr(0, 7) != "HTTP/1." || target.empty() ||
      target[0] != '/') {
    return Invalid(400, "malformed request line", status, error);
  }
  size_t q = target.find('?');
  if (!PercentDecode(target.substr(0, q), &r.path, false)) {
    return Invalid(400, "malformed path", status, error);
  }
  if (q != std::string_view::npos) r.query.assign(target.substr(q + 1));
  if (lineEnd != std::string_view::npos && !ParseHeaders(head.substr(lineEnd + 2), &r.headers)) {
    return Invalid(400, "malformed header", status, error);
  }
  if (!r.Header("transfer-encoding").empty()) {
    return Invalid(501, "transfer encodings are not supported", status, error);
  }
  uint64_t length = 0;
  std::string lengthText = r.Header("content-length");
  if (!lengthText.empty() && !ParseDecimal(lengthText, &length)) {
    return Invalid(400, "malformed content-length", status, error);
  }
  if (length > maxBodyBytes) return Invalid(413, "request body too large", status, error);
  size_t bodyStart = headEnd + 4;
  if (bytes.size() - bodyStart < length) return HttpParse::kIncomplete;
  r.body.assign(bytes.substr(bodyStart, length));
  *out = std::move(r);
  return HttpParse::kComplete;
}

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string SerializeResponse(const HttpResponse& response) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + StatusText(response.status) + "\r\n";
  out += "Content-Type: " + response.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += response.body;
  return out;
}

std::string SerializeRequest(std::string_view method, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  out += "Host: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

HttpParse ParseHttpResponse(std::string_view bytes, bool atEnd, HttpResponse* out,
                            std::string* error) {
  size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (atEnd || bytes.size() > kMaxHttpHeadBytes) {
      *error = "incomplete response head";
      return HttpParse::kInvalid;
    }
    return HttpParse::kIncomplete;
  }
  std::string_view head = bytes.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  uint64_t status = 0;
  if (line.substr(0, 7) != "HTTP/1." || line.size() < 12 || line[8] != ' ' ||
      !ParseDecimal(line.substr(9, 3), &status)) {
    *error = "malformed status line";
    return HttpParse::kInvalid;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (lineEnd != std::string_view::npos && !ParseHeaders(head.substr(lineEnd + 2), &headers)) {
    *error = "malformed response header";
    return HttpParse::kInvalid;
  }
  std::string_view body = bytes.substr(headEnd + 4);
  std::string lengthText = HeaderOf(headers, "content-length");
  uint64_t length = 0;
  if (!lengthText.empty()) {
    if (!ParseDecimal(lengthText, &length)) {
      *error = "malformed content-length";
      return HttpParse::kInvalid;
    }
    if (body.size() < length) {
      if (atEnd) {
        *error = "response body cut short";
        return HttpParse::kInvalid;
      }
      return HttpParse::kIncomplete;
    }
    body = body.substr(0, length);
  } else if (!atEnd) {
    return HttpParse::kIncomplete;
  }
  out->status = static_cast<int>(status);
  out->contentType = HeaderOf(headers, "content-type");
  out->body.assign(body);
  return HttpParse::kComplete;
}

}  // namespace refserver
