// The management server address as the metadata service answers it.
#pragma once

#include <string>

namespace host {

// Rejects an empty text, one with a space, or one without a dot; cuts "address:port" before the
// first colon when the colon is not the first character. True with *address set on success.
bool ParseServerAddress(const std::wstring& text, std::wstring* address);

}  // namespace host
