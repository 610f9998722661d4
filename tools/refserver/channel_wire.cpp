/*
 * Builds and takes apart the hello, the frames and the message text inside their envelopes,
 * leaving encryption to the caller. Outgoing data passes through BuildMessageText and then
 * BuildFrame, incoming data through SplitFrame and then ParseMessageText. The parsers set their
 * outputs only on success and describe a failure in *error.
 */
#include "tools/refserver/channel_wire.h"

#include "tools/refserver/auth_wire.h"
#include "tools/refserver/byte_order.h"

namespace refserver {

// An id of 16 bytes or more fills the field and leaves no terminating zero; longer ids lose their
// tail.
std::string AgentIdField(std::string_view agentId) {
  std::string field(agentId.substr(0, kAgentIdFieldBytes));
  field.resize(kAgentIdFieldBytes, '\0');
  return field;
}

std::string AgentIdFromField(std::string_view field) {
  field = field.substr(0, kAgentIdFieldBytes);
  // Without a zero byte find returns npos, and substr then keeps all 16 bytes.
  return std::string(field.substr(0, field.find('\0')));
}

bool ParseHello(std::string_view bytes, std::string* agentId, std::string* error) {
  if (bytes.size() != kHelloBytes) {
    *error = "hello of " + std::to_string(bytes.size()) + " bytes";
    return false;
  }
  // The length field does not count itself, hence 24 - 4 = 20. The zero word at offset 20 follows
  // the 4-byte length and the 16-byte id.
  if (ReadLe32(bytes, 0) != kHelloBytes - 4 || ReadLe32(bytes, 20) != 0) {
    *error = "hello of invalid layout";
    return false;
  }
  std::string id = AgentIdFromField(bytes.substr(4, kAgentIdFieldBytes));
  if (id.empty()) {
    *error = "hello with an empty agent id";
    return false;
  }
  *agentId = std::move(id);
  return true;
}

bool CheckFrameLength(uint32_t length, std::string* error) {
  if (length < kMinFrameLength || length > kMaxFrameLength) {
    *error = "frame length " + std::to_string(length) + " outside " +
             std::to_string(kMinFrameLength) + ".." + std::to_string(kMaxFrameLength);
    return false;
  }
  return true;
}

// The envelope is a view into rest, so the caller's buffer must outlive it, while the agent id is
// copied.
bool SplitFrame(std::string_view rest, std::string* agentId, std::string_view* envelope,
                std::string* error) {
  if (rest.size() < kMinFrameLength) {
    *error = "frame of " + std::to_string(rest.size()) + " bytes is too short";
    return false;
  }
  std::string id = AgentIdFromField(rest.substr(0, kAgentIdFieldBytes));
  if (id.empty()) {
    *error = "frame with an empty agent id";
    return false;
  }
  *agentId = std::move(id);
  *envelope = rest.substr(kAgentIdFieldBytes);
  return true;
}

std::string BuildFrame(std::string_view agentId, std::string_view envelope) {
  std::string out;
  // A 32-byte envelope gives the length 48 and a frame of 52 bytes.
  AppendLe32(&out, static_cast<uint32_t>(kAgentIdFieldBytes + envelope.size()));
  out.append(AgentIdField(agentId));
  out.append(envelope);
  return out;
}

bool ParseMessageText(std::string_view text, MessageText* out, std::string* error) {
  // Only the first line feed separates; the body may be empty or contain more of them.
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    *error = "message text without a line feed";
    return false;
  }
  uint64_t id = 0;
  // Parsed as 64 bits so that 4294967296 is rejected here instead of becoming 0 in the cast below.
  if (!ParseDecimal(text.substr(0, nl), &id) || id == 0 || id > UINT32_MAX) {
    *error = "message text without a valid message id";
    return false;
  }
  out->msgId = static_cast<uint32_t>(id);
  out->body.assign(text.substr(nl + 1));
  return true;
}

// Does not check the id: ParseMessageText would reject a text built with 0.
std::string BuildMessageText(uint32_t msgId, std::string_view body) {
  std::string text = std::to_string(msgId);
  text.push_back('\n');
  text.append(body);
  return text;
}

}  // namespace refserver
