// libFuzzer target over the replies of the policy store: the bulk-string header of a GET reply
// and the AUTH reply, received in segments of a size the input picks (as TCP may cut them),
// and the check that keeps a key or password from splitting an inline command. The first
// byte picks the path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/include/platform/log_escape.h"
#include "common/common/comm/redis_reply.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// What the client's receive loop collects: segments of one size until done says so or
// capacity bytes are in.
std::string Receive(std::string_view wire, size_t segment, size_t capacity,
                    const std::function<bool(std::string_view)>& done) {
  std::string received;
  while (received.size() < capacity && !wire.empty()) {
    const size_t n = std::min({segment, capacity - received.size(), wire.size()});
    received.append(wire.substr(0, n));
    wire.remove_prefix(n);
    if (done(received)) break;
  }
  return received;
}

void GetReply(fuzz::Input* input) {
  const size_t segment = 1 + input->Byte() % comm::kRedisHeaderBytes;
  const std::string head = Receive(input->Rest(), segment, comm::kRedisHeaderBytes,
                                   [](std::string_view received) {
                                     return comm::ParseBulkHeader(received).status !=
                                            comm::BulkHeaderStatus::kNeedMore;
                                   });
  const comm::BulkHeader header = comm::ParseBulkHeader(head);
  // The client copies head[dataOffset, ...) and allocates length + 2 bytes on kOk.
  if (header.status == comm::BulkHeaderStatus::kOk &&
      (header.dataOffset > head.size() || header.length > comm::kRedisMaxValueBytes)) {
    __builtin_trap();
  }
  platform::EscapeForLog(head);
  platform::EscapeForLog(header.digits);
}

void AuthReply(fuzz::Input* input) {
  const size_t segment = 1 + input->Byte() % comm::kRedisAuthReplyBytes;
  const std::string reply =
      Receive(input->Rest(), segment, comm::kRedisAuthReplyBytes, comm::AuthReplyComplete);
  comm::AuthAccepted(reply);
  platform::EscapeForLog(reply);
}

void InlineArgument(fuzz::Input* input) {
  const std::string_view arg = input->Rest();
  if (!comm::IsInlineArgument(arg)) return;
  // An accepted argument leaves the command one line of exactly two words.
  const std::string line = comm::InlineCommand("get", arg);
  if (std::count(line.begin(), line.end(), ' ') != 1 || line.find('\n') != line.size() - 1 ||
      line.find('\r') != line.size() - 2) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  switch (input.Byte() % 3) {
    case 0: GetReply(&input); break;
    case 1: AuthReply(&input); break;
    case 2: InlineArgument(&input); break;
  }
  return 0;
}
