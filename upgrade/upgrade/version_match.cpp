/*
 * Decides which version, if any, this machine should update to. CheckProductVersion downloads the
 * XML manifest, turns it into VersionEntry items, reads the installed version and the local IPv4
 * addresses, and hands them to SelectTarget. The selection walks the entries in manifest order,
 * filtering by address area, installed state and version request before it looks at the action,
 * and stops at the first entry that settles the matter. Versions become lists of 32-bit numbers
 * and addresses host-order integers, so both are compared numerically and not as text.
 */
#include "base/include/platform/log_escape.h"
#include "upgrade/upgrade/version_match.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string_view>

#include "base/include/file/download.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/net_address.h"
#include "base/include/platform/profile.h"
#include "base/include/platform/self.h"
#include "base/include/xml/xmlutils.h"
#include "common/common/logger/logger.h"
#include "upgrade/upgrade/actions.h"
#include "upgrade/upgrade/text_util.h"
#include "upgrade/upgrade/update_config.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade {
namespace {

// Given by ReadInstalledVersion when no version is recorded. It also parses as a version, so an
// "upgrade" entry offering 1.0 compares greater.
constexpr wchar_t kNoneInstalled[] = L"0.0.0.0";

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// ParseVersion relies on this to refuse such versions; ParseIpArea skips the empty items itself.
std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
    if (at == std::wstring::npos) break;
    start = at + 1;
  }
  return parts;
}

// The prefix length of a "/n" suffix: 0..32, and 0 only for the text "0".
bool ParsePrefix(const std::wstring& text, int* prefix) {
  const long value = std::wcstol(text.c_str(), nullptr, 10);
  if (value == 0 && text != L"0") {
    platform::DebugOutput(L"can not trans mask [" + platform::EscapeForLog(text) + L"]");
    return false;
  }
  // ParseBound shifts by this value, so it must not leave 0..32.
  if (value < 0 || value > 32) {
    platform::DebugOutput(L"invalid mask [" + platform::EscapeForLog(text) + L"]");
    return false;
  }
  *prefix = static_cast<int>(value);
  return true;
}

// One bound of an item: its block's low and high ends.
bool ParseBound(const std::wstring& raw, IpRange* block) {
  const std::wstring bound = Trim(raw);
  std::wstring address = bound;
  std::wstring prefixText;
  const size_t slash = bound.find(L'/');
  // A slash in first place does not start a prefix: "/24" stays whole and is refused as an
  // address.
  const bool hasPrefix = slash != std::wstring::npos && slash > 0;
  if (hasPrefix) {
    address = bound.substr(0, slash);
    prefixText = bound.substr(slash + 1);
  }
  uint32_t a = 0;
  if (!ParseIpv4(address, &a)) {
    platform::DebugOutput(L"can not trans [" + platform::EscapeForLog(address) + L"] to ip");
    return false;
  }
  int prefix = 32;
  if (hasPrefix && !ParsePrefix(prefixText, &prefix)) return false;
  const uint32_t hostMask = prefix == 0 ? 0xFFFFFFFFu : (prefix == 32 ? 0u : (0xFFFFFFFFu >> prefix));
  block->low = a & ~hostMask;
  block->high = a | hostMask;
  return true;
}

// version, action, url and iparea are required, and a missing one drops the entry. An iparea
// without a usable range is no failure here, but leaves an entry that matches no local address.
bool ReadEntry(const XmlNode& element, VersionEntry* entry) {
  if (!GetAttribute(element, L"version", &entry->version)) {
    LOG_ERROR(L"get version");
    return false;
  }
  if (!GetAttribute(element, L"action", &entry->action)) {
    LOG_ERROR(L"get action");
    return false;
  }
  if (!GetAttribute(element, L"url", &entry->url)) {
    LOG_ERROR(L"get url");
    return false;
  }
  std::wstring area;
  if (!GetAttribute(element, L"iparea", &area)) {
    LOG_ERROR(L"get iparea");
    return false;
  }
  entry->ipArea = ParseIpArea(area);
  // A missing request becomes the empty one, which MatchVersionRequest takes as met.
  if (!GetAttribute(element, L"versionrequest", &entry->versionRequest)) {
    entry->versionRequest.clear();
  }
  entry->versionExistThenUpgrade = ReadFlag(element, L"version_exist_then_upgrade");
  entry->runningThenAction = ReadFlag(element, L"running_then_action");
  return true;
}

// Appends to *entries in document order, which SelectTarget depends on. An unreadable element is
// skipped and the rest are kept; only a failed selection returns false.
bool ParseVersionsDocument(const XmlDocument& document, std::vector<VersionEntry>* entries) {
  XmlSelection selection;
  if (!SelectNodes(document, L"versions/update", &selection)) return false;
  int count = 0;
  if (!selection.GetLength(&count)) count = 0;
  for (int i = 0; i < count; ++i) {
    XmlNode element;
    if (!selection.GetItem(i, &element) || !element) {
      LOG_ERROR(L"walk to update [%d] failed", i);
      continue;
    }
    VersionEntry entry;
    if (ReadEntry(element, &entry)) entries->push_back(std::move(entry));
  }
  return true;
}

}  // namespace

