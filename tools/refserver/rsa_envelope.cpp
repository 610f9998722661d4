/*
 * Seals text into the RSA envelope and opens it again, block by block. The two sealing functions
 * differ just in the transform they hand to Seal; OpenWithPrivateKey checks the envelope's layout
 * before any decryption. Both directions get one context from Prepare and run each block through
 * Apply, which must be given the transform the context was prepared for. The caller's output
 * string is assigned only after every block has succeeded, so a failure leaves it as it was.
 */
#include "tools/refserver/rsa_envelope.h"

#include <openssl/rsa.h>

#include <memory>

#include "tools/refserver/byte_order.h"
#include "tools/refserver/rsa_key.h"

namespace refserver {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

enum class Transform { kPublicEncrypt, kPrivateEncrypt, kPrivateDecrypt };

// Returns false so that a caller can report and leave in one statement. It takes the OpenSSL
// error, so it has to run before other OpenSSL calls change the queue.
bool Fail(std::string* error, const std::string& what) {
  *error = what + ": " + TakeOpenSslError();
  return false;
}

PKeyCtx Prepare(EVP_PKEY* key, Transform t, std::string* error) {
  // Seal and OpenWithPrivateKey step through their buffers in fixed 256-byte blocks, so a key of
  // another size has to be refused before they start.
  if (RsaModulusBytes(key) != static_cast<int>(kRsaBlockBytes)) {
    *error = "the key is not a 2048-bit rsa key";
    return nullptr;
  }
  PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) {
    Fail(error, "key context failed");
    return nullptr;
  }
  int rc = 0;
  switch (t) {
    case Transform::kPublicEncrypt:
      rc = EVP_PKEY_encrypt_init(ctx.get());
      break;
    case Transform::kPrivateEncrypt:
      rc = EVP_PKEY_sign_init(ctx.get());
      break;
    case Transform::kPrivateDecrypt:
      rc = EVP_PKEY_decrypt_init(ctx.get());
      break;
  }
  if (rc != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    Fail(error, "rsa setup failed");
    return nullptr;
  }
  return ctx;
}

bool Apply(EVP_PKEY_CTX* ctx, Transform t, const unsigned char* in, size_t inLen,
           unsigned char* out, size_t* outLen) {
  switch (t) {
    case Transform::kPublicEncrypt:
      return EVP_PKEY_encrypt(ctx, out, outLen, in, inLen) == 1;
    // A sign operation without a digest is the raw private-key transform (block type 1).
    case Transform::kPrivateEncrypt:
      return EVP_PKEY_sign(ctx, out, outLen, in, inLen) == 1;
    case Transform::kPrivateDecrypt:
      return EVP_PKEY_decrypt(ctx, out, outLen, in, inLen) == 1;
  }
  return false;
}

bool Seal(std::string_view plain, EVP_PKEY* key, Transform t, std::string* envelope,
          std::string* error) {
  // The length field has 32 bits; a longer text would have its size cut short by the cast below.
  if (plain.size() > 0xffffffffu) {
    *error = "plain text too large";
    return false;
  }
  PKeyCtx ctx = Prepare(key, t, error);
  if (!ctx) return false;
  // Rounds up: 300 bytes give (300 + 244) / 245 = 2 blocks, an envelope of 4 + 512 = 516 bytes.
  // Empty text gives no block, just the length field.
  size_t blocks = (plain.size() + kRsaChunkBytes - 1) / kRsaChunkBytes;
  std::string out;
  AppendLe32(&out, static_cast<uint32_t>(plain.size()));
  out.resize(4 + blocks * kRsaBlockBytes);
  // Taken after the resize, since growing the string could move its buffer. Nothing below changes
  // its size while dst is in use.
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + 4;
  const auto* src = reinterpret_cast<const unsigned char*>(plain.data());
  for (size_t left = plain.size(); left > 0;) {
    size_t chunk = left < kRsaChunkBytes ? left : kRsaChunkBytes;
    // Goes in as the room available and comes back as the bytes written, so it is set anew for
    // each block. With 300 bytes the chunks are 245 and 55, and each still fills 256 bytes.
    size_t outLen = kRsaBlockBytes;
    if (!Apply(ctx.get(), t, src, chunk, dst, &outLen)) return Fail(error, "rsa block failed");
    if (outLen != kRsaBlockBytes) {
      *error = "rsa block of unexpected size " + std::to_string(outLen);
      return false;
    }
    src += chunk;
    dst += kRsaBlockBytes;
    left -= chunk;
  }
  *envelope = std::move(out);
  return true;
}

}  // namespace

bool SealForPublicKey(std::string_view plain, EVP_PKEY* publicKey, std::string* envelope,
                      std::string* error) {
  return Seal(plain, publicKey, Transform::kPublicEncrypt, envelope, error);
}

bool SealWithPrivateKey(std::string_view plain, EVP_PKEY* privateKey, std::string* envelope,
                        std::string* error) {
  return Seal(plain, privateKey, Transform::kPrivateEncrypt, envelope, error);
}

bool OpenWithPrivateKey(std::string_view envelope, EVP_PKEY* privateKey, std::string* plain,
                        std::string* error) {
  // The test for less than 4 comes first because the unsigned subtraction would wrap around.
  if (envelope.size() < 4 || (envelope.size() - 4) % kRsaBlockBytes != 0) {
    *error = "rsa envelope of invalid size " + std::to_string(envelope.size());
    return false;
  }
  uint32_t n = ReadLe32(envelope, 0);
  // Also bounds the allocation below: the claimed length can never exceed the bytes that really
  // arrived.
  if (n == 0 || n > envelope.size() - 4) {
    *error = "rsa envelope plain size " + std::to_string(n) + " invalid for " +
             std::to_string(envelope.size()) + " bytes";
    return false;
  }
  PKeyCtx ctx = Prepare(privateKey, Transform::kPrivateDecrypt, error);
  if (!ctx) return false;
  std::string out(n, '\0');
  size_t filled = 0;
  // Room for a whole block although a chunk is at most 245 bytes, because OpenSSL wants an output
  // buffer as large as the modulus.
  unsigned char scratch[kRsaBlockBytes];
  for (size_t pos = 4; pos < envelope.size(); pos += kRsaBlockBytes) {
    size_t outLen = sizeof(scratch);
    if (!Apply(ctx.get(), Transform::kPrivateDecrypt,
               reinterpret_cast<const unsigned char*>(envelope.data()) + pos, kRsaBlockBytes,
               scratch, &outLen)) {
      return Fail(error, "rsa block at " + std::to_string(pos) + " does not open");
    }
    // filled never exceeds n, so the subtraction cannot wrap. With n = 300 and 245 bytes filled, a
    // second block may bring at most 55.
    if (outLen > n - filled) {
      *error = "rsa blocks hold more than the plain size " + std::to_string(n);
      return false;
    }
    out.replace(filled, outLen, reinterpret_cast<const char*>(scratch), outLen);
    filled += outLen;
  }
  if (filled != n) {
    *error = "rsa blocks hold " + std::to_string(filled) + " of " + std::to_string(n) + " bytes";
    return false;
  }
  *plain = std::move(out);
  return true;
}

}  // namespace refserver
