// The "nftables" firewall backend (see firewall_nftables.h).
#include "base/include/platform/firewall/firewall_nftables.h"

#include <json/json.h>
#include <nftables/libnftables.h>

#include <cerrno>
#include <cwchar>
#include <limits>
#include <optional>
#include <sstream>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/firewall/nflog_writer.h"
#include "base/include/platform/json_parse.h"
#include "base/include/platform/net_address.h"
#include "base/include/platform/paths.h"

namespace platform {
namespace {

constexpr const char* kTable = "corvane";
constexpr const char* kSet = "blocked";
constexpr const char* kChain = "input";
constexpr std::wstring_view kDefaultNamePrefix = L"__corvane_";

std::string ToJson(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// libnftables' listing of our own table: as large as the table is (a set of 100,000 blocks is
// megabytes), so only its nesting is bounded.
bool FromJson(const std::string& text, Json::Value* v) {
  return ParseJson(text, v, {std::numeric_limits<size_t>::max(), kJsonMaxDepth}) == JsonStatus::kOk;
}

Json::Value Base(const char* name) {
  Json::Value v;
  v["family"] = "inet";
  v["table"] = kTable;
  v["name"] = name;
  return v;
}

Json::Value Command(const char* verb, const char* kind, Json::Value object) {
  Json::Value c;
  c[verb][kind] = std::move(object);
  return c;
}

bool IsDottedIpv4(const std::string& s) {
  std::optional<NetAddress> address = NetAddress::Parse(std::string_view(s));
  return address && address->isIpv4();
}

// The element for a rule, or false (EINVAL) when the rule cannot be stored as one.
bool ElementOf(const FwRule& rule, std::string* address, std::string* comment) {
  *address = WideToUtf8(rule.remoteAddresses);
  *comment = WideToUtf8(rule.name) + " " + WideToUtf8(rule.description);
  if (!rule.inbound || rule.allow || !IsDottedIpv4(*address) ||
      rule.name.find(L' ') != std::wstring::npos ||
      comment->size() > NftablesFirewallRules::kMaxCommentBytes ||
      comment->find('"') != std::string::npos) {
    SetLastError(EINVAL);
    return false;
  }
  return true;
}

Json::Value AddElement(const std::string& address, const std::string& comment) {
  Json::Value e = Base(kSet);
  Json::Value item;
  item["elem"]["val"] = address;
  item["elem"]["comment"] = comment;
  e["elem"].append(item);
  return Command("add", "element", e);
}

Json::Value DeleteElement(const std::string& address) {
  Json::Value e = Base(kSet);
  e["elem"].append(address);
  return Command("delete", "element", e);
}

bool StartsWithNoCase(const std::wstring& text, std::wstring_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsNoCase(std::wstring_view(text).substr(0, prefix.size()), prefix);
}

}  // namespace

NftablesFirewallRules::NftablesFirewallRules(std::string ports, unsigned logGroup)
    : ports_(std::move(ports)), logGroup_(logGroup) {
  ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx_ != nullptr) {
    nft_ctx_output_set_flags(ctx_, NFT_CTX_OUTPUT_JSON);
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
}

NftablesFirewallRules::~NftablesFirewallRules() {
  if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

std::unique_ptr<NftablesFirewallRules> NftablesFirewallRules::Configured() {
  std::string ports = WideToUtf8(PlatformSetting(L"protected_ports", L"22,3389,135,445"));
  unsigned long group = std::wcstoul(PlatformSetting(L"nflog_group", L"7").c_str(), nullptr, 10);
  if (group > 65535) group = 7;
  return std::make_unique<NftablesFirewallRules>(ports, static_cast<unsigned>(group));
}

std::string NftablesFirewallRules::LastNftError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastError_;
}

bool NftablesFirewallRules::RunLocked(const std::string& command, std::string* output) {
  if (ctx_ == nullptr) {
    SetLastError(ENOMEM);
    return false;
  }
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

bool NftablesFirewallRules::EnsureLocked() {
  if (ensured_) return true;
  Json::Value cmds(Json::arrayValue);
  Json::Value table;
  table["family"] = "inet";
  table["name"] = kTable;
  cmds.append(Command("add", "table", table));
  Json::Value set = Base(kSet);
  set["type"] = "ipv4_addr";
  cmds.append(Command("add", "set", set));
  Json::Value chain = Base(kChain);
  chain["type"] = "filter";
  chain["hook"] = "input";
  chain["prio"] = 0;
  chain["policy"] = "accept";
  cmds.append(Command("add", "chain", chain));
  cmds.append(Command("flush", "chain", Base(kChain)));
  Json::Value ports(Json::arrayValue);
  std::istringstream list(ports_);
  std::string port;
  while (std::getline(list, port, ',')) {
    if (port.empty() || port.find_first_not_of(" 0123456789") != std::string::npos) {
      SetLastError(EINVAL);
      return false;
    }
    ports.append(std::stoi(port));
  }
  if (ports.empty()) {
    SetLastError(EINVAL);
    return false;
  }
  Json::Value rule;
  rule["family"] = "inet";
  rule["table"] = kTable;
  rule["chain"] = kChain;
  Json::Value& expr = rule["expr"];
  Json::Value dport;
  dport["match"]["op"] = "==";
  dport["match"]["left"]["payload"]["protocol"] = "tcp";
  dport["match"]["left"]["payload"]["field"] = "dport";
  dport["match"]["right"]["set"] = ports;
  expr.append(dport);
  Json::Value saddr;
  saddr["match"]["op"] = "==";
  saddr["match"]["left"]["payload"]["protocol"] = "ip";
  saddr["match"]["left"]["payload"]["field"] = "saddr";
  saddr["match"]["right"] = std::string("@") + kSet;
  expr.append(saddr);
  Json::Value counter;
  counter["counter"] = Json::nullValue;
  expr.append(counter);
  Json::Value log;
  log["log"]["group"] = logGroup_;
  expr.append(log);
  Json::Value drop;
  drop["drop"] = Json::nullValue;
  expr.append(drop);
  cmds.append(Command("add", "rule", rule));
  Json::Value root;
  root["nftables"] = cmds;
  if (!RunLocked(ToJson(root), nullptr)) return false;
  ensured_ = true;
  return true;
}

bool NftablesFirewallRules::ListLocked(std::vector<FwRule>* rules) {
  Json::Value root;
  root["nftables"].append(Command("list", "set", Base(kSet)));
  std::string output;
  if (!RunLocked(ToJson(root), &output)) return false;
  Json::Value parsed;
  if (!FromJson(output, &parsed)) {
    SetLastError(EIO);
    return false;
  }
  for (const Json::Value& item : parsed["nftables"]) {
    if (!item.isMember("set")) continue;
    for (const Json::Value& elem : item["set"]["elem"]) {
      std::string address, comment;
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
      rule.protocol = 6;
      rule.localPorts = Utf8ToWide(ports_);
      rule.remotePorts = L"*";
      rule.localAddresses = L"*";
      rule.remoteAddresses = Utf8ToWide(address);
      rules->push_back(std::move(rule));
    }
  }
  return true;
}

bool NftablesFirewallRules::EnumRules(std::wstring_view prefix, std::vector<FwRule>* rules) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!EnsureLocked()) return false;
  std::vector<FwRule> all;
  if (!ListLocked(&all)) return false;
  rules->clear();
  for (auto& r : all) {
    if (StartsWithNoCase(r.name, prefix)) rules->push_back(std::move(r));
  }
  return true;
}

bool NftablesFirewallRules::AddRule(const FwRule& rule) { return AddRules({rule}); }

bool NftablesFirewallRules::AddRules(const std::vector<FwRule>& rules) {
  Json::Value cmds(Json::arrayValue);
  Json::Value add = Base(kSet);
  for (const FwRule& rule : rules) {
    std::string address, comment;
    if (!ElementOf(rule, &address, &comment)) return false;
    // Deleting first replaces the comment of a listed address; "add" of a missing element
    // before it makes the delete safe.
    Json::Value item;
    item["elem"]["val"] = address;
    item["elem"]["comment"] = comment;
    add["elem"].append(item);
  }
  if (rules.empty()) return true;
  Json::Value placeholder = Base(kSet);
  Json::Value keys = Base(kSet);
  for (const Json::Value& item : add["elem"]) {
    placeholder["elem"].append(item["elem"]["val"]);
    keys["elem"].append(item["elem"]["val"]);
  }
  cmds.append(Command("add", "element", placeholder));
  cmds.append(Command("delete", "element", keys));
  cmds.append(Command("add", "element", add));
  Json::Value root;
  root["nftables"] = cmds;
  std::lock_guard<std::mutex> lock(mu_);
  return EnsureLocked() && RunLocked(ToJson(root), nullptr);
}

bool NftablesFirewallRules::UpdateRule(const FwRule& wanted) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!EnsureLocked()) return false;
  std::vector<FwRule> all;
  if (!ListLocked(&all)) return false;
  for (const FwRule& current : all) {
    if (current.name != wanted.name) continue;
    FwRule merged = MergeRuleUpdate(current, wanted);
    std::string address, comment;
    if (!ElementOf(merged, &address, &comment)) return false;
    Json::Value root;
    root["nftables"].append(DeleteElement(WideToUtf8(current.remoteAddresses)));
    if (address != WideToUtf8(current.remoteAddresses)) {
      // The new address may be listed under another rule: replace that element as well.
      Json::Value placeholder = Base(kSet);
      placeholder["elem"].append(address);
      root["nftables"].append(Command("add", "element", placeholder));
      root["nftables"].append(DeleteElement(address));
    }
    root["nftables"].append(AddElement(address, comment));
    return RunLocked(ToJson(root), nullptr);
  }
  SetLastError(ENOENT);
  return false;
}

