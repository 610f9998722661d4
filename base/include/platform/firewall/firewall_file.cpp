/*
 * Turns rules into text lines and back, and serves the file backend's calls from a BlockJournal.
 * Parsing goes from ForEachRulesLine through ClassifyRulesLine to SplitRuleLine, which checks the
 * form of a rule line; the conversions after it rely on that check. The backend's methods hold no
 * rules themselves: readers work inside journal_.Read, and writers put RuleChange records into the
 * list that journal_.Modify hands them.
 */
#include "base/include/platform/firewall/firewall_file.h"

#include <cerrno>
#include <cstdlib>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/paths.h"

namespace platform {
namespace {

constexpr std::string_view kRulePrefix = "rule=";
constexpr std::string_view kPublicEnabledKey = "public_enabled=";
constexpr std::string_view kDroppedLoggingKey = "dropped_logging=";
}  // namespace

// Each character that would break a line or a field becomes two, so the output holds no bare TAB,
// LF or CR: a, TAB, b turns into four characters.
void AppendEscapedField(std::wstring_view text, std::string* out) {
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

bool UnescapeField(std::string_view field, std::wstring* out) {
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

namespace {

// *out is written only on success. Twenty characters fit the largest 64-bit decimal number. Signs
// and a leading blank are refused first because strtoull would take them and turn -1 into a huge
// value.
bool ParseNumber(std::string_view field, uint64_t max, uint64_t* out) {
  if (field.empty() || field.size() > 20) return false;
  std::string text(field);
  if (text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The end check refuses trailing characters and an embedded NUL, at which strtoull stops short
  // of text.size().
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

namespace {

// A field with valid escapes only.
bool EscapesValid(std::string_view field) {
  // Steps two characters on, past the whole escape, so the second backslash of an escaped
  // backslash does not start another: two backslashes and a t are a backslash and a plain t.
  for (size_t i = field.find('\\'); i != std::string_view::npos; i = field.find('\\', i + 2)) {
    if (i + 1 == field.size()) return false;
    const char c = field[i + 1];
    if (c != '\\' && c != 't' && c != 'n' && c != 'r') return false;
  }
  return true;
}

// Text fields as wide text; most have no escape, so they convert in one step.
void ConvertField(std::string_view field, std::wstring* out) {
  if (field.find('\\') == std::string_view::npos) {
    Utf8ToWide(field, out);
  } else {
    // The result is not looked at: fields are expected to have passed SplitRuleLine, and a broken
    // escape would leave *out as it was.
    UnescapeField(field, out);
  }
}

}  // namespace

// The fields are views into line, so they live no longer than its text. On false some of them may
// already be filled.
bool SplitRuleLine(std::string_view line, std::string_view fields[kRuleLineFields]) {
  line = StripCr(line);
  if (line.substr(0, kRulePrefix.size()) != kRulePrefix) return false;
  line.remove_prefix(kRulePrefix.size());
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    // Checked before the store, so a fourteenth piece is refused and never written past the array;
    // twelve TABs make exactly thirteen fields.
    if (count == kRuleLineFields) return false;
    fields[count++] =
        line.substr(start, tab == std::string_view::npos ? line.npos : tab - start);
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (count != kRuleLineFields || fields[0].empty()) return false;
  uint64_t number = 0;
  bool flag = false;
  for (int text : {0, 1, 2, 3, 5, 6, 7, 8}) {
    if (!EscapesValid(fields[text])) return false;
  }
  // The limits are those of the types ParseRuleLine casts to, int32_t for the protocol and
  // uint32_t for the profiles.
  return ParseNumber(fields[4], 0x7FFFFFFF, &number) && ParseFlag(fields[9], &flag) &&
         ParseFlag(fields[10], &flag) && ParseFlag(fields[11], &flag) &&
         ParseNumber(fields[12], 0xFFFFFFFF, &number);
}

// Fills a local rule and moves it out at the end, so *rule keeps its value when the line is
// refused. The results of the single conversions are ignored because SplitRuleLine has run the
// same checks with the same limits.
bool ParseRuleLine(std::string_view line, FwRule* rule) {
  std::string_view f[kRuleLineFields];
  if (!SplitRuleLine(line, f)) return false;
  FwRule r;
  uint64_t protocol = 0, profiles = 0;
  ConvertField(f[0], &r.name);
  ConvertField(f[1], &r.description);
  ConvertField(f[2], &r.applicationName);
  ConvertField(f[3], &r.serviceName);
  ParseNumber(f[4], 0x7FFFFFFF, &protocol);
  ConvertField(f[5], &r.localPorts);
  ConvertField(f[6], &r.remotePorts);
  ConvertField(f[7], &r.localAddresses);
  ConvertField(f[8], &r.remoteAddresses);
  ParseFlag(f[9], &r.inbound);
  ParseFlag(f[10], &r.allow);
  ParseFlag(f[11], &r.enabled);
  ParseNumber(f[12], 0xFFFFFFFF, &profiles);
  if (r.name.empty()) return false;
  r.protocol = static_cast<int32_t>(protocol);
  r.profiles = static_cast<uint32_t>(profiles);
  *rule = std::move(r);
  return true;
}

// Plain ASCII without escapes is copied as it is; all else goes through wide text and back, so the
// result can be compared with names that WideToUtf8 made.
std::string RuleFieldText(std::string_view field) {
  if (field.find('\\') == std::string_view::npos) {
    bool ascii = true;
    for (unsigned char c : field) ascii = ascii && c < 0x80;
    if (ascii) return std::string(field);
  }
  std::wstring wide;
  ConvertField(field, &wide);
  return WideToUtf8(wide);
}

// The order must match the indexes in ParseRuleLine. The first four text fields each bring a TAB
// after them and the fields after the protocol one before them, which makes the twelve TABs
// SplitRuleLine expects. No line end is added.
std::string FormatRuleLine(const FwRule& r) {
  std::string out(kRulePrefix);
  for (const std::wstring* text : {&r.name, &r.description, &r.applicationName, &r.serviceName}) {
    AppendEscapedField(*text, &out);
    out.push_back('\t');
  }
  out += std::to_string(r.protocol);
  for (const std::wstring* text :
       {&r.localPorts, &r.remotePorts, &r.localAddresses, &r.remoteAddresses}) {
    out.push_back('\t');
    AppendEscapedField(*text, &out);
  }
  out += r.inbound ? "\t1" : "\t0";
  out += r.allow ? "\t1" : "\t0";
  out += r.enabled ? "\t1" : "\t0";
  out.push_back('\t');
  out += std::to_string(r.profiles);
  return out;
}

// A setting with a value ParseFlag refuses falls through and ends as kOther, so public_enabled=yes
// is kept as text and does not change the setting.
RulesLine ClassifyRulesLine(std::string_view line, bool* flag, FwRule* rule) {
  if (line.substr(0, kPublicEnabledKey.size()) == kPublicEnabledKey &&
      ParseFlag(line.substr(kPublicEnabledKey.size()), flag)) {
    return RulesLine::kPublicEnabled;
  }
  if (line.substr(0, kDroppedLoggingKey.size()) == kDroppedLoggingKey &&
      ParseFlag(line.substr(kDroppedLoggingKey.size()), flag)) {
    return RulesLine::kDroppedLogging;
  }
  std::string_view fields[kRuleLineFields];
  const bool isRule = rule != nullptr ? ParseRuleLine(line, rule) : SplitRuleLine(line, fields);
  return isRule ? RulesLine::kRule : RulesLine::kOther;
}

// A last line without LF is visited too, and a final LF brings no extra empty line: a, LF, LF, b
// gives a, an empty line and b.
void ForEachRulesLine(std::string_view text, const std::function<void(std::string_view)>& visit) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? text.npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    visit(StripCr(line));
  }
}

RulesFileContent ParseRulesFile(std::string_view text) {
  RulesFileContent content;
  ForEachRulesLine(text, [&](std::string_view line) {
    RulesFileContent::Line entry;
    bool flag = false;
    switch (ClassifyRulesLine(line, &flag, &entry.rule)) {
      // Settings return before the push, so they leave no entry in lines, and when one is repeated
      // the last value counts.
      case RulesLine::kPublicEnabled: content.publicEnabled = flag; return;
      case RulesLine::kDroppedLogging: content.droppedLogging = flag; return;
      case RulesLine::kRule: entry.isRule = true; break;
      case RulesLine::kOther: entry.text = std::string(line); break;
    }
    content.lines.push_back(std::move(entry));
  });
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

// An empty prefix matches every rule. The list is cleared before the read, so old entries do not
// survive a failed one.
bool FileFirewallRules::EnumRules(std::wstring_view prefix, std::vector<FwRule>* rules) {
  if (rules == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  rules->clear();
  return journal_.Read([&](const RuleList& list) {
    list.ForEachRule([&](const FwRule& rule) {
      if (rule.name.size() >= prefix.size() &&
          EqualsNoCase(std::wstring_view(rule.name).substr(0, prefix.size()), prefix)) {
        rules->push_back(rule);
      }
    });
  });
}

bool FileFirewallRules::AddRule(const FwRule& rule) {
  if (rule.name.empty()) {
    SetLastError(EINVAL);
    return false;
  }
  return journal_.Modify([&](const RuleList&, std::vector<RuleChange>* changes) {
    changes->push_back(RuleChange::Add(rule));
    return true;
  });
}

// Unnamed rules get EINVAL and are left out; the others share the fate of the one append. With the
// second of three unnamed, errors is 0, EINVAL, 0 after success, and a failure fills the two zeros
// with its error.
void FileFirewallRules::AddRuleBatch(const std::vector<FwRule>& rules,
                                     std::vector<uint32_t>* errors) {
  errors->assign(rules.size(), 0);
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].name.empty()) (*errors)[i] = EINVAL;
  }
  const bool added = journal_.Modify([&](const RuleList&, std::vector<RuleChange>* changes) {
    for (size_t i = 0; i < rules.size(); ++i) {
      if ((*errors)[i] == 0) changes->push_back(RuleChange::Add(rules[i]));
    }
    return true;
  });
  if (added) return;
  const uint32_t error = LastError() != 0 ? LastError() : EIO;
  for (uint32_t& e : *errors) {
    if (e == 0) e = error;
  }
}

// Lookup, merge and replacement happen inside one Modify, so no other process using the journal
// can change the rule in between.
bool FileFirewallRules::UpdateRule(const FwRule& rule) {
  return journal_.Modify([&](const RuleList& list, std::vector<RuleChange>* changes) {
    FwRule current;
    if (!list.First(rule.name, &current)) {
      SetLastError(ENOENT);
      return false;
    }
    changes->push_back(RuleChange::Replace(MergeRuleUpdate(current, rule)));
    return true;
  });
}

bool FileFirewallRules::RemoveRule(std::wstring_view name) {
  return RemoveRules({std::wstring(name)});
}

bool FileFirewallRules::RemoveRules(const std::vector<std::wstring>& names) {
  return journal_.Modify([&](const RuleList& list, std::vector<RuleChange>* changes) {
    for (const auto& name : names) {
      // Names without a rule are passed over; when none is left nothing is written and the call
      // still succeeds.
      if (list.Has(name)) changes->push_back(RuleChange::Remove(name));
    }
    return true;
  });
}

bool FileFirewallRules::IsFirewallEnabled(bool* enabled) {
  if (enabled == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  return journal_.Read([&](const RuleList& list) { *enabled = list.publicEnabled(); });
}

bool FileFirewallRules::EnableDroppedLogging() {
  return journal_.Modify([](const RuleList& list, std::vector<RuleChange>* changes) {
    // Asking first spares a journal record at each repeated call.
    if (!list.droppedLogging()) changes->push_back(RuleChange::SetDroppedLogging(true));
    return true;
  });
}

bool FileFirewallRules::SetPublicEnabled(bool enabled) {
  return journal_.Modify([&](const RuleList&, std::vector<RuleChange>* changes) {
    changes->push_back(RuleChange::SetPublicEnabled(enabled));
    return true;
  });
}

}  // namespace platform
