/*
 * Builds the number digit by digit and writes the result only once the whole text has passed.
 */
#include "base/include/platform/decimal.h"

namespace platform {

bool ParseDecimal(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + digit > UINT64_MAX without overflowing.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

}  // namespace platform