bool NftablesFirewallRules::RemoveRule(std::wstring_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!EnsureLocked()) return false;
  std::vector<FwRule> all;
  if (!ListLocked(&all)) return false;
  Json::Value keys = Base(kSet);
  for (const FwRule& r : all) {
    if (r.name == name) keys["elem"].append(WideToUtf8(r.remoteAddresses));
  }
  if (keys["elem"].empty()) return true;
  Json::Value root;
  root["nftables"].append(Command("delete", "element", keys));
  return RunLocked(ToJson(root), nullptr);
}

bool NftablesFirewallRules::IsFirewallEnabled(bool* enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!EnsureLocked()) return false;
  *enabled = false;
  Json::Value root;
  root["nftables"].append(Command("list", "chain", Base(kChain)));
  std::string output;
  if (!RunLocked(ToJson(root), &output)) {
    if (LastError() == ENOENT) return true;  // our table or chain is gone: not filtering
    return false;
  }
  Json::Value parsed;
  if (!FromJson(output, &parsed)) {
    SetLastError(EIO);
    return false;
  }
  bool hooked = false;
  bool dropping = false;
  for (const Json::Value& item : parsed["nftables"]) {
    if (item.isMember("chain") && item["chain"]["hook"].asString() == "input") hooked = true;
    if (item.isMember("rule")) {
      for (const Json::Value& e : item["rule"]["expr"]) {
        if (e.isMember("drop")) dropping = true;
      }
    }
  }
  *enabled = hooked && dropping;
  return true;
}

bool NftablesFirewallRules::EnableDroppedLogging() {
  std::lock_guard<std::mutex> lock(mu_);
  if (dropLog_ == nullptr) dropLog_ = std::make_unique<NflogWriter>(logGroup_, FirewallLogPath());
  return dropLog_->Start();
}

}  // namespace platform
