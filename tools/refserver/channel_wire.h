// Frames of the command and reporting channels as bytes. Pure functions, no sockets.
//
//   hello (agent -> command server, plain, 24 bytes): 20, 16-byte agent id, 0
//   frame (both ways): length L, 16-byte agent id, AES envelope of L - 16 bytes
//   message text (inside the envelope): decimal message id, '\n', body
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace refserver {

constexpr size_t kAgentIdFieldBytes = 16;
constexpr size_t kHelloBytes = 24;
// Bounds on a frame's length field: the id and the smallest envelope, and 1 MiB.
constexpr uint32_t kMinFrameLength = 20;
constexpr uint32_t kMaxFrameLength = 1048576;

// The server commands this server sends.
constexpr uint32_t kMsgSyncPolicy = 5000;
constexpr uint32_t kMsgUploadLog = 5003;
constexpr uint32_t kMsgWardenFwRule = 5004;
constexpr uint32_t kMsgUpgrade = 5006;
constexpr uint32_t kMsgSyncFeatures = 5008;

// The first 16 bytes of the id, padded with zero bytes.
std::string AgentIdField(std::string_view agentId);
// The text of a 16-byte field up to its first zero byte.
std::string AgentIdFromField(std::string_view field);

bool ParseHello(std::string_view bytes, std::string* agentId, std::string* error);

// Checks a frame's length field.
bool CheckFrameLength(uint32_t length, std::string* error);
// Splits the bytes after the length field into the agent id and the envelope.
bool SplitFrame(std::string_view rest, std::string* agentId, std::string_view* envelope,
                std::string* error);
// Length field, the id's 16-byte field, envelope.
std::string BuildFrame(std::string_view agentId, std::string_view envelope);

struct MessageText {
  uint32_t msgId = 0;
  std::string body;
};
// The first line must be a non-zero decimal number below 2^32.
bool ParseMessageText(std::string_view text, MessageText* out, std::string* error);
std::string BuildMessageText(uint32_t msgId, std::string_view body);

}  // namespace refserver
