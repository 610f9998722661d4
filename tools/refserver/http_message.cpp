/*
 * Checks, builds and takes apart HTTP text held in memory. Request heads and responses go through
 * the same header parser, which lowers names, so lookups must use lower-case names.
 * Percent-decoding is likewise shared by the path check and the query parser. No function
 * remembers earlier input: a caller reading a response piecemeal passes all bytes so far each
 * time.
 */
#include "tools/refserver/http_message.h"

#include <cctype>

#include "tools/refserver/auth_wire.h"

namespace refserver {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which bytes above 127
  // become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Space and colon are not in the set, so a header written "Name : x" is refused for the space
// before its colon.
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
    // Callers cut the head before its blank line, so the last line has no CRLF; end is then npos,
    // and substr takes the whole rest.
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
    // Repeated names stay as separate entries in arrival order, and HeaderOf returns the first.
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

// A query's name or value ('+' is a space); false on a malformed escape.
bool QueryDecode(std::string_view text, std::string* out) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      s.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: for "%2", i + 2 is 2 and the size is 2, so it is
      // refused. The digit checks also keep stoi below from throwing; "%41" gives 65, 'A'.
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

}  // namespace

std::string HttpRequest::Header(std::string_view name) const { return HeaderOf(headers, name); }

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives a the value "b=c"; a bare "a" is stored with an
    // empty value.
    size_t eq = pair.find('=');
    std::string name, value;
    if (!QueryDecode(pair.substr(0, eq), &name)) continue;
    if (eq != std::string_view::npos && !QueryDecode(pair.substr(eq + 1), &value)) continue;
    params[name] = value;
  }
  return params;
}

bool CheckRequestHead(std::string_view head, int* status, std::string* error) {
  // status and error are written only on refusal, so a caller that starts status at 0 can read 0
  // as accepted.
  const auto refuse = [&](int code, const char* what) {
    *status = code;
    *error = what;
    return false;
  };
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  // A missing first space is passed on as npos, because sp1 + 1 would wrap to 0 and search from
  // the start.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse(400, "malformed request line");
  }
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4, and
  // the version starts at 7.
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!IsToken(line.substr(0, sp1)) || line.substr(sp2 + 1, 7) != "HTTP/1." || target.empty() ||
      target[0] != '/') {
    return refuse(400, "malformed request line");
  }
  std::string path;
  // The decoded path is dropped; decoding only proves the escapes well formed. The query is left
  // out, so a bad escape there does not refuse the request.
  if (!QueryDecode(target.substr(0, target.find('?')), &path)) {
    return refuse(400, "malformed path");
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (lineEnd != std::string_view::npos && !ParseHeaders(head.substr(lineEnd + 2), &headers)) {
    return refuse(400, "malformed header");
  }
  if (!HeaderOf(headers, "transfer-encoding").empty()) {
    return refuse(501, "transfer encodings are not supported");
  }
  return true;
}

std::string SerializeRequest(std::string_view method, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  out += "Host: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
  // Written even for an empty body, as 0. Caller headers go out before it exactly as given,
  // without checks.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

HttpParse ParseHttpResponse(std::string_view bytes, bool atEnd, HttpResponse* out,
                            std::string* error) {
  size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    // More input may still complete the head, unless the peer closed or the size limit is already
    // passed.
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
  // "HTTP/1.1 200" is the shortest line taken: 12 characters, a space at index 8 and the status at
  // 9 to 11. The size test must come before line[8] is read.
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
    // With length 10 and 7 bytes here, the answer is kIncomplete while the peer may send more, and
    // kInvalid once it closed. Bytes beyond the length are cut off below.
    if (body.size() < length) {
      if (atEnd) {
        *error = "response body cut short";
        return HttpParse::kInvalid;
      }
      return HttpParse::kIncomplete;
    }
    body = body.substr(0, length);
  } else if (!atEnd) {
    // Without a length only the close marks the end, so nothing is complete before it.
    return HttpParse::kIncomplete;
  }
  // out is filled only at this point, so incomplete or invalid input leaves it untouched.
  out->status = static_cast<int>(status);
  out->contentType = HeaderOf(headers, "content-type");
  out->body.assign(body);
  return HttpParse::kComplete;
}

}  // namespace refserver
