// libFuzzer target over the updater's small texts from the versions manifest: version
// numbers and their comparison, version requests ("<op> <version>") against an installed
// version, and IP areas matched against local addresses.
//
// Input: three lines (installed version, request, IP area); the last one runs to the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "tests/fuzz/fuzz_support.h"
#include "upgrade/upgrade/version_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::wstring installed = platform::Utf8ToWide(input.Until('\n'));
  const std::wstring request = platform::Utf8ToWide(input.Until('\n'));
  const std::wstring area = platform::Utf8ToWide(input.Rest());

  std::vector<uint32_t> a, b;
  if (upgrade::ParseVersion(installed, &a) && upgrade::ParseVersion(request, &b) &&
      upgrade::CompareVersions(a, b) != -upgrade::CompareVersions(b, a)) {
    __builtin_trap();  // the order is antisymmetric
  }
  upgrade::MatchVersionRequest(installed, request);

  uint32_t address = 0;
  upgrade::ParseIpv4(area, &address);
  const std::vector<upgrade::IpRange> ranges = upgrade::ParseIpArea(area);
  upgrade::MatchIpArea(ranges, {L"10.0.0.5", L"192.168.1.20", L"0.0.0.0", L"255.255.255.255"});
  return 0;
}