// The values are gathered aside, so *parts keeps its old content when the text is refused. The
// number of parts is not limited.
bool ParseVersion(const std::wstring& text, std::vector<uint32_t>* parts) {
  std::vector<uint32_t> values;
  for (const std::wstring& part : Split(text, L'.')) {
    if (part == L"0") {
      values.push_back(0);
      continue;
    }
    // wcstoll sets errno only on an error, so a leftover ERANGE would refuse a good part.
    errno = 0;
    const long long value = std::wcstoll(part.c_str(), nullptr, 10);
    if (value == 0) return false;  // empty, "00", not a number
    // A value that does not fit would stand for another version once cut to 32 bits.
    if (errno == ERANGE || value < 0 || value > 0xFFFFFFFFll) return false;
    values.push_back(static_cast<uint32_t>(value));
  }
  *parts = std::move(values);
  return true;
}

int CompareVersions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// A request is a comparator, a blank and a version, or a bare version, which asks for equality.
// With ">= 2.1" and 2.3 installed, d is 1 and the request holds.
bool MatchVersionRequest(const std::wstring& installed, const std::wstring& rawRequest) {
  const std::wstring request = Trim(rawRequest);
  if (request.empty()) return true;
  std::wstring comparator = L"=";
  std::wstring wanted = request;
  const size_t blank = request.find(L' ');
  if (blank != std::wstring::npos && blank > 0) {
    comparator = request.substr(0, blank);
    wanted = request.substr(blank + 1);
  }
  std::vector<uint32_t> have, want;
  if (!ParseVersion(installed, &have)) {
    LOG_ERROR(L"transfer curversion failed.[%ls]", platform::EscapeForLog(installed).c_str());
    return true;
  }
  if (!ParseVersion(wanted, &want)) {
    LOG_ERROR(L"transfer reqversion failed.[%ls]", platform::EscapeForLog(wanted).c_str());
    return true;
  }
  const int d = CompareVersions(have, want);
  // A comparator outside these five meets no clause, so the request counts as met.
  const bool fails = (comparator == L"=" && d != 0) || (comparator == L">" && d <= 0) ||
                     (comparator == L"<" && d >= 0) || (comparator == L">=" && d < 0) ||
                     (comparator == L"<=" && d > 0);
  if (fails) {
    LOG_DEBUG(L"comparestr is [%ls]. request is [%ls]. do not match", comparator.c_str(),
              request.c_str());
    return false;
  }
  return true;
}

bool ParseIpv4(const std::wstring& text, uint32_t* address) {
  std::optional<platform::NetAddress> parsed = platform::NetAddress::Parse(std::wstring_view(text));
  if (!parsed || !parsed->isIpv4()) return false;
  *address = parsed->ipv4();
  return true;
}

// A bad item is dropped without spoiling the others. An empty result matches no address; only
// "all" opens the entry to every IPv4 address.
std::vector<IpRange> ParseIpArea(const std::wstring& text) {
  std::vector<IpRange> ranges;
  for (const std::wstring& raw : Split(text, L',')) {
    const std::wstring item = Trim(raw);
    if (item.empty()) continue;
    if (platform::EqualsNoCase(item, L"all")) {
      ranges.push_back({0u, 0xFFFFFFFFu});
      continue;
    }
    if (item[0] < L'0' || item[0] > L'9') continue;
    const size_t dash = item.find(L'-');
    IpRange range;
    if (dash != std::wstring::npos && dash > 0) {
      IpRange left, right;
      if (!ParseBound(item.substr(0, dash), &left) || !ParseBound(item.substr(dash + 1), &right)) {
        continue;
      }
      range = {left.low, right.high};
    } else if (!ParseBound(item, &range)) {
      continue;
    }
    ranges.push_back(range);
  }
  return ranges;
}

std::optional<std::wstring> MatchIpArea(const std::vector<IpRange>& ranges,
                                        const std::vector<std::wstring>& locals) {
  for (const std::wstring& local : locals) {
    uint32_t a = 0;
    if (!ParseIpv4(local, &a)) {
      platform::DebugOutput(L"local ip [" + local + L"] is invalid ip");
      continue;
    }
    for (const IpRange& range : ranges) {
      if (range.low <= a && a <= range.high) return local;
    }
  }
  return std::nullopt;
}

