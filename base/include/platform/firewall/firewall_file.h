// The "file" firewall backend: the rules live in a text file (platform.ini setting
// "firewall_rules_file", default <bin dir>firewall/rules.txt) that tests, the demo and a person
// can read and edit. Nothing is filtered; the file is the firewall's state.
//
// Format (UTF-8, one item per line, LF or CR LF):
//   # comment                        kept as it is
//   public_enabled=1                 firewall on for the public profile (1/0, true/false;
//                                    default 1 when the line or the file is missing)
//   dropped_logging=0                dropped packets are logged (default 0)
//   rule=<13 fields separated by TAB>
// The rule fields in order: name, description, applicationName, serviceName, protocol,
// localPorts, remotePorts, localAddresses, remoteAddresses, inbound, allow, enabled, profiles.
// Numbers are decimal (profiles also 0x hexadecimal), flags 1 or 0. In text fields a
// backslash, TAB, LF and CR are written \\, \t, \n and \r. Several rules may carry one name.
// A line that is none of these (a broken rule line included) is skipped by the reader and kept
// unchanged when the file is rewritten, so a hand edit never loses data.
//
// Every change is a read-modify-write of the whole file under an exclusive flock of
// "<file>.lock" (other processes editing through this backend wait) and is written with a
// temporary file and a rename, so readers always see a whole file. The parsed file is kept in
// memory while the file stays the same one (device, inode, size, modification time), so
// repeated reads and a series of changes do not parse it again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/include/platform/firewall/firewall_rules.h"

namespace platform {

// Parsing apart from file access.
struct RulesFileContent {
  bool publicEnabled = true;
  bool droppedLogging = false;
  struct Line {
    bool isRule = false;
    FwRule rule;       // when isRule
    std::string text;  // otherwise: the line as it stood, without its line end
  };
  std::vector<Line> lines;  // rules and kept lines in file order (settings lines left out)
};

// One rule line ("rule=" and its fields); false when the line is not a well-formed rule line.
bool ParseRuleLine(std::string_view line, FwRule* rule);
std::string FormatRuleLine(const FwRule& rule);
RulesFileContent ParseRulesFile(std::string_view text);
// The settings lines first, then the lines in order; LF line ends.
std::string FormatRulesFile(const RulesFileContent& content);

class FileFirewallRules final : public FirewallRules {
 public:
  explicit FileFirewallRules(std::wstring path) : path_(std::move(path)) {}
  // The backend on the configured file.
  static std::wstring ConfiguredPath();

  bool EnumRules(std::wstring_view prefix, std::vector<FwRule>* rules) override;
  bool AddRule(const FwRule& rule) override;
  bool UpdateRule(const FwRule& rule) override;
  bool RemoveRule(std::wstring_view name) override;
  bool IsFirewallEnabled(bool* enabled) override;
  bool EnableDroppedLogging() override;

  // Not part of the interface: switches of the file for tests, the demo and set-up tools.
  bool SetPublicEnabled(bool enabled);

  const std::wstring& path() const { return path_; }

 private:
  // Identity of the file as it was when it was parsed.
  struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = -1;
    int64_t mtimeNs = 0;
    bool operator==(const FileKey& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
  };
  // Makes cache_ the file's current content; a missing file reads as an empty one (defaults,
  // no rules). REQUIRES: cacheMu_ held.
  bool Refresh() const;
  bool Load(RulesFileContent* content) const;
  // Runs change on the current content under the file lock and writes the result when change
  // asks for it. False when the file cannot be read or written, or change refused.
  template <typename Change>
  bool Modify(Change change);

  mutable std::mutex cacheMu_;
  mutable bool cached_ = false;          // GUARDED_BY(cacheMu_)
  mutable FileKey cacheKey_;             // GUARDED_BY(cacheMu_)
  mutable RulesFileContent cache_;       // GUARDED_BY(cacheMu_)

  std::wstring path_;
};

}  // namespace platform
