#include "base/include/platform/firewall/firewall_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/paths.h"

namespace platform {
namespace {

constexpr std::string_view kRulePrefix = "rule=";
constexpr std::string_view kPublicEnabledKey = "public_enabled=";
constexpr std::string_view kDroppedLoggingKey = "dropped_logging=";
constexpr size_t kRuleFields = 13;
constexpr size_t kMaxFileBytes = 64u << 20;

// What a change of Modify() asks for.
enum class Outcome { kWrite, kUnchanged, kRefused };

// Serialises the read-modify-write of every file backend of this process (the flock below
// only excludes other processes: a process's own descriptors would share it per open file).
std::mutex& ProcessFileMutex() {
  static std::mutex mu;
  return mu;
}

void AppendEscaped(std::wstring_view text, std::string* out) {
  std::string utf8 = WideToUtf8(text);
  for (char c : utf8) {
    switch (c) {
      case '\\': out->append("\\\\"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      default: out->push_back(c);
    }
  }
}

bool Unescape(std::string_view field, std::wstring* out) {
  std::string bytes;
  bytes.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c != '\\') {
      bytes.push_back(c);
      continue;
    }
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\': bytes.push_back('\\'); break;
      case 't': bytes.push_back('\t'); break;
      case 'n': bytes.push_back('\n'); break;
      case 'r': bytes.push_back('\r'); break;
      default: return false;
    }
  }
  *out = Utf8ToWide(bytes);
  return true;
}

bool ParseNumber(std::string_view field, uint64_t max, uint64_t* out) {
  if (field.empty() || field.size() > 20) return false;
  std::string text(field);
  if (text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end != text.c_str() + text.size() || v > max) return false;
  *out = v;
  return true;
}

bool ParseFlag(std::string_view field, bool* out) {
  if (field == "1" || field == "true") {
    *out = true;
  } else if (field == "0" || field == "false") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

std::string_view StripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool ParseRuleLine(std::string_view line, FwRule* rule) {
  line = StripCr(line);
  if (line.substr(0, kRulePrefix.size()) != kRulePrefix) return false;
  line.remove_prefix(kRulePrefix.size());
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != kRuleFields) return false;
  FwRule r;
  uint64_t protocol = 0, profiles = 0;
  if (!Unescape(fields[0], &r.name) || r.name.empty() || !Unescape(fields[1], &r.description) ||
      !Unescape(fields[2], &r.applicationName) || !Unescape(fields[3], &r.serviceName) ||
      !ParseNumber(fields[4], 0x7FFFFFFF, &protocol) || !Unescape(fields[5], &r.localPorts) ||
      !Unescape(fields[6], &r.remotePorts) || !Unescape(fields[7], &r.localAddresses) ||
      !Unescape(fields[8], &r.remoteAddresses) || !ParseFlag(fields[9], &r.inbound) ||
      !ParseFlag(fields[10], &r.allow) || !ParseFlag(fields[11], &r.enabled) ||
      !ParseNumber(fields[12], 0xFFFFFFFF, &profiles)) {
    return false;
  }
  r.protocol = static_cast<int32_t>(protocol);
  r.profiles = static_cast<uint32_t>(profiles);
  *rule = std::move(r);
  return true;
}

std::string FormatRuleLine(const FwRule& r) {
  std::string out(kRulePrefix);
  for (const std::wstring* text : {&r.name, &r.description, &r.applicationName, &r.serviceName}) {
    AppendEscaped(*text, &out);
    out.push_back('\t');
  }
  out += std::to_string(r.protocol);
  for (const std::wstring* text :
       {&r.localPorts, &r.remotePorts, &r.localAddresses, &r.remoteAddresses}) {
    out.push_back('\t');
    AppendEscaped(*text, &out);
  }
  out += r.inbound ? "\t1" : "\t0";
  out += r.allow ? "\t1" : "\t0";
  out += r.enabled ? "\t1" : "\t0";
  out.push_back('\t');
  out += std::to_string(r.profiles);
  return out;
}

RulesFileContent ParseRulesFile(std::string_view text) {
  RulesFileContent content;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? text.npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view bare = StripCr(line);
    RulesFileContent::Line entry;
    bool flag = false;
    if (bare.substr(0, kPublicEnabledKey.size()) == kPublicEnabledKey &&
        ParseFlag(bare.substr(kPublicEnabledKey.size()), &flag)) {
      content.publicEnabled = flag;
      continue;
    }
    if (bare.substr(0, kDroppedLoggingKey.size()) == kDroppedLoggingKey &&
        ParseFlag(bare.substr(kDroppedLoggingKey.size()), &flag)) {
      content.droppedLogging = flag;
      continue;
    }
    if (ParseRuleLine(bare, &entry.rule)) {
      entry.isRule = true;
    } else {
      entry.text = std::string(bare);
    }
    content.lines.push_back(std::move(entry));
  }
  return content;
}

std::string FormatRulesFile(const RulesFileContent& content) {
  std::string out;
  out += kPublicEnabledKey;
  out += content.publicEnabled ? "1\n" : "0\n";
  out += kDroppedLoggingKey;
  out += content.droppedLogging ? "1\n" : "0\n";
  for (const auto& line : content.lines) {
    out += line.isRule ? FormatRuleLine(line.rule) : line.text;
    out.push_back('\n');
  }
  return out;
}

std::wstring FileFirewallRules::ConfiguredPath() {
  std::wstring path = PlatformSetting(L"firewall_rules_file", L"");
  return path.empty() ? BinDir() + L"firewall/rules.txt" : path;
}

