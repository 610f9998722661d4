// Reads the channel frames an agent sends: waits (without limit) for a frame to begin, then
// wants the rest within kIoTimeoutMs; checks the length bounds, names the agent and opens the
// envelope with that agent's current channel key.
#pragma once

#include <string>

#include "tools/refserver/agent_registry.h"
#include "tools/refserver/channel_wire.h"
#include "tools/refserver/tcp_server.h"

namespace refserver {

enum class FrameRead {
  kFrame,   // *agentId and *message are set
  kEnded,   // the peer closed (or the server shut the connection) between frames
  kBroken,  // anything else; *error says what
};

FrameRead ReadAgentFrame(Connection& conn, const AgentRegistry& registry, std::string* agentId,
                         MessageText* message, std::string* error);

}  // namespace refserver
