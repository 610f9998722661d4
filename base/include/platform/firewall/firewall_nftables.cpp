// The "nftables" firewall backend (see firewall_nftables.h).
#include "base/include/platform/firewall/firewall_nftables.h"

#include <json/json.h>
#include <nftables/libnftables.h>

#include <cerrno>
#include <cwchar>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/firewall/firewall_file.h"
#include "base/include/platform/firewall/nflog_writer.h"
#include "base/include/platform/json_parse.h"
#include "base/include/platform/net_address.h"
#include "base/include/platform/paths.h"

namespace platform {
namespace {

// Family and name as they go into the commands. IsFirewallEnabled spells both out again, so a
// change here has to be made there too.
constexpr const char* kTable = "inet corvane";
constexpr const char* kSet4 = "blocked";
constexpr const char* kSet6 = "blocked6";
// The only set with the interval flag, so IPv6 networks go here; the other two hold single
// addresses.
constexpr const char* kSet6Net = "blocked6net";
constexpr std::wstring_view kDefaultNamePrefix = L"__corvane_";

// libnftables' listing of our own table: as large as the table is (a set of 100,000 blocks is
// megabytes), so only its nesting is bounded.
bool FromJson(const std::string& text, Json::Value* v) {
  return ParseJson(text, v, {std::numeric_limits<size_t>::max(), kJsonMaxDepth}) == JsonStatus::kOk;
}

bool StartsWithNoCase(const std::wstring& text, std::wstring_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsNoCase(std::wstring_view(text).substr(0, prefix.size()), prefix);
}

// Commands on the elements of one set, grouped by set: "<verb> element inet corvane <set>
// { a, b }" per set that has any.
class ElementCommands {
 public:
  // An element by its key alone, or with its comment.
  void Add(const char* set, std::string_view key, std::string_view comment = {}) {
    std::string& list = bySet_[set];
    if (!list.empty()) list += ", ";
    list += key;
    if (!comment.empty()) {
      list += " comment \"";
      list += comment;
      list += '"';
    }
  }
  bool empty() const { return bySet_.empty(); }
  // With no elements nothing is appended, so a command made only of such parts stays empty, which
  // RemoveRules tests for.
  void Append(const char* verb, std::string* out) const {
    for (const auto& [set, elements] : bySet_) {
      *out += verb;
      *out += " element ";
      *out += kTable;
      *out += ' ';
      *out += set;
      *out += " { ";
      *out += elements;
      *out += " }\n";
    }
  }

