/*
 * Finds the boundary in a Content-Type and cuts a form body at it into named parts. ParseMultipart
 * moves one offset from delimiter to delimiter; for each part it reads the header lines, then
 * copies the data. Both levels take their parameters through HeaderParam, which skips quoted text
 * as a unit. The parts reach the caller only once the closing delimiter has been found.
 */
#include "tools/refserver/multipart.h"

#include <cctype>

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

// The value of parameter `name` in "type; a=1; b=\"x y\"" (case-insensitive name); a quoted
// value loses its quotes and backslash escapes.
bool HeaderParam(std::string_view value, std::string_view name, std::string* out) {
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    value.remove_prefix(pos + 1);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key = Lower(Trim(value.substr(0, eq)));
    std::string_view rest = value.substr(eq + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string v;
    size_t consumed = 0;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash is skipped and the next byte taken as it is, so an escaped quote does not
        // end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        v.push_back(rest[i]);
      }
      // Counts the closing quote too. When that quote is missing this is one more than the size of
      // rest, which is why the removal below is clamped.
      consumed = i + 1;
    } else {
      size_t end = rest.find(';');
      v.assign(Trim(rest.substr(0, end)));
      consumed = end == std::string_view::npos ? rest.size() : end;
    }
    // Only the key found in the header is lowered, so callers pass name in lower case.
    if (key == name) {
      *out = v;
      return true;
    }
    rest.remove_prefix(consumed < rest.size() ? consumed : rest.size());
    value = rest;
    // The search resumes after the whole value, so a semicolon inside quotes does not separate: in
    // name="a;b"; filename=x the next parameter is filename.
    pos = value.find(';');
  }
  return false;
}

}  // namespace

bool MultipartBoundary(std::string_view contentType, std::string* boundary) {
  // Without a semicolon find gives npos, and the substring is the whole header value.
  std::string type = Lower(Trim(contentType.substr(0, contentType.find(';'))));
  if (type != "multipart/form-data") return false;
  std::string b;
  if (!HeaderParam(contentType, "boundary", &b) || b.empty() || b.size() > 70) return false;
  *boundary = b;
  return true;
}

bool ParseMultipart(std::string_view body, std::string_view boundary, std::vector<FormPart>* out,
                    std::string* error) {
  const std::string delimiter = "--" + std::string(boundary);
  // The CR LF before a delimiter belongs to the delimiter, not to the data. Data that ends in a CR
  // LF of its own keeps it, as two of them then stand before the dashes.
  const std::string next = "\r\n" + delimiter;
  if (body.substr(0, delimiter.size()) != delimiter) {
    *error = "the body does not start with the boundary";
    return false;
  }
  std::vector<FormPart> parts;
  size_t at = delimiter.size();
  for (;;) {
    std::string_view after = body.substr(at);
    // Whatever follows the closing delimiter is ignored.
    if (after.substr(0, 2) == "--") break;  // the closing delimiter
    // Blanks between a delimiter and its CR LF are refused as well.
    if (after.substr(0, 2) != "\r\n") {
      *error = "a boundary line is not ended by CR LF";
      return false;
    }
    at += 2;
    size_t headEnd = body.find("\r\n\r\n", at);
    size_t partEnd = body.find(next, at);
    if (partEnd == std::string_view::npos) {
      *error = "the closing boundary is missing";
      return false;
    }
    FormPart part;
    std::string_view head;
    if (body.substr(at, 2) == "\r\n") {
      head = std::string_view();  // a part without headers
      // Placed so that adding 4 gives the byte after the single blank line: with at 10, headEnd is
      // 8 and the sum is 12.
      headEnd = at - 2;
    } else if (headEnd == std::string_view::npos || headEnd > partEnd) {
      *error = "a part has no end of its headers";
      return false;
    } else {
      head = body.substr(at, headEnd - at);
    }
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
      size_t colon = line.find(':');
      // A line without a colon is skipped and does not fail the part.
      if (colon == std::string_view::npos) continue;
      std::string name = Lower(Trim(line.substr(0, colon)));
      std::string_view value = Trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        // Any other disposition leaves the name empty, and the part is refused after its headers.
        if (Lower(Trim(value.substr(0, value.find(';')))) != "form-data") continue;
        HeaderParam(value, "name", &part.name);
        // The result, not the text, marks a file, so filename="" still counts as one.
        part.isFile = HeaderParam(value, "filename", &part.filename);
      } else if (name == "content-type") {
        part.contentType.assign(value);
      }
    }
    // A part without headers also ends here, since nothing could set its name.
    if (part.name.empty()) {
      *error = "a part has no form-data name";
      return false;
    }
    size_t dataStart = headEnd + 4;
    part.data.assign(body.substr(dataStart, partEnd - dataStart));
    parts.push_back(std::move(part));
    // Steps just past the delimiter, where the loop expects either "--" or CR LF.
    at = partEnd + next.size();
  }
  *out = std::move(parts);
  return true;
}

}  // namespace refserver