namespace {

// False (errno kept) when the file cannot be looked at; *exists false when it is missing.
bool StatKey(const std::string& path, dev_t* dev, ino_t* ino, int64_t* size, int64_t* mtimeNs,
             bool* exists) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      *exists = false;
      return true;
    }
    SaveErrno();
    return false;
  }
  *exists = true;
  *dev = st.st_dev;
  *ino = st.st_ino;
  *size = static_cast<int64_t>(st.st_size);
  *mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

}  // namespace

bool FileFirewallRules::Refresh() const {
  const std::string native = NativePath(path_);
  FileKey before;
  bool exists = false;
  if (!StatKey(native, &before.dev, &before.ino, &before.size, &before.mtimeNs, &exists)) {
    return false;
  }
  if (!exists) {
    cache_ = RulesFileContent();
    cached_ = false;
    return true;
  }
  if (cached_ && before == cacheKey_) return true;
  std::string text;
  if (!ReadWholeFile(path_, &text, kMaxFileBytes)) {
    if (LastError() != ENOENT) return false;
    text.clear();
  }
  cache_ = ParseRulesFile(text);
  // Remembered only when the file did not change while it was read.
  FileKey after;
  cached_ = StatKey(native, &after.dev, &after.ino, &after.size, &after.mtimeNs, &exists) &&
            exists && after == before;
  cacheKey_ = before;
  return true;
}

bool FileFirewallRules::Load(RulesFileContent* content) const {
  std::lock_guard<std::mutex> lock(cacheMu_);
  if (!Refresh()) return false;
  *content = cache_;
  return true;
}

template <typename Change>
bool FileFirewallRules::Modify(Change change) {
  std::lock_guard<std::mutex> processLock(ProcessFileMutex());
  size_t slash = path_.rfind(L'/');
  if (slash != std::wstring::npos && slash > 0 && !MakeDirs(path_.substr(0, slash))) {
    return false;
  }
  std::string lockPath = NativePath(path_ + L".lock");
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    SaveErrno();
    return false;
  }
  bool ok = false;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      SaveErrno();
      ::close(fd);
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    if (Refresh()) {
      // The change works on the kept content; whatever happens next, it is trusted again only
      // once it is known to be the file's.
      cached_ = false;
      switch (change(&cache_)) {
        case Outcome::kWrite:
          ok = WriteFileAtomically(path_, FormatRulesFile(cache_));
          if (ok) {
            bool exists = false;
            cached_ = StatKey(NativePath(path_), &cacheKey_.dev, &cacheKey_.ino, &cacheKey_.size,
                              &cacheKey_.mtimeNs, &exists) &&
                      exists;
          }
          break;
        case Outcome::kUnchanged:
          ok = true;
          break;
        case Outcome::kRefused:
          break;
      }
    }
  }
  uint32_t error = LastError();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  SetLastError(error);
  return ok;
}

bool FileFirewallRules::EnumRules(std::wstring_view prefix, std::vector<FwRule>* rules) {
  if (rules == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  RulesFileContent content;
  if (!Load(&content)) return false;
  rules->clear();
  for (auto& line : content.lines) {
    if (!line.isRule || line.rule.name.size() < prefix.size()) continue;
    if (!EqualsNoCase(std::wstring_view(line.rule.name).substr(0, prefix.size()), prefix)) {
      continue;
    }
    rules->push_back(std::move(line.rule));
  }
  return true;
}

bool FileFirewallRules::AddRule(const FwRule& rule) {
  if (rule.name.empty()) {
    SetLastError(EINVAL);
    return false;
  }
  return Modify([&](RulesFileContent* content) {
    RulesFileContent::Line line;
    line.isRule = true;
    line.rule = rule;
    content->lines.push_back(std::move(line));
    return Outcome::kWrite;
  });
}

bool FileFirewallRules::UpdateRule(const FwRule& rule) {
  return Modify([&](RulesFileContent* content) {
    for (auto& line : content->lines) {
      if (line.isRule && line.rule.name == rule.name) {
        line.rule = MergeRuleUpdate(line.rule, rule);
        return Outcome::kWrite;
      }
    }
    SetLastError(ENOENT);
    return Outcome::kRefused;
  });
}

bool FileFirewallRules::RemoveRule(std::wstring_view name) {
  return Modify([&](RulesFileContent* content) {
    size_t before = content->lines.size();
    std::vector<RulesFileContent::Line> kept;
    kept.reserve(before);
    for (auto& line : content->lines) {
      if (!(line.isRule && line.rule.name == name)) kept.push_back(std::move(line));
    }
    if (kept.size() == before) return Outcome::kUnchanged;
    content->lines = std::move(kept);
    return Outcome::kWrite;
  });
}

bool FileFirewallRules::IsFirewallEnabled(bool* enabled) {
  if (enabled == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  std::lock_guard<std::mutex> lock(cacheMu_);
  if (!Refresh()) return false;
  *enabled = cache_.publicEnabled;
  return true;
}

bool FileFirewallRules::EnableDroppedLogging() {
  return Modify([](RulesFileContent* content) {
    if (content->droppedLogging) return Outcome::kUnchanged;
    content->droppedLogging = true;
    return Outcome::kWrite;
  });
}

bool FileFirewallRules::SetPublicEnabled(bool enabled) {
  return Modify([&](RulesFileContent* content) {
    content->publicEnabled = enabled;
    return Outcome::kWrite;
  });
}

}  // namespace platform