// The list is cleared only after the table has been read, so a failure leaves it unchanged.
bool GetLocalIpList(std::vector<std::wstring>* locals) {
  std::vector<platform::Ipv4AddressEntry> table;
  if (!Context().hostFacts->Ipv4Table(&table)) {
    platform::DebugOutput(L"Getipaddrtable failed. E" + std::to_wstring(platform::LastError()));
    return false;
  }
  locals->clear();
  for (const auto& row : table) {
    if (!row.usable) continue;
    const std::wstring text = platform::NetAddress::Ipv4(ntohl(row.addressNetOrder)).ToWideString();
    // 169.254 addresses are link-local, chosen by a host for itself, and say nothing about its
    // site. Seven characters are enough for the test, since an octet has at most three digits.
    if (text == L"127.0.0.1" || text.compare(0, 7, L"169.254") == 0) continue;
    locals->push_back(text);
  }
  return true;
}

bool ParseVersions(const std::wstring& path, std::vector<VersionEntry>* entries) {
  XmlDocument document;
  if (!LoadXmlFile(&document, path, kMaxVersionsXmlBytes)) return false;
  return ParseVersionsDocument(document, entries);
}

bool ParseVersionsText(const std::wstring& xml, std::vector<VersionEntry>* entries) {
  XmlDocument document;
  if (!LoadXmlString(&document, xml)) return false;
  return ParseVersionsDocument(document, entries);
}

// The order of entries matters: with 2.0 installed, "upgrade" to 1.9 is passed over, but a
// following "force" to 2.0 ends the walk with false, and a later "upgrade" to 3.0 is not
// considered.
bool SelectTarget(const std::vector<VersionEntry>& entries, const std::wstring& installed,
                  const std::vector<std::wstring>& locals, UpdateTarget* target) {
  const bool noneInstalled = installed == kNoneInstalled;
  bool needed = false;
  std::wstring matchedIp;
  for (const VersionEntry& entry : entries) {
    std::optional<std::wstring> ip = MatchIpArea(entry.ipArea, locals);
    if (!ip) continue;
    // Such an entry only updates an existing installation and does not bring a first one.
    if (entry.versionExistThenUpgrade && noneInstalled) {
      LOG_DEBUG(L"version exist then upgrade is SET. pass [%ls] upgrade info",
                platform::EscapeForLog(entry.version).c_str());
      continue;
    }
    if (!MatchVersionRequest(installed, entry.versionRequest)) continue;
    std::vector<uint32_t> have, offered;
    if (!ParseVersion(installed, &have) || !ParseVersion(entry.version, &offered)) continue;
    const auto fill = [&] {
      target->version = entry.version;
      target->url = entry.url;
      target->versionExistThenUpgrade = entry.versionExistThenUpgrade;
      target->runningThenAction = entry.runningThenAction;
      matchedIp = *ip;
    };
    // Any difference counts, so this can also go back: 3.1 installed and 3.0 offered needs an
    // update. The walk ends even when the versions are equal; *target is then filled although the
    // result is false.
    if (entry.action == L"force") {
      needed = CompareVersions(have, offered) != 0;
      fill();
      break;
    }
    // Only a strictly newer version is taken; otherwise a later entry may still apply.
    if (entry.action == L"upgrade") {
      if (CompareVersions(offered, have) > 0) {
        needed = true;
        fill();
        break;
      }
      continue;
    }
    LOG_ERROR(L"invalid action :[%ls]", platform::EscapeForLog(entry.action).c_str());
  }
  if (needed) LOG_INFO(L"need to upgrade. matchIP [%ls]", matchedIp.c_str());
  return needed;
}

std::wstring ReadInstalledVersion(const UpdateConfig& config) {
  return platform::GetProfileString(VersionIniPath(), config.productName, L"version",
                                    kNoneInstalled, 128);
}

// fault starts as true, so each early return reports a failure. It is cleared just before the
// selection, whose false means that no update applies.
bool CheckProductVersion(const UpdateConfig& config, UpdateTarget* target, bool* failed) {
  bool ignored = false;
  bool& fault = failed != nullptr ? *failed : ignored;
  fault = true;
  const std::wstring path = config.updateDir + config.productName + L".xml";
  file::DownloadOptions options;
  // The same limit holds again when ParseVersions loads the file.
  options.maxBytes = kMaxVersionsXmlBytes;
  if (!file::DownloadToFile(config.productVersionUrl, path, options)) {
    LOG_ERROR(L"httpdownload [%ls] to [%ls] failed", config.productVersionUrl.c_str(),
              path.c_str());
    return false;
  }
  std::vector<VersionEntry> entries;
  if (!ParseVersions(path, &entries)) {
    LOG_ERROR(L"parse versions file failed[%ls]", path.c_str());
    return false;
  }
  const std::wstring installed = ReadInstalledVersion(config);
  std::vector<std::wstring> locals;
  if (!GetLocalIpList(&locals)) {
    LOG_ERROR(L"get local iplist failed");
    return false;
  }
  fault = false;
  return SelectTarget(entries, installed, locals, target);
}

}  // namespace upgrade
