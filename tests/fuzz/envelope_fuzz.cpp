// libFuzzer target over both envelopes: the AES envelope of the channels and the RSA envelope
// of sealed files (opened with the public key) and of the authentication reply (opened with
// the private key). The first byte picks the path; the RSA paths read an envelope recipe
// (rsa_recipe.h) so that whole blocks get through the padding check.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/common/comm/mycipher.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/rsa_recipe.h"

namespace {

struct AesKeys {
  cipher::AesSchedule encrypt;
  cipher::AesSchedule decrypt;
  AesKeys() {
    uint8_t key[cipher::kAesKeyBytes];
    for (size_t i = 0; i < sizeof(key); ++i) key[i] = static_cast<uint8_t>(0x3C ^ (i * 7));
    encrypt.Set(key, cipher::AesSchedule::Direction::kEncrypt);
    decrypt.Set(key, cipher::AesSchedule::Direction::kDecrypt);
  }
};

const AesKeys& SharedAesKeys() {
  static const AesKeys* const keys = new AesKeys();
  return *keys;
}

uint32_t LengthField(const std::string& envelope) {
  uint32_t n = 0;
  for (size_t i = 0; i < 4 && i < envelope.size(); ++i) {
    n |= static_cast<uint32_t>(static_cast<uint8_t>(envelope[i])) << (8 * i);
  }
  return n;
}

void OpenRsa(fuzz::Input* input, cipher::RsaOperation operation) {
  const fuzz::RsaFixture& f = fuzz::SharedRsaFixture();
  const bool withPublic = operation == cipher::RsaOperation::kPublicDecrypt;
  // Eight blocks are enough to mix lengths; more would only slow the private-key path.
  const std::string envelope =
      fuzz::EnvelopeFromRecipe(input, withPublic ? f.signedBlocks : f.sealedBlocks, 8);
  cipher::ByteBuffer plain;
  if (cipher::RsaDecryptAll(reinterpret_cast<const uint8_t*>(envelope.data()),
                            static_cast<uint32_t>(envelope.size()), operation,
                            withPublic ? f.publicKey : f.privateKey, &plain) &&
      plain.size() != LengthField(envelope)) {
    __builtin_trap();  // an opened envelope holds exactly the length it states
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t selector = input.Byte() % 4;
  const std::string_view rest = input.Rest();
  const auto* bytes = reinterpret_cast<const uint8_t*>(rest.data());
  const auto length = static_cast<uint32_t>(rest.size());
  const AesKeys& aes = SharedAesKeys();
  switch (selector) {
    case 0: {  // an AES envelope off the wire
      cipher::ByteBuffer text;
      if (cipher::AesDecryptAll(aes.decrypt, &text, bytes, length) &&
          (text.size() == 0 || text.data()[text.size() - 1] != 0)) {
        __builtin_trap();  // an opened text always ends in its NUL
      }
      break;
    }
    case 1: {  // AES round trip: what is sealed opens to the same bytes
      cipher::ByteBuffer envelope;
      cipher::ByteBuffer text;
      if (!cipher::AesEncryptAll(bytes, length, aes.encrypt, &envelope) ||
          !cipher::AesDecryptAll(aes.decrypt, &text, envelope.data(), envelope.size()) ||
          text.size() != length + 1 || (length > 0 && std::memcmp(text.data(), bytes, length) != 0)) {
        __builtin_trap();
      }
      break;
    }
    case 2: {
      fuzz::Input recipe(bytes, length);
      OpenRsa(&recipe, cipher::RsaOperation::kPublicDecrypt);
      break;
    }
    case 3: {
      fuzz::Input recipe(bytes, length);
      OpenRsa(&recipe, cipher::RsaOperation::kPrivateDecrypt);
      break;
    }
  }
  return 0;
}
