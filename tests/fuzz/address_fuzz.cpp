// libFuzzer target over addresses and address blocks as outside text names them (log lines,
// commands, policies, settings): both families, narrow and wide, and the canonical text each
// one has, which must read back as the same address or block.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/net_address.h"

namespace {

void CheckAddress(const platform::NetAddress& a) {
  const std::optional<platform::NetAddress> again = platform::NetAddress::Parse(a.ToString());
  if (!again || *again != a || a.ToWideString() != platform::Utf8ToWide(a.ToString())) {
    __builtin_trap();  // the canonical text is an address and names this one
  }
  a.Unmapped();
  for (int length : {0, 1, a.bits() / 2, a.bits() - 1, a.bits()}) {
    const platform::NetPrefix block = platform::NetPrefix::Of(a, length);
    if (!block.Contains(a) || block.address() != a.Masked(length)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<platform::NetAddress> address = platform::NetAddress::Parse(text);
  if (address) CheckAddress(*address);
  const std::optional<platform::NetAddress> wide =
      platform::NetAddress::Parse(platform::Utf8ToWide(text));
  if (wide.has_value() != address.has_value() || (wide && *wide != *address)) {
    __builtin_trap();  // the wide form reads the same text the same way
  }
  const std::optional<platform::NetPrefix> block = platform::NetPrefix::Parse(text);
  if (block) {
    const std::optional<platform::NetPrefix> again = platform::NetPrefix::Parse(block->ToString());
    if (!again || !(*again == *block) || !block->Contains(block->address())) __builtin_trap();
  }
  return 0;
}
