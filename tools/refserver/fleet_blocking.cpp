/*
 * Spreads an address blocked by one agent to the others as a rule with a duration, after working
 * out the time left and the allowlist match. OnLocalBlock stores the block and then offers it to
 * the connected agents; OnConnected offers the stored blocks to one agent that has come up. Both
 * end in Offer, which decides for a single agent, sends the rule and records it in FleetState with
 * origin "fleet".
 */
#include "tools/refserver/fleet_blocking.h"

#include <arpa/inet.h>
#include <json/value.h>

#include <cstring>

#include "tools/refserver/admin_json.h"

namespace refserver {
namespace {

// The address as 16 bytes (IPv4 mapped into ::ffff:0:0/96) and the offset of its own bits.
bool AddressBytes(const std::string& text, unsigned char out[16], int* familyBits) {
  // When neither family parses, out and familyBits are left untouched.
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    *familyBits = 32;
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out, &v6, 16);
    *familyBits = 128;
    return true;
  }
  return false;
}

// The families must match, or an IPv6 entry such as ::/0 would also cover the mapped IPv4
// addresses. An entry without a slash gets the full prefix length and so covers one address.
bool EntryCovers(const std::string& entry, const unsigned char addr[16], int addrBits) {
  std::string base = entry;
  int prefix = -1;
  size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    base = entry.substr(0, slash);
    std::string bits = entry.substr(slash + 1);
    // At most three digits reach std::stoi, so it cannot overflow; "/999" passes here and fails
    // against netBits below.
    if (bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    prefix = std::stoi(bits);
  }
  unsigned char net[16];
  int netBits = 0;
  if (!AddressBytes(base, net, &netBits) || netBits != addrBits) return false;
  if (prefix < 0) prefix = netBits;
  if (prefix > netBits) return false;
  int bits = prefix + (128 - netBits);  // IPv4 prefixes count from the mapped part
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((net[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

}  // namespace

int64_t RemainingMinutes(uint64_t begin, uint64_t minutes, uint64_t now) {
  if (minutes == kPermanentMinutes || minutes == 0xFFFFFFFFull) return -1;
  // Without this test the product or the sum could wrap and make a very long block look finished.
  if (minutes > (UINT64_MAX - begin) / 60) return INT32_MAX;
  uint64_t end = begin + minutes * 60;
  if (end <= now) return 0;
  // One second left gives 60 / 60 = 1 and 61 seconds give 120 / 60 = 2, so a block in its last
  // seconds is not mistaken for one that is over.
  uint64_t left = (end - now + 59) / 60;
  return left > INT32_MAX ? INT32_MAX : static_cast<int64_t>(left);
}

bool AllowlistCovers(const std::string& allowlist, const std::string& address) {
  unsigned char addr[16];
  int bits = 0;
  if (!AddressBytes(address, addr, &bits)) return false;
  size_t i = 0;
  while (i < allowlist.size()) {
    size_t end = allowlist.find_first_of(",; \t\r\n", i);
    if (end == std::string::npos) end = allowlist.size();
    if (end > i && EntryCovers(allowlist.substr(i, end - i), addr, bits)) return true;
    i = end + 1;
  }
  return false;
}

std::string FwRuleBody(const std::string& address, int64_t durationMinutes) {
  Json::Value body(Json::objectValue);
  body["ip"] = address;
  body["duration"] = static_cast<Json::Int>(durationMinutes);
  return CompactJson(body);
}

FleetBlocker::FleetBlocker(FleetState* state, AgentRegistry* registry, SendFn send,
                           Console* console, std::function<uint64_t()> nowSeconds,
                           StartingFn starting)
    : state_(state),
      registry_(registry),
      send_(std::move(send)),
      console_(console),
      now_(std::move(nowSeconds)),
      starting_(std::move(starting)) {}

void FleetBlocker::OnLocalBlock(const std::string& agentId, const std::string& address,
                                uint64_t begin, uint64_t minutes) {
  if (!state_->FleetBlocking()) return;
  FleetBlock block{address, agentId, begin, minutes};
  uint64_t now = now_();
  if (RemainingMinutes(begin, minutes, now) == 0) return;
  // Said before the block is stored: an agent connecting meanwhile may be sent it at once.
  console_->Line("[fleet] " + address + " blocked by agent " + agentId +
                 "; blocking it fleet-wide");
  // Stored before the loop, so that an agent passed over below as offline or still starting finds
  // it in OnConnected.
  state_->PutFleetBlock(block);
  for (const AgentView& a : registry_->List()) {
    if (a.agentId == agentId || !state_->Connected(state_->Status(a.agentId))) continue;
    if (starting_ && starting_(a.agentId)) continue;  // OnConnected sends it the stored block
    Offer(a.agentId, block, now);
  }
}

void FleetBlocker::OnConnected(const std::string& agentId) {
  uint64_t now = now_();
  for (const FleetBlock& block : state_->FleetBlocks()) {
    if (RemainingMinutes(block.begin, block.minutes, now) == 0) {
      state_->RemoveFleetBlock(block.address);
      continue;
    }
    Offer(agentId, block, now);
  }
}

// A block already recorded with origin "fleet" does not stop a resend: an agent that reconnects
// gets the rule again with the time now left.
void FleetBlocker::Offer(const std::string& agentId, const FleetBlock& block, uint64_t now) {
  if (agentId == block.sourceAgent) return;
  for (const BlockInfo& b : state_->Blocks(agentId)) {
    if (b.address == block.address && b.origin == "local") return;  // its own block stands
  }
  AgentStatus status = state_->Status(agentId);
  if (AllowlistCovers(status.allowlist, block.address)) {
    console_->Line("[fleet] " + block.address + " not sent to agent " + agentId +
                   ": its allowlist covers it");
    return;
  }
  int64_t left = RemainingMinutes(block.begin, block.minutes, now);
  if (left == 0) return;
  int result = send_(agentId, FwRuleBody(block.address, left));
  if (result != 200 && result != 202) {
    console_->Line("[fleet] " + block.address + " could not be sent to agent " + agentId);
    return;
  }
  // Recorded only once the send was accepted. The record starts at now, so a 60-minute block
  // offered 20 minutes in is kept as 40 minutes from now.
  state_->PutBlock(BlockInfo{agentId, block.address, now,
                             left < 0 ? kPermanentMinutes : static_cast<uint64_t>(left), 0,
                             "fleet"});
}

}  // namespace refserver
