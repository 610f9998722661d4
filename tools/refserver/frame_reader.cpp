/*
 * Reads one length-prefixed frame from an agent's connection, finds the agent's key by the frame's
 * field, opens the envelope with it and parses the text inside. Failures return kBroken with the
 * reason in *error, while a close between frames returns kEnded.
 */
#include "tools/refserver/frame_reader.h"

#include "tools/refserver/byte_order.h"

namespace refserver {

FrameRead ReadAgentFrame(Connection& conn, const AgentRegistry& registry, std::string* agentId,
                         MessageText* message, std::string* error) {
  // An idle agent may stay silent without limit; the I/O timeout applies only once something is
  // readable.
  IoResult r = WaitReadable(conn.fd(), kWaitForever);
  if (r != IoResult::kOk) {
    *error = IoResultText(r);
    return FrameRead::kBroken;
  }
  char header[4];
  size_t got = 0;
  r = ReadExact(conn.fd(), header, sizeof(header), kIoTimeoutMs, &got);
  // A close before the first byte is a normal end; after one to three bytes the frame is broken.
  if (r == IoResult::kClosed && got == 0) return FrameRead::kEnded;
  if (r != IoResult::kOk) {
    *error = std::string("frame length cut short (") + IoResultText(r) + ")";
    return FrameRead::kBroken;
  }
  uint32_t length = ReadLe32(std::string_view(header, 4), 0);
  // The length comes from the peer and could claim nearly 4 GiB, so it is checked before the
  // buffer is allocated.
  if (!CheckFrameLength(length, error)) return FrameRead::kBroken;
  std::string rest(length, '\0');
  r = ReadExact(conn.fd(), rest.data(), length, kIoTimeoutMs, &got);
  if (r != IoResult::kOk) {
    *error = "frame cut short (" + std::string(IoResultText(r)) + " after " + std::to_string(got) +
             " of " + std::to_string(length) + " bytes)";
    return FrameRead::kBroken;
  }
  std::string field;
  std::string_view envelope;
  if (!SplitFrame(rest, &field, &envelope, error)) return FrameRead::kBroken;
  ChannelKey key;
  if (!registry.FindByField(field, agentId, &key)) {
    *error = "frame from unknown agent '" + EscapeForLog(field, 16) + "'";
    return FrameRead::kBroken;
  }
  std::string text;
  if (!OpenAes(key, envelope, &text)) {
    *error = "envelope of " + std::to_string(envelope.size()) + " bytes does not open";
    return FrameRead::kBroken;
  }
  if (!ParseMessageText(text, message, error)) return FrameRead::kBroken;
  return FrameRead::kFrame;
}

}  // namespace refserver
