#include "tools/refserver/report_service.h"

#include "tools/refserver/frame_reader.h"

namespace refserver {

void ReportService::Handle(const std::shared_ptr<Connection>& conn) {
  const std::string where = "[report] " + conn->peer() + ": ";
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
    ReportRecord record;
    record.agentId = agentId;
    record.type = message.msgId;
    record.body = message.body;
    uint64_t seq = journal_->AddReport(std::move(record));
    console_->Line(where + "agent " + agentId + " report " + std::to_string(seq) + " type " +
                   std::to_string(message.msgId) + ": " + EscapeForLog(message.body));
  }
  if (!owner.empty()) registry_->AddReportConnection(owner, -1);
}

}  // namespace refserver
