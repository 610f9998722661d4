// Unsigned decimal numbers read from files and peers: digits only, all of the text, no wrap.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Reads an unsigned decimal number that fills the whole text (no sign, no blanks, at most
// 20 digits). False, with *value untouched, for anything else or a value past UINT64_MAX.
bool ParseDecimal(std::string_view text, uint64_t* value);

}  // namespace platform
