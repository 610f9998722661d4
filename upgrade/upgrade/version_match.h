// Choosing the version an update goes to: the versions manifest, dotted version numbers and
// version requests, IPv4 address areas and the target selection. The parsers and the selection
// are pure functions; CheckProductVersion fetches the manifest and reads this machine's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace upgrade {

struct UpdateConfig;

// The largest versions manifest taken, downloaded or read.
constexpr size_t kMaxVersionsXmlBytes = 1u << 20;

struct IpRange {
  uint32_t low = 0;   // host byte order
  uint32_t high = 0;
};

struct VersionEntry {
  std::wstring version;
  std::wstring url;
  std::wstring action;
  std::vector<IpRange> ipArea;
  std::wstring versionRequest;
  bool versionExistThenUpgrade = false;
  bool runningThenAction = false;
};

struct UpdateTarget {
  std::wstring version;
  std::wstring url;
  bool versionExistThenUpgrade = false;
  bool runningThenAction = false;
};

// Dotted numbers; false for an empty part, a part that is neither "0" nor a non-zero decimal
// number ("00", "x"), and a part whose value does not fit 32 bits unsigned (above 4294967295,
// or negative): such a version is refused rather than read as another one.
bool ParseVersion(const std::wstring& text, std::vector<uint32_t>* parts);
// -1, 0 or +1; a list that extends the other is the greater.
int CompareVersions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
// True when request is empty, holds for installed, or cannot be evaluated.
bool MatchVersionRequest(const std::wstring& installed, const std::wstring& request);

// Parses strict dotted IPv4 text (platform::NetAddress: four decimal parts, no leading zeros,
// which other parsers read as octal) into host byte order.
bool ParseIpv4(const std::wstring& text, uint32_t* address);
std::vector<IpRange> ParseIpArea(const std::wstring& text);
// The first local address (in list order) that lies in any range.
std::optional<std::wstring> MatchIpArea(const std::vector<IpRange>& ranges,
                                        const std::vector<std::wstring>& locals);
// This machine's addresses (sorted), without unusable ones, 127.0.0.1 and 169.254.*.
bool GetLocalIpList(std::vector<std::wstring>* locals);

// The entries of a manifest file; false when it cannot be loaded or selected.
bool ParseVersions(const std::wstring& path, std::vector<VersionEntry>* entries);
bool ParseVersionsText(const std::wstring& xml, std::vector<VersionEntry>* entries);

// The walk over the entries: true with *target when an update is needed.
bool SelectTarget(const std::vector<VersionEntry>& entries, const std::wstring& installed,
                  const std::vector<std::wstring>& locals, UpdateTarget* target);

// The installed version from version.ini ("0.0.0.0" when none).
std::wstring ReadInstalledVersion(const UpdateConfig& config);

// Fetches the manifest and selects the target. False when no update applies or on any error;
// *failed (optional) tells the two apart.
bool CheckProductVersion(const UpdateConfig& config, UpdateTarget* target,
                         bool* failed = nullptr);

}  // namespace upgrade
