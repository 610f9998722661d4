// Frames of the command and reporting channels, as pure functions over bytes.
//
// Every integer is 32-bit little-endian; the agent id field is the first 16 bytes of the agent
// id, zero-padded.
//   hello (agent -> command server, once per connection, plain): 20, id field, 0
//   agent frame (answers and reports): 16 + E, id field, AES envelope (E bytes) of the text
//   server frame (commands): L (20..1048576), target id field, AES envelope of the text
// A message text is the message id in decimal, a line feed and the body bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/common/comm/mycipher.h"

namespace comm {

constexpr uint32_t kAgentIdFieldBytes = 16;
constexpr uint32_t kHelloFrameBytes = 24;
constexpr uint32_t kFrameHeaderBytes = 4 + kAgentIdFieldBytes;
// Bounds of the length L that starts a server frame.
constexpr uint32_t kServerFrameMinLength = kAgentIdFieldBytes + cipher::kEnvelopeHeaderBytes;
constexpr uint32_t kServerFrameMaxLength = 1048576;

// The 16-byte id field: the first 16 bytes of agentId, zero-padded.
void WriteAgentIdField(std::string_view agentId, uint8_t field[kAgentIdFieldBytes]);

std::string BuildHelloFrame(std::string_view agentId);

// "msgId\nbody": the text an agent frame carries.
std::string BuildMessageText(uint32_t msgId, const uint8_t* body, size_t length);

// The whole agent frame (20 + E bytes) for msgId and body, encrypted with schedule. False only
// when the envelope could not be made (logged by the cipher layer).
bool BuildAgentFrame(uint32_t msgId, const uint8_t* body, size_t length, std::string_view agentId,
                     const cipher::AesSchedule& schedule, std::string* frame);

enum class ServerFrameStatus {
  kOk,
  kTooShort,     // L below kServerFrameMinLength
  kNotForMe,     // the target is another agent
  kBadEnvelope,  // the AES envelope does not open
};

// Decodes the L bytes that follow a server frame's length field. The target is compared with
// the id field's text (the first 16 bytes of agentId) without regard to case; *target gets it (up
// to its first zero byte) in every case but kTooShort. On kOk *text holds the message text and one
// NUL byte.
ServerFrameStatus DecodeServerFrame(const uint8_t* rest, uint32_t length, std::string_view agentId,
                                    const cipher::AesSchedule& schedule, std::string* target,
                                    cipher::ByteBuffer* text);

}  // namespace comm