 private:
  std::map<std::string, std::string> bySet_;  // set -> "a, b comment \"...\", ..."
};

// Deletes the elements whether or not they are there: an "add" of each first makes the
// "delete" safe, in the same transaction.
void AppendRemoval(const ElementCommands& keys, std::string* out) {
  keys.Append("add", out);
  keys.Append("delete", out);
}

}  // namespace

// A constructor has no result, so trouble is kept for later: a bad port list makes EnsureLocked
// fail with EINVAL, a missing context makes RunNowLocked fail with ENOMEM. A rate of 0 becomes 1.
NftablesFirewallRules::NftablesFirewallRules(std::string ports, unsigned logGroup,
                                             std::wstring journalPath, unsigned logRatePerSecond)
    : portsText_(std::move(ports)),
      logGroup_(logGroup),
      logRate_(logRatePerSecond == 0 ? 1 : logRatePerSecond),
      journal_(std::move(journalPath)) {
  portsValid_ = ParsePortList(Utf8ToWide(portsText_), &ports_);
  ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx_ != nullptr) {
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
}

NftablesFirewallRules::~NftablesFirewallRules() {
  // The build's thread uses ctx_, and destroying a thread that is still joinable ends the process,
  // so it is joined before anything goes.
  if (rebuild_.joinable()) rebuild_.join();
  dropLog_.reset();
  if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

std::wstring NftablesFirewallRules::ConfiguredJournalPath() {
  std::wstring path = PlatformSetting(L"nftables_rules_file", L"");
  return path.empty() ? BinDir() + L"firewall/nftables.txt" : path;
}

std::unique_ptr<NftablesFirewallRules> NftablesFirewallRules::Configured() {
  const std::string ports = FormatPortList(ProtectedPortsSetting());
  unsigned long group = std::wcstoul(PlatformSetting(L"nflog_group", L"7").c_str(), nullptr, 10);
  if (group > 65535) group = 7;
  int rate = PlatformSettingInt(L"drop_log_rate", static_cast<int>(kDefaultLogRate));
  if (rate <= 0 || rate > 100000) rate = static_cast<int>(kDefaultLogRate);
  return std::make_unique<NftablesFirewallRules>(ports, static_cast<unsigned>(group),
                                                 ConfiguredJournalPath(),
                                                 static_cast<unsigned>(rate));
}

std::string NftablesFirewallRules::LastNftError() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The build's thread writes lastError_ and transactions_ without taking mu_; joining it first
  // keeps the read from racing with it.
  JoinRebuildLocked();
  return lastError_;
}

uint64_t NftablesFirewallRules::transactions() const {
  std::lock_guard<std::mutex> lock(mu_);
  JoinRebuildLocked();
  return transactions_;
}

// Reduces a rule to what the kernel rules enforce: TCP to the protected ports, from the rule's
// remote address. Other ports or protocols that the caller gave are dropped, and fields not set
// here keep FwRule's defaults.
FwRule NftablesFirewallRules::Normalized(const FwRule& rule) const {
  FwRule n;
  n.name = rule.name;
  n.description = rule.description;
  n.protocol = 6;
  n.localPorts = Utf8ToWide(FormatPortList(ports_));
  n.remotePorts = L"*";
  n.localAddresses = L"*";
  n.remoteAddresses = rule.remoteAddresses;
  return n;
}

// The kernel rules only drop incoming packets, so an outbound or an allowing rule cannot be held
// and is refused with EINVAL.
bool NftablesFirewallRules::ElementOf(const FwRule& rule, Element* element,
                                      std::string* comment) const {
  if (!rule.inbound || rule.allow) {
    SetLastError(EINVAL);
    return false;
  }
  return ElementOfText(WideToUtf8(rule.name), WideToUtf8(rule.description),
                       WideToUtf8(rule.remoteAddresses), element, comment);
}

// The comment is name, blank, description, and ImportOldSetLocked splits it at the first blank;
// that is why a name with a blank is refused. Name b1 with description ssh scan gives b1 ssh scan,
// split after two characters.
bool NftablesFirewallRules::ElementOfText(const std::string& name, const std::string& description,
                                          const std::string& address, Element* element,
                                          std::string* comment) const {
  std::optional<NetPrefix> block = NetPrefix::Parse(std::string_view(address));
  comment->clear();
  comment->reserve(name.size() + 1 + description.size());
  *comment += name;
  *comment += ' ';
  *comment += description;
  bool printable = true;
  // Printable ASCII without a quote, since the comment is pasted as it is into a quoted string of
  // a command.
  for (unsigned char c : *comment) printable = printable && c >= 0x20 && c < 0x7F && c != '"';
  // IPv4 networks are refused because kSet4 takes single addresses only; an IPv6 network has
  // kSet6Net.
  if (!block || name.empty() ||
      (block->family() == AddressFamily::kIpv4 && !block->IsSingleAddress()) ||
      name.find(' ') != std::string::npos || comment->size() > kMaxCommentBytes || !printable) {
    SetLastError(EINVAL);
    return false;
  }
  element->key = block->ToString();
  if (block->family() == AddressFamily::kIpv4) {
    element->set = kSet4;
  } else {
    element->set = block->IsSingleAddress() ? kSet6 : kSet6Net;
  }
  return true;
}

// True when no build was running or it succeeded. A failed one empties the maps and clears
// ensured_, and its error goes to the first caller that waits; afterwards nothing is joinable and
// later calls return true. The cast is needed because const readers such as transactions() come
// through here.
bool NftablesFirewallRules::JoinRebuildLocked() const {
  if (!rebuild_.joinable()) return true;
  rebuild_.join();
  if (rebuildOk_) return true;
  auto* self = const_cast<NftablesFirewallRules*>(this);
  self->ensured_ = false;  // the next change or pass builds the image again
  self->byKey_.clear();
  self->keyOf_.clear();
  SetLastError(rebuildError_);
  return false;
}

// The context belongs to the build's thread while it runs, so commands wait for it here. That
// thread calls RunNowLocked directly, since it cannot join itself.
bool NftablesFirewallRules::RunLocked(const std::string& command, std::string* output) {
  JoinRebuildLocked();
  return RunNowLocked(command, output);
}

bool NftablesFirewallRules::RunNowLocked(const std::string& command, std::string* output) {
  if (ctx_ == nullptr) {
    SetLastError(ENOMEM);
    return false;
  }
  nft_ctx_output_set_flags(ctx_, output != nullptr ? NFT_CTX_OUTPUT_JSON : 0);
  ++transactions_;
  int rc = nft_run_cmd_from_buffer(ctx_, command.c_str());
  const char* out = nft_ctx_get_output_buffer(ctx_);
  const char* err = nft_ctx_get_error_buffer(ctx_);
  lastError_ = err != nullptr ? err : "";
  if (output != nullptr) output->assign(out != nullptr ? out : "");
  if (rc != 0) {
    // libnftables reports in text only; a missing object and a refused permission matter.
    if (lastError_.find("No such file") != std::string::npos) {
      SetLastError(ENOENT);
    } else if (lastError_.find("Operation not permitted") != std::string::npos) {
      SetLastError(EPERM);
    } else {
      SetLastError(EIO);
    }
    return false;
  }
  return true;
}

// Takes over the blocks of a table that exists while the journal's files do not, by adding them to
// the journal. A missing set is success with nothing to do; any other failure stops EnsureLocked
// before the rebuild would delete the table.
bool NftablesFirewallRules::ImportOldSetLocked() {
  std::string output;
  if (!RunLocked(std::string("list set ") + kTable + " " + kSet4, &output)) {
    return LastError() == ENOENT;  // no older table: nothing to take over
  }
  Json::Value parsed;
  if (!FromJson(output, &parsed)) {
    SetLastError(EIO);
    return false;
  }
  std::vector<FwRule> found;
  for (const Json::Value& item : parsed["nftables"]) {
    if (!item.isMember("set")) continue;
    for (const Json::Value& elem : item["set"]["elem"]) {
      std::string address, comment;
      // An element without a comment is listed as a bare string, one with a comment as an object
      // around val and comment.
      if (elem.isString()) {
        address = elem.asString();
      } else if (elem.isObject() && elem["elem"]["val"].isString()) {
        address = elem["elem"]["val"].asString();
        comment = elem["elem"].get("comment", "").asString();
      } else {
        continue;
      }
      FwRule rule;
      size_t blank = comment.find(' ');
      if (comment.empty()) {
        rule.name = std::wstring(kDefaultNamePrefix) + Utf8ToWide(address);
      } else {
        rule.name = Utf8ToWide(comment.substr(0, blank));
        if (blank != std::string::npos) rule.description = Utf8ToWide(comment.substr(blank + 1));
      }
      rule.remoteAddresses = Utf8ToWide(address);
      found.push_back(Normalized(rule));
    }
  }
  return journal_.Modify([&](const RuleList&, std::vector<RuleChange>* changes) {
    for (const FwRule& rule : found) changes->push_back(RuleChange::Add(rule));
    return true;
  });
}

// Replaces the kernel's table by one made from rules and fills byKey_ and keyOf_ along the way,
// before the kernel has agreed; a failure empties them again. In the background true means only
// that the build has started, and JoinRebuildLocked delivers the outcome.
bool NftablesFirewallRules::RebuildLocked(const RuleList& rules, bool background) {
  std::string ports;
  for (uint16_t port : ports_) {
    if (!ports.empty()) ports += ", ";
    ports += std::to_string(port);
  }
  std::string t;
  const std::string table(kTable);
  // One transaction: whatever table was there is replaced by the journal's image at once, so
  // the host is never without protection in between.
  t += "add table " + table + "\n";
  // Deleting a missing table would fail the whole transaction, hence the add before it; the add
  // after it starts empty.
  t += "delete table " + table + "\n";
  t += "add table " + table + "\n";
  t += "add set " + table + " " + kSet4 + " { type ipv4_addr; }\n";
  t += "add set " + table + " " + kSet6 + " { type ipv6_addr; }\n";
  t += "add set " + table + " " + kSet6Net + " { type ipv6_addr; flags interval; }\n";
  t += "add chain " + table +
       " input { type filter hook input priority filter; policy accept; }\n";
  for (const auto& [family, set] : {std::pair<const char*, const char*>{"ip", kSet4},
                                    {"ip6", kSet6},
                                    {"ip6", kSet6Net}}) {
    const std::string match = "tcp dport { " + ports + " } " + family + " saddr @" + set;
    // The log rule must come first and carry the limit alone. Logging does not end a packet's way,
    // and packets over the limit merely miss this rule, so both kinds reach the drop below. At 10
    // a second, 1000 packets a second from one set leave about 10 records a second, and all 1000
    // are dropped.
    t += "add rule " + table + " input " + match + " limit rate " + std::to_string(logRate_) +
         "/second log group " + std::to_string(logGroup_) + "\n";
    t += "add rule " + table + " input " + match + " counter drop\n";
  }
  byKey_.clear();
  keyOf_.clear();
  byKey_.reserve(rules.ruleCount());
  keyOf_.reserve(rules.ruleCount());
  ElementCommands add;
  Element element;
  std::string comment;
  // Straight from the rule lines: at a start with many blocks this is most of the work.
  rules.ForEachRuleLine([&](std::string_view line) {
    std::string_view f[kRuleLineFields];
    if (!SplitRuleLine(line, f)) return;
    const bool inbound = f[9] == "1" || f[9] == "true";
    const bool allow = f[10] == "1" || f[10] == "true";
    std::string name = RuleFieldText(f[0]);
    if (!inbound || allow ||
        !ElementOfText(name, RuleFieldText(f[1]), RuleFieldText(f[8]), &element, &comment)) {
      return;  // nothing the kernel can hold
    }
    // One rule per address (changes keep it so; a hand edit may not): the first one counts.
    if (!byKey_.emplace(element.key, name).second) return;
    keyOf_[std::move(name)] = element.key;
    add.Add(element.set, element.key, comment);
  });
  add.Append("add", &t);
  if (background) {
    // The kernel takes its time with many elements; the caller goes on with the journal and
    // the next use of the kernel waits for it (JoinRebuildLocked).
    JoinRebuildLocked();
    // Kept in a member because the thread reads it after this call has returned. The join above is
    // needed because assigning to a joinable std::thread ends the process.
    rebuildCommand_ = std::move(t);
    try {
      rebuild_ = std::thread([this] {
        rebuildOk_ = RunNowLocked(rebuildCommand_, nullptr);
        rebuildError_ = LastError();
      });
      return true;
    } catch (const std::system_error&) {
      t = std::move(rebuildCommand_);  // no thread: here and now
    }
  }
  if (!RunLocked(t, nullptr)) {
    byKey_.clear();
    keyOf_.clear();
    return false;
  }
  return true;
}

// Builds the image once and then answers from ensured_. With background, ensured_ is set as soon
// as the build starts; JoinRebuildLocked takes it back on failure.
bool NftablesFirewallRules::EnsureLocked(bool background) {
  if (ensured_) return true;
  if (!portsValid_) {
    SetLastError(EINVAL);
    return false;
  }
  // Either file shows that the journal is already in use and wins over the kernel's table. The
  // import has to come before the rebuild, which deletes that table.
  if (!PathExists(journal_.snapshotPath()) && !PathExists(journal_.journalPath()) &&
      !ImportOldSetLocked()) {
    return false;
  }
  bool built = false;
  if (!journal_.Read([&](const RuleList& rules) { built = RebuildLocked(rules, background); })) {
    return false;
  }
  ensured_ = built;
  return built;
}

// rules is the list before the change, because Modify applies the changes only after decide
// returns; so a rebuild from it still lacks the change and the command is run again, once.
bool NftablesFirewallRules::RunChangeLocked(const std::string& command, const RuleList& rules) {
  if (RunLocked(command, nullptr)) return true;
  if (LastError() != ENOENT) return false;
  // Our table went away (flushed, deleted): put the journal's image back, then the change.
  ensured_ = false;
  if (!RebuildLocked(rules)) return false;
  ensured_ = true;
  return RunLocked(command, nullptr);
}

bool NftablesFirewallRules::EnumRules(std::wstring_view prefix, std::vector<FwRule>* rules) {
  if (rules == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The rules come from the journal: the kernel's image may still be in the making.
  if (!EnsureLocked(/*background=*/true)) return false;
  rules->clear();
  return journal_.Read([&](const RuleList& list) {
    list.ForEachRule([&](const FwRule& r) {
      if (StartsWithNoCase(r.name, prefix)) rules->push_back(r);
    });
  });
}

bool NftablesFirewallRules::AddRule(const FwRule& rule) { return AddRules({rule}); }

bool NftablesFirewallRules::AddRules(const std::vector<FwRule>& rules) {
  std::lock_guard<std::mutex> lock(mu_);
  return StoreLocked(rules);
}

// One transaction takes all rules or none and does not say which one was at fault, so after a
// failure the base class's version gets the same rules and fills errors. A single rule goes there
// at once.
void NftablesFirewallRules::AddRuleBatch(const std::vector<FwRule>& rules,
                                         std::vector<uint32_t>* errors) {
  if (rules.size() > 1 && AddRules(rules)) {
    errors->assign(rules.size(), 0);
    return;
  }
  FirewallRules::AddRuleBatch(rules, errors);
}

// Checks all rules before anything changes, works out which held rules give way, then swaps the
// elements in one kernel transaction inside journal_.Modify, and updates the maps last.
bool NftablesFirewallRules::StoreLocked(const std::vector<FwRule>& wanted) {
  if (wanted.empty()) return true;
  std::vector<FwRule> rules;
  std::vector<Element> elements;
  ElementCommands keys, added;
  for (const FwRule& r : wanted) {
    Element element;
    std::string comment;
    if (!ElementOf(r, &element, &comment)) return false;
    rules.push_back(Normalized(r));
    keys.Add(element.set, element.key);
    added.Add(element.set, element.key, comment);
    elements.push_back(std::move(element));
  }
  if (!EnsureLocked()) return false;
  // The rules that the new ones replace: those of the same addresses or names.
  std::vector<std::wstring> replaced;
  ElementCommands replacedKeys;
  std::set<std::wstring> replacedNames;
  std::set<std::string> replacedKeySet;
  for (size_t i = 0; i < rules.size(); ++i) {
    auto byKey = byKey_.find(elements[i].key);
    // A held rule gives way when it shares an address or a name. If A holds address x and B holds
    // y, storing B on x replaces A and B, and the elements x and y are both removed before x is
    // added again.
    if (byKey != byKey_.end()) replacedNames.insert(Utf8ToWide(byKey->second));
    replacedNames.insert(rules[i].name);
  }
  for (const auto& name : replacedNames) {
    replaced.push_back(name);
    auto key = keyOf_.find(WideToUtf8(name));
    Element old;
    if (key != keyOf_.end() && replacedKeySet.insert(key->second).second &&
        ElementOfKey(key->second, &old)) {
      replacedKeys.Add(old.set, old.key);
    }
  }
  std::string command;
  AppendRemoval(replacedKeys, &command);
  // The new keys are removed even when the maps do not know them, since adding an element that is
  // already there would leave its old comment in place.
  AppendRemoval(keys, &command);
  added.Append("add", &command);
  bool kernelDone = false;
  const bool ok = journal_.Modify([&](const RuleList& list, std::vector<RuleChange>* changes) {
    for (const auto& name : replaced) {
      if (list.Has(name)) changes->push_back(RuleChange::Remove(name));
    }
    for (const FwRule& r : rules) changes->push_back(RuleChange::Add(r));
    // The kernel goes first: if it refuses, decide returns false and the journal stays as it was.
    kernelDone = RunChangeLocked(command, list);
    return kernelDone;
  });
  if (!ok) {
    // The kernel took a change the journal could not keep: rebuild the image at the next call.
    if (kernelDone) ensured_ = false;
    return false;
  }
  // Only now do kernel and journal agree. A rebuild inside RunChangeLocked may have refilled the
  // maps from the old list, so the replaced names are taken out here, afterwards.
  for (const auto& name : replaced) ForgetLocked(name);
  for (size_t i = 0; i < rules.size(); ++i) {
    ForgetLocked(rules[i].name);
    auto previous = byKey_.find(elements[i].key);
    if (previous != byKey_.end()) keyOf_.erase(previous->second);
    const std::string name = WideToUtf8(rules[i].name);
    byKey_[elements[i].key] = name;
    keyOf_[name] = elements[i].key;
  }
  return true;
}

void NftablesFirewallRules::ForgetLocked(const std::wstring& wideName) {
  const std::string name = WideToUtf8(wideName);
  auto key = keyOf_.find(name);
  if (key == keyOf_.end()) return;
  auto byKey = byKey_.find(key->second);
  // Another rule may have taken the address since; its entry stays.
  if (byKey != byKey_.end() && byKey->second == name) byKey_.erase(byKey);
  keyOf_.erase(key);
}

bool NftablesFirewallRules::ElementOfKey(const std::string& key, Element* element) const {
  std::string ignored;
  // The name x is there because an empty name is refused; only set and key of the result matter.
  return ElementOfText("x", "", key, element, &ignored);
}

bool NftablesFirewallRules::UpdateRule(const FwRule& wanted) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!EnsureLocked()) return false;
  FwRule current;
  bool found = false;
  if (!journal_.Read([&](const RuleList& list) { found = list.First(wanted.name, &current); })) {
    return false;
  }
  if (!found) {
    SetLastError(ENOENT);
    return false;
  }
  return StoreLocked({MergeRuleUpdate(current, wanted)});
}

