// The reporting server: keeps every frame an agent sends (type, body, arrival order) and
// prints it. It never sends anything: the agent takes any data from us as a broken channel.
#pragma once

#include <memory>

#include "tools/refserver/agent_registry.h"
#include "tools/refserver/console.h"
#include "tools/refserver/journal.h"
#include "tools/refserver/tcp_server.h"

namespace refserver {

class ReportService {
 public:
  ReportService(AgentRegistry* registry, Journal* journal, Console* console)
      : registry_(registry), journal_(journal), console_(console) {}

  // The TcpServer handler: frames until the connection ends; all of one agent.
  void Handle(const std::shared_ptr<Connection>& conn);

 private:
  AgentRegistry* const registry_;
  Journal* const journal_;
  Console* const console_;
};

}  // namespace refserver
