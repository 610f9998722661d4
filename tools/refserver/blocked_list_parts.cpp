/*
 * Joins the parts of each agent's list, keyed by agent id. Feed parses the JSON before taking mu_,
 * then either returns a whole list at once or creates, extends or removes the agent's entry in
 * partial_. An entry exists only while a list is incomplete: completion and every broken rule
 * erase it, so after an error the agent has to start again at part 1 or send a whole list.
 */
#include "tools/refserver/blocked_list_parts.h"

#include "tools/refserver/admin_json.h"

namespace refserver {
namespace {

// Negative, fractional and non-numeric values fail here, before the conversion.
bool PartNumber(const Json::Value& v, uint64_t* out) {
  if (!v.isIntegral() || !v.isUInt64()) return false;
  *out = v.asUInt64();
  return true;
}

}  // namespace

BlockedListAssembler::Outcome BlockedListAssembler::Feed(const std::string& agentId,
                                                         const std::string& body, std::string* list,
                                                         std::string* why) {
  why->clear();
  Json::Value root;
  if (!ParseJsonObject(body, &root) || !root["iplist"].isString()) {
    *why = "a blocked-address list without an \"iplist\" text";
    return Outcome::kBroken;
  }
  const std::string text = root["iplist"].asString();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = partial_.find(agentId);
  const bool assembling = it != partial_.end();
  // Part next - 1 is the last one kept: with next 3 and parts 5 this reads "part 2 of 5
  // discarded". It is built now because the branches below erase the entry.
  const std::string pending = assembling ? "part " + std::to_string(it->second.next - 1) + " of " +
                                               std::to_string(it->second.parts) + " discarded"
                                         : std::string();
  if (!root.isMember("part")) {
    if (assembling) {
      *why = "a whole list came while one was assembled: " + pending;
      partial_.erase(it);
    }
    *list = text;
    return Outcome::kWhole;
  }
  uint64_t k = 0, n = 0;
  if (!PartNumber(root["part"], &k) || !PartNumber(root["parts"], &n) || k == 0 || n == 0 ||
      k > n || n > kMaxBlockedListParts) {
    *why = "part numbers out of range (part " + root["part"].toStyledString().substr(0, 24) + ")";
    if (assembling) {
      *why += "; " + pending;
      partial_.erase(it);
    }
    return Outcome::kBroken;
  }
  if (k == 1) {
    if (assembling) *why = "a new part 1 came: " + pending;
    Partial& p = partial_[agentId];
    // Part 1 is stored already, so part 2 is expected next. A list with n = 1 therefore passes the
    // completion test below at once.
    p = Partial{2, n, text};
  } else if (!assembling || it->second.next != k || it->second.parts != n) {
    *why = "part " + std::to_string(k) + " of " + std::to_string(n) + " out of order";
    if (assembling) {
      *why += "; " + pending;
      partial_.erase(it);
    }
    return Outcome::kBroken;
  } else {
    Partial& p = it->second;
    // The extra 1 leaves room for the comma that may be put between the parts.
    if (p.text.size() + text.size() + 1 > kMaxBlockedListBytes) {
      *why = "the list grows beyond " + std::to_string(kMaxBlockedListBytes) + " bytes; " + pending;
      partial_.erase(it);
      return Outcome::kBroken;
    }
    // Empty parts add no comma, so "a", "" and "b" join to "a,b" without an empty entry.
    if (!p.text.empty() && !text.empty()) p.text += ",";
    p.text += text;
    p.next++;
  }
  Partial& p = partial_[agentId];
  // After the last of 3 parts next is 4, which exceeds parts and marks the list complete.
  if (p.next <= p.parts) return Outcome::kPart;
  *list = std::move(p.text);
  // p refers into the map, so its text has to be moved out before the entry is erased.
  partial_.erase(agentId);
  return Outcome::kComplete;
}

}  // namespace refserver
