// The RESP subset the policy download speaks, as pure functions over bytes: the inline command
// lines it sends, the AUTH reply and the bulk-string header of a GET reply. No sockets here,
// so every rule is table-tested and fuzzable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace comm {

// Largest value a download accepts.
constexpr uint32_t kRedisMaxValueBytes = 1048576;
// The header of a GET reply must end (CR LF) within this many bytes.
constexpr size_t kRedisHeaderBytes = 63;
// The AUTH reply is read up to this many bytes.
constexpr size_t kRedisAuthReplyBytes = 128;

// True when arg can travel as one argument of an inline command: not empty, and no byte the
// server's inline parser would treat as a separator or a quote (blanks, control bytes, '"',
// '\'') — such an argument would split or change the command.
bool IsInlineArgument(std::string_view arg);
// "<verb> <arg>\r\n". REQUIRES: IsInlineArgument(arg).
std::string InlineCommand(std::string_view verb, std::string_view arg);

// The AUTH reply is complete once a line end arrived or kRedisAuthReplyBytes were read.
bool AuthReplyComplete(std::string_view received);
// Accepted when the reply begins with the simple string OK ("+OK").
bool AuthAccepted(std::string_view reply);

enum class BulkHeaderStatus {
  kNeedMore,       // no complete header yet, and there is room for more bytes
  kOk,             // "$<D>\r\n" with D within the limit
  kInvalidHeader,  // not a bulk string, or no CR LF within kRedisHeaderBytes
  kInvalidLength,  // the length is no unsigned decimal (a nil reply "$-1") or beyond the limit
};

struct BulkHeader {
  BulkHeaderStatus status = BulkHeaderStatus::kNeedMore;
  uint32_t length = 0;      // D, when kOk
  size_t dataOffset = 0;    // where the D data bytes start in the received bytes, when kOk
  std::string_view digits;  // the text between "$" and CR (kOk, kInvalidLength)
};

// Reads the header from the first bytes of a GET reply (at most kRedisHeaderBytes of them).
// The result points into received.
BulkHeader ParseBulkHeader(std::string_view received);

}  // namespace comm