bool NftablesFirewallRules::RemoveRule(std::wstring_view name) {
  return RemoveRules({std::wstring(name)});
}

bool NftablesFirewallRules::RemoveRules(const std::vector<std::wstring>& names) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!EnsureLocked()) return false;
  ElementCommands keys;
  for (const auto& name : names) {
    auto key = keyOf_.find(WideToUtf8(name));
    Element element;
    if (key != keyOf_.end() && ElementOfKey(key->second, &element)) {
      keys.Add(element.set, element.key);
    }
  }
  std::string command;
  AppendRemoval(keys, &command);
  bool kernelDone = false;
  const bool ok = journal_.Modify([&](const RuleList& list, std::vector<RuleChange>* changes) {
    for (const auto& name : names) {
      if (list.Has(name)) changes->push_back(RuleChange::Remove(name));
    }
    // A rule without an element in the maps, such as one a rebuild skipped, needs no kernel
    // command but is still removed from the journal.
    kernelDone = command.empty() || RunChangeLocked(command, list);
    return kernelDone;
  });
  if (!ok) {
    // The kernel has dropped elements whose rules the journal still holds, so the next
    // EnsureLocked puts them back.
    if (kernelDone) ensured_ = false;
    return false;
  }
  for (const auto& name : names) ForgetLocked(name);
  return true;
}

