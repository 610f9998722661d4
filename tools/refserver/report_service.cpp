/*
 * Reads the frames of a reporting connection until it ends, journals the reports that are not
 * resends and derives per-agent state from them. Handle ties the connection to the agent of its
 * first frame and passes that agent's frames to Accept, which checks for a resend first, then
 * journals, then updates the fleet state from heartbeats, blocked-address lists and, through
 * KeepWardenEvent, block events. mu_ guards the set of agents whose blocking heartbeat is awaited:
 * ExpectHeartbeat adds to it and Accept takes from it.
 */
#include "tools/refserver/report_service.h"

#include "tools/refserver/admin_json.h"
#include "tools/refserver/frame_reader.h"
#include "tools/refserver/warden_wire.h"

namespace refserver {
namespace {

constexpr uint32_t kHeartbeat = 1;
constexpr int64_t kEventUnblocked = 3;
constexpr int64_t kEventBlocked = 4;
constexpr uint64_t kFeatureBlocking = 2;  // the module's failed-logon blocking (cd) runs

// Whether the heartbeat says the agent can take a firewall rule now: an agent without a policy
// yet, or with the blocking switched off, answers a rule with an error.
bool HeartbeatShowsBlocking(const std::string& body) {
  Json::Value v;
  // Tests one bit of the mask: features 3 passes (3 & 2 = 2), features 1 does not. A body that
  // does not parse as a JSON object counts as not blocking.
  return ParseJsonObject(body, &v) && (DecimalMember(v, "features") & kFeatureBlocking) != 0;
}

}  // namespace

void ReportService::ExpectHeartbeat(const std::string& agentId) {
  std::lock_guard<std::mutex> lock(mu_);
  expectHeartbeat_.insert(agentId);
}

bool ReportService::AwaitingHeartbeat(const std::string& agentId) const {
  std::lock_guard<std::mutex> lock(mu_);
  return expectHeartbeat_.count(agentId) != 0;
}

void ReportService::Handle(const std::shared_ptr<Connection>& conn) {
  const std::string where = "[report] " + conn->peer() + ": ";
  // The process id keeps this name distinct from those of other processes sharing the state, whose
  // counters also start at 1; the resend check relies on that.
  const std::string connection = state_->processId() + ":" + std::to_string(++connections_);
  std::string owner;  // the agent of this connection, known from its first frame
  for (;;) {
    std::string agentId, error;
    MessageText message;
    FrameRead state = ReadAgentFrame(*conn, *registry_, &agentId, &message, &error);
    if (state != FrameRead::kFrame) {
      console_->Line(where + (owner.empty() ? std::string() : "agent " + owner + " ") +
                     (state == FrameRead::kEnded ? "disconnected" : error + "; closed"));
      break;
    }
    if (owner.empty()) {
      owner = agentId;
      registry_->AddReportConnection(owner, 1);
    } else if (agentId != owner) {
      console_->Line(where + "frame of agent " + agentId + " on the connection of " + owner +
                     "; closed");
      break;
    }
    Accept(agentId, connection, message.msgId, message.body, where);
  }
  // Balances the +1 made at the first frame. A connection that ended before a valid frame has no
  // owner and was never counted.
  if (!owner.empty()) registry_->AddReportConnection(owner, -1);
}

void ReportService::Accept(const std::string& agentId, const std::string& connection,
                           uint32_t type,
                           const std::string& body, const std::string& where) {
  const int64_t now = WallClockMs();
  if (dedup_.IsResend(agentId, connection, type, body, now)) {
    console_->Line(where + "agent " + agentId + " report type " + std::to_string(type) +
                   " dropped: the same bytes came on an earlier connection (sent again): " +
                   EscapeForLog(body, 256));
    return;
  }
  ReportRecord record;
  record.agentId = agentId;
  record.type = type;
  record.body = body;
  uint64_t seq = journal_->AddReport(std::move(record));
  console_->Line(where + "agent " + agentId + " report " + std::to_string(seq) + " type " +
                 std::to_string(type) + ": " + EscapeForLog(body));
  if (type == kHeartbeat) {
    state_->SetHeartbeat(agentId, body, now);
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The order matters: a heartbeat without the blocking bit must leave the entry in place for
      // a later one. erase returns nonzero just once per entry, so the hook runs once for each
      // expectation.
      first = HeartbeatShowsBlocking(body) && expectHeartbeat_.erase(agentId) != 0;
    }
    // Runs after mu_ is released, so the hook may call ExpectHeartbeat or AwaitingHeartbeat
    // without deadlocking.
    if (first && hooks_.onFirstHeartbeat) hooks_.onFirstHeartbeat(agentId);
  } else if (type == kWardenBlockedList) {
    std::string list, why;
    BlockedListAssembler::Outcome outcome = lists_.Feed(agentId, body, &list, &why);
    if (!why.empty()) {
      console_->Line(where + "agent " + agentId + " blocked-address list: " + why);
    }
    // Other outcomes leave the list stored earlier untouched.
    if (outcome == BlockedListAssembler::Outcome::kWhole ||
        outcome == BlockedListAssembler::Outcome::kComplete) {
      state_->SetBlockedList(agentId, list, now);
      if (outcome == BlockedListAssembler::Outcome::kComplete) {
        console_->Line(where + "agent " + agentId + " blocked-address list assembled (" +
                       std::to_string(list.size()) + " bytes)");
      }
    }
  } else if (type == kWardenEventReport) {
    KeepWardenEvent(agentId, body);
  }
}

void ReportService::KeepWardenEvent(const std::string& agentId, const std::string& body) {
  Json::Value v;
  std::string error;
  // Accept has already journaled the report, so one that does not decode loses just its effect on
  // the blocks.
  if (!DecodeWardenReport(kWardenEventReport, body, &v, &error)) return;
  const int64_t event = v["event_code"].asInt64();
  const std::string ip = v["ip"].asString();
  if (event == kEventBlocked) {
    uint64_t minutes = v["permanent"].asBool() ? kPermanentMinutes : v["period_minutes"].asUInt64();
    uint64_t begin = v["time"].asUInt64();
    // Stored before the hook runs, so code reached from the hook can already find this block in
    // the state.
    state_->PutBlock(BlockInfo{agentId, ip, begin, minutes, v["count"].asUInt64(), "local"});
    if (hooks_.onLocalBlock) hooks_.onLocalBlock(agentId, ip, begin, minutes);
  } else if (event == kEventUnblocked) {
    state_->RemoveBlock(agentId, ip);
  }
}

}  // namespace refserver
