#include "warden/warden/firewall_address.h"

namespace warden {

bool ParseDottedIpv4(std::wstring_view text, uint32_t* address) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != L'.') return false;
      ++i;
    }
    size_t digits = 0;
    uint32_t octet = 0;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9' && digits < 4) {
      octet = octet * 10 + static_cast<uint32_t>(text[i] - L'0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || octet > 255) return false;
    value = (value << 8) | octet;
  }
  if (i != text.size() || value == 0xFFFFFFFFu) return false;
  if (address != nullptr) *address = value;
  return true;
}

}  // namespace warden
