// libFuzzer target over the "protected_ports" setting: the list of TCP ports the firewall
// protects and the refused-connection counts are kept for. A list that reads gives ports in
// 1..65535, each once, and its written form reads back as the same list.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/firewall/firewall_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring text =
      platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<uint16_t> ports;
  if (!platform::ParsePortList(text, &ports)) return 0;
  const std::set<uint16_t> distinct(ports.begin(), ports.end());
  std::vector<uint16_t> again;
  if (ports.empty() || distinct.size() != ports.size() || distinct.count(0) != 0 ||
      !platform::ParsePortList(platform::Utf8ToWide(platform::FormatPortList(ports)), &again) ||
      again != ports) {
    __builtin_trap();
  }
  return 0;
}
