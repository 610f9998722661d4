// One fuzz input through comm's parsers of network bytes: server frames (decoding, decryption,
// then dispatch), the command text and its dispatch, and the authentication reply. The first
// byte picks the path. Shared by the plain driver (comm_fuzz_test.cpp) and the libFuzzer
// entry point (comm_fuzzer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/common/comm/frame.h"
#include "common/common/comm/frame_auth.h"
#include "common/common/comm/msghandlermanager.h"
#include "common/common/comm/mycipher.h"

namespace comm_fuzz {

constexpr char kAgentId[] = "AGENT-0001";

// A handler whose result is the command body itself, so arbitrary bytes reach the JSON parser
// of handler results too.
inline uint32_t EchoBody(uint32_t, const char* body, ArrayData<uint8_t>* result, void*) {
  const size_t n = std::strlen(body);
  if (n > 0 && result->Resize(static_cast<uint32_t>(n))) std::memcpy(result->data, body, n);
  return 1;
}

struct Fixture {
  cipher::AesSchedule encrypt;
  cipher::AesSchedule decrypt;
  comm::MsgHandlerManager handlers;

  Fixture() {
    uint8_t key[cipher::kAesKeyBytes];
    for (size_t i = 0; i < sizeof(key); ++i) key[i] = static_cast<uint8_t>(0x5A ^ (i * 13));
    encrypt.Set(key, cipher::AesSchedule::Direction::kEncrypt);
    decrypt.Set(key, cipher::AesSchedule::Direction::kDecrypt);
    // Ids the seeds use; others get the "no handler" answer.
    for (uint32_t id : {1u, 5000u, 5003u, 5004u}) handlers.RegisterHandler(id, EchoBody, nullptr);
  }
};

inline Fixture& SharedFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

// Dispatches a decrypted text (NUL-terminated, length counting the NUL) as the channel does.
inline void Dispatch(Fixture& f, const char* text, uint32_t length) {
  uint32_t msgId = 0;
  std::string answer;
  if (f.handlers.HandleMsg(text, length, &msgId, &answer)) {
    std::string frame;
    comm::BuildAgentFrame(msgId, reinterpret_cast<const uint8_t*>(answer.data()), answer.size(),
                          kAgentId, f.encrypt, &frame);
  }
}

inline void DecodeAndDispatch(Fixture& f, const uint8_t* rest, size_t size) {
  if (size > comm::kServerFrameMaxLength) return;  // refused before reading, by length
  std::string target;
  cipher::ByteBuffer text;
  if (comm::DecodeServerFrame(rest, static_cast<uint32_t>(size), kAgentId, f.decrypt, &target,
                              &text) == comm::ServerFrameStatus::kOk) {
    Dispatch(f, reinterpret_cast<const char*>(text.data()), text.size());
  }
}

inline int OneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = SharedFixture();
  const uint8_t selector = data[0] % 4;
  ++data;
  --size;
  switch (selector) {
    case 0:  // the bytes after a server frame's length, as they come off the wire
      DecodeAndDispatch(f, data, size);
      break;
    case 1: {  // the bytes as the plain text of a well-made frame for us
      cipher::ByteBuffer envelope;
      if (!cipher::AesEncryptAll(data, static_cast<uint32_t>(size), f.encrypt, &envelope)) break;
      std::string rest(comm::kAgentIdFieldBytes, '\0');
      std::memcpy(&rest[0], kAgentId, sizeof(kAgentId) - 1);
      rest.append(reinterpret_cast<const char*>(envelope.data()), envelope.size());
      DecodeAndDispatch(f, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      break;
    }
    case 2: {  // the command text alone
      const std::string text(reinterpret_cast<const char*>(data), size);
      Dispatch(f, text.c_str(), static_cast<uint32_t>(text.size() + 1));
      break;
    }
    case 3: {  // an opened authentication reply
      comm::AuthReply reply;
      comm::ParseAuthReply(std::string_view(reinterpret_cast<const char*>(data), size), L"1000",
                           &reply);
      break;
    }
  }
  return 0;
}

}  // namespace comm_fuzz
