// The command server: each agent keeps one command connection (announced by its hello
// frame); the admin sends commands down it and the agent's answers come back on it, one per
// command and in order, so each answer is linked to the oldest command still unanswered.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/refserver/agent_registry.h"
#include "tools/refserver/console.h"
#include "tools/refserver/journal.h"
#include "tools/refserver/tcp_server.h"

namespace refserver {

class CommandService {
 public:
  CommandService(AgentRegistry* registry, Journal* journal, FleetState* state, Console* console)
      : registry_(registry), journal_(journal), state_(state), console_(console) {}

  // Called on the connection's thread once an agent's command channel is up (before its
  // first frame is read). Set before the listeners start.
  void SetOnConnected(std::function<void(const std::string& agentId)> fn) {
    onConnected_ = std::move(fn);
  }

  // The TcpServer handler: hello, then answers until the connection ends. A newer
  // connection of the same agent replaces (closes) the older one.
  void Handle(const std::shared_ptr<Connection>& conn);

  struct SendResult {
    int status = 200;  // HTTP-like: 200 sent, 202 handed to the server process holding the
                       // agent's channel, 400 bad request, 404 unknown, 409 not connected,
                       // 503 the send failed
    std::string error;
    std::string agentId;
    uint64_t command = 0;  // the command's journal sequence number
  };
  // Sends "msgId\nbody" to the agent (empty agentId: the only agent connected now).
  // `target` replaces the frame's 16-byte target field when not empty, so a test can send a
  // frame addressed to another agent. An agent connected to another server process sharing
  // the fleet state gets the command through that process. Thread-safe.
  SendResult Send(const std::string& agentId, uint32_t msgId, const std::string& body,
                  const std::string& target = std::string());
  // A fleet-state event "cmd <process> <agent> <msgid> <body>": sent when this process holds
  // the agent's channel, ignored otherwise.
  void HandleRelay(const std::string& event);

  std::vector<std::string> ConnectedAgents() const;

 private:
  struct Session {
    std::shared_ptr<Connection> conn;
    std::string agentId;
    std::mutex mu;                 // orders sends and the pending list
    std::deque<uint64_t> pending;  // GUARDED_BY(mu): commands sent, oldest first
  };

  void Serve(const std::shared_ptr<Session>& session);

  AgentRegistry* const registry_;
  Journal* const journal_;
  FleetState* const state_;
  Console* const console_;
  std::function<void(const std::string&)> onConnected_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // GUARDED_BY(mu_), by agent id
};

}  // namespace refserver