bool NftablesFirewallRules::IsFirewallEnabled(bool* enabled) {
  if (enabled == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!EnsureLocked()) return false;
  *enabled = false;
  // The chains only: listing a chain's rules would make libnftables fetch every element of
  // the sets they name.
  std::string output;
  if (!RunLocked("list chains inet", &output)) return false;
  Json::Value parsed;
  if (!FromJson(output, &parsed)) {
    SetLastError(EIO);
    return false;
  }
  for (const Json::Value& item : parsed["nftables"]) {
    const Json::Value& chain = item["chain"];
    // The listing covers the chains of all inet tables, so table and name are compared; the hook
    // too, because a chain that hangs on no hook gets no packets by itself.
    if (chain.isObject() && chain["table"].asString() == "corvane" &&
        chain["name"].asString() == "input" && chain["hook"].asString() == "input") {
      *enabled = true;
    }
  }
  return true;
}

bool NftablesFirewallRules::Repair() {
  bool enabled = false;
  if (!IsFirewallEnabled(&enabled)) return false;
  if (enabled) return true;
  // IsFirewallEnabled takes mu_ itself, so the lock comes only after it.
  std::lock_guard<std::mutex> lock(mu_);
  // Forces the rebuild that EnsureLocked would skip; without background its result is the kernel's
  // answer.
  ensured_ = false;
  return EnsureLocked();
}

bool NftablesFirewallRules::EnableDroppedLogging() {
  std::lock_guard<std::mutex> lock(mu_);
  if (dropLog_ == nullptr) {
    const int maxMiB = PlatformSettingInt(L"firewall_log_max_mb", 16);
    // The group must be the one in the log rules of RebuildLocked. A setting of 16 shifted by 20
    // bits is 16777216 bytes; 0 or less takes the default.
    dropLog_ = std::make_unique<NflogWriter>(
        logGroup_, FirewallLogPath(), SystemClock(),
        maxMiB > 0 ? static_cast<uint64_t>(maxMiB) << 20 : NflogWriter::kDefaultMaxLogBytes);
  }
  return dropLog_->Start();
}

}  // namespace platform
