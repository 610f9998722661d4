/*
 * Builds the inline commands and reads the replies without keeping state. ParseBulkHeader can be
 * called again on a growing buffer: it starts from the first byte each time and answers kNeedMore
 * until the bytes decide the matter.
 */
#include "common/common/comm/redis_reply.h"

namespace comm {

bool IsInlineArgument(std::string_view arg) {
  if (arg.empty()) return false;
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control bytes.
  for (unsigned char c : arg) {
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'') return false;
  }
  return true;
}

std::string InlineCommand(std::string_view verb, std::string_view arg) {
  std::string line;
  line.reserve(verb.size() + arg.size() + 3);
  line.append(verb).append(" ").append(arg).append("\r\n");
  return line;
}

bool AuthReplyComplete(std::string_view received) {
  return received.find('\n') != std::string_view::npos || received.size() >= kRedisAuthReplyBytes;
}

bool AuthAccepted(std::string_view reply) { return reply.substr(0, 3) == "+OK"; }

BulkHeader ParseBulkHeader(std::string_view received) {
  BulkHeader h;
  if (received.empty()) return h;  // kNeedMore
  if (received[0] != '$') {
    h.status = BulkHeaderStatus::kInvalidHeader;
    return h;
  }
  const std::string_view area = received.substr(0, kRedisHeaderBytes);
  const size_t cr = area.find('\r');
  if (cr == std::string_view::npos || cr + 1 >= received.size()) {
    // The line end may still be on its way, unless the header area is already full.
    h.status = received.size() < kRedisHeaderBytes ? BulkHeaderStatus::kNeedMore
                                                   : BulkHeaderStatus::kInvalidHeader;
    return h;
  }
  if (received[cr + 1] != '\n') {
    h.status = BulkHeaderStatus::kInvalidHeader;
    return h;
  }
  h.digits = received.substr(1, cr - 1);
  uint64_t n = 0;
  bool valid = !h.digits.empty();
  for (char c : h.digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so n stays far below the 64-bit limit however many digits come.
    if (n > kRedisMaxValueBytes) {
      valid = false;
      break;
    }
  }
  if (!valid) {
    h.status = BulkHeaderStatus::kInvalidLength;
    return h;
  }
  h.status = BulkHeaderStatus::kOk;
  h.length = static_cast<uint32_t>(n);
  // For "$5\r\n" the CR is at 2, so digits is "5" and the data starts at 4.
  h.dataOffset = cr + 2;
  return h;
}

}  // namespace comm
