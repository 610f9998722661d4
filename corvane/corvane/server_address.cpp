/*
 * Checks a server address with plain character tests and strips its port.
 */
#include "corvane/corvane/server_address.h"

namespace host {

bool ParseServerAddress(const std::wstring& text, std::wstring* address) {
  if (text.empty() || text.find(L' ') != std::wstring::npos ||
      text.find(L'.') == std::wstring::npos)
    return false;
  // "a.b:80" gives "a.b"; ":a.b" stays whole.
  const size_t colon = text.find(L':');
  *address = (colon != std::wstring::npos && colon > 0) ? text.substr(0, colon) : text;
  return true;
}

}  // namespace host
