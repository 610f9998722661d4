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
// The file is the snapshot of a block journal (block_journal.h): a change is one record
// appended to "<file>.journal", and the file is written anew (whole, by rename) once the
// journal holds as many records as the file holds rules. So while few rules are listed the
// file is always current, and with many a change still costs the same. Other processes that
// change the rules through this backend take turns on an exclusive flock of "<file>.lock";
// an edit by hand is read at the next call (edit while no agent runs: changes in the journal
// are applied over it).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/include/platform/firewall/block_journal.h"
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
// The same check without converting anything: the line's fields as they stand (escaped), in
// the order of the format.
constexpr size_t kRuleLineFields = 13;
bool SplitRuleLine(std::string_view line, std::string_view fields[kRuleLineFields]);
// A text field of a split line as UTF-8 text, escapes undone (as WideToUtf8 of the field's
// wide text).
std::string RuleFieldText(std::string_view field);
std::string FormatRuleLine(const FwRule& rule);
// A text field of a rule line: written with its escapes, and read back (false for a broken
// escape).
void AppendEscapedField(std::wstring_view text, std::string* out);
bool UnescapeField(std::string_view field, std::wstring* out);

// What one line of a rules file (without its line end) is: a setting (*flag gets its value),
// a rule (*rule gets it; null: only checked) or any other line, which is kept as it stands.
enum class RulesLine { kPublicEnabled, kDroppedLogging, kRule, kOther };
RulesLine ClassifyRulesLine(std::string_view line, bool* flag, FwRule* rule);
// Calls visit with every line of a rules file's text, without a leading BOM and line ends.
void ForEachRulesLine(std::string_view text, const std::function<void(std::string_view)>& visit);

RulesFileContent ParseRulesFile(std::string_view text);
// The settings lines first, then the lines in order; LF line ends.
std::string FormatRulesFile(const RulesFileContent& content);

class FileFirewallRules final : public FirewallRules {
 public:
  explicit FileFirewallRules(std::wstring path) : journal_(std::move(path)) {}
  // The backend on the configured file.
  static std::wstring ConfiguredPath();

  bool EnumRules(std::wstring_view prefix, std::vector<FwRule>* rules) override;
  bool AddRule(const FwRule& rule) override;
  // The rules with a name in one journal append.
  void AddRuleBatch(const std::vector<FwRule>& rules, std::vector<uint32_t>* errors) override;
  bool UpdateRule(const FwRule& rule) override;
  bool RemoveRule(std::wstring_view name) override;
  // All the removals in one append.
  bool RemoveRules(const std::vector<std::wstring>& names) override;
  bool IsFirewallEnabled(bool* enabled) override;
  bool EnableDroppedLogging() override;

  // Not part of the interface: switches of the file for tests, the demo and set-up tools.
  bool SetPublicEnabled(bool enabled);

  const std::wstring& path() const { return journal_.snapshotPath(); }
  BlockJournal& journal() { return journal_; }

 private:
  BlockJournal journal_;
};

}  // namespace platform
