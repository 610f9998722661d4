// multipart/form-data bodies (what curl -F posts): a pure parser over bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace refserver {

struct FormPart {
  std::string name;         // the Content-Disposition name
  std::string filename;     // the file name of a file field, else empty
  bool isFile = false;      // a filename parameter was given (it may be empty)
  std::string contentType;  // the part's Content-Type, if any
  std::string data;         // exact bytes
};

// The boundary parameter of a "multipart/form-data; boundary=..." Content-Type (quotes
// removed); false when the type is another one or the boundary is missing or longer than 70.
bool MultipartBoundary(std::string_view contentType, std::string* boundary);

// Splits body into its parts. False with *error when the body does not start with the first
// delimiter, a part has no header end or no form-data name, or the closing delimiter is
// missing.
bool ParseMultipart(std::string_view body, std::string_view boundary, std::vector<FormPart>* out,
                    std::string* error);

}  // namespace refserver
