/*
 * Seals and opens the channels' length-prefixed AES envelope and converts channel keys to and from
 * hexadecimal. SealAes and OpenAes share one block routine that works in place on a private copy,
 * so the caller's output is assigned only once everything has succeeded.
 */
#include "tools/refserver/aes_envelope.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "tools/refserver/byte_order.h"

namespace refserver {
namespace {

constexpr size_t kBlock = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Transforms whole blocks in place.
bool EcbInPlace(const ChannelKey& key, bool encrypt, unsigned char* data, size_t len) {
  if (len == 0) return true;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    return false;
  }
  // Padding is done by SealAes. Left on, OpenSSL would add a block when encrypting and reject
  // zero-filled blocks when decrypting.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int outLen = 0;
  if (EVP_CipherUpdate(ctx.get(), data, &outLen, data, static_cast<int>(len)) != 1) return false;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), data + outLen, &tail) != 1) return false;
  return static_cast<size_t>(outLen + tail) == len;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool SealAes(const ChannelKey& key, std::string_view plain, std::string* envelope) {
  if (plain.size() > 0xffffffffu - kBlock) return false;
  // Rounds up to whole blocks: 0 stays 0, 16 stays 16, 17 becomes 32.
  size_t padded = (plain.size() + kBlock - 1) / kBlock * kBlock;
  std::string out;
  AppendLe32(&out, static_cast<uint32_t>(plain.size()));
  out.append(plain);
  out.resize(4 + padded, '\0');
  if (!EcbInPlace(key, true, reinterpret_cast<unsigned char*>(out.data()) + 4, padded)) {
    return false;
  }
  *envelope = std::move(out);
  return true;
}

bool OpenAes(const ChannelKey& key, std::string_view envelope, std::string* plain) {
  // A bare 4-byte header is valid and opens to empty text if its length is 0.
  if (envelope.size() < 4 || (envelope.size() - 4) % kBlock != 0) return false;
  uint32_t n = ReadLe32(envelope, 0);
  // Without this the resize below would lengthen the text: a length of 17 over one 16-byte block
  // is refused.
  if (n > envelope.size() - 4) return false;
  std::string blocks(envelope.substr(4));
  if (!EcbInPlace(key, false, reinterpret_cast<unsigned char*>(blocks.data()), blocks.size())) {
    return false;
  }
  blocks.resize(n);
  *plain = std::move(blocks);
  return true;
}

std::string KeyToHex(const ChannelKey& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : key) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

bool KeyFromHex(std::string_view hex, ChannelKey* key) {
  if (hex.size() != 2 * key->size()) return false;
  // Filled apart from *key, so a bad digit halfway leaves the caller's key as it was.
  ChannelKey k{};
  for (size_t i = 0; i < k.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    k[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  *key = k;
  return true;
}

bool RandomKey(ChannelKey* key) {
  return RAND_bytes(key->data(), static_cast<int>(key->size())) == 1;
}

}  // namespace refserver
