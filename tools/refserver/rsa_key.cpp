/*
 * Loads, generates and writes RSA keys as PEM through in-memory BIOs, and reports the modulus size
 * that the envelope code checks. The loaders and the generator hand over an owned key only on
 * success and otherwise leave the output alone. Failures of OpenSSL calls go through Fail, which
 * adds the text from TakeOpenSslError.
 */
#include "tools/refserver/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace refserver {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place without copying them, so they must outlive it.
Bio MemoryBio(std::string_view bytes) {
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory the BIO still owns, hence the copy into a string.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool Fail(std::string* error, const std::string& what) {
  *error = what + ": " + TakeOpenSslError();
  return false;
}

}  // namespace

std::string TakeOpenSslError() {
  // Takes the oldest queued error, then empties the queue so that leftovers are not blamed on a
  // later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

bool GenerateRsaKey(int bits, PKey* out, std::string* error) {
  PKey key(EVP_RSA_gen(static_cast<unsigned int>(bits)));  // public exponent 65537
  if (!key) return Fail(error, "generate rsa key failed");
  *out = std::move(key);
  return true;
}

bool LoadPrivateKeyPem(std::string_view pem, PKey* out, std::string* error) {
  Bio bio = MemoryBio(pem);
  if (!bio) return Fail(error, "memory bio failed");
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(error, "not a private key");
  // PEM can carry other key types, such as EC. An RSA-PSS key has its own id and is refused as
  // well.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    *error = "not an rsa key";
    return false;
  }
  *out = std::move(key);
  return true;
}

bool LoadPublicKeyPem(std::string_view pem, PKey* out, std::string* error) {
  Bio bio = MemoryBio(pem);
  if (!bio) return Fail(error, "memory bio failed");
  EVP_PKEY* raw = nullptr;
  // The null structure name leaves the layout open, so both a SubjectPublicKeyInfo and a PKCS#1
  // public key are accepted.
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA",
                                                        EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  if (ctx == nullptr) return Fail(error, "decoder failed");
  bool ok = OSSL_DECODER_from_bio(ctx, bio.get()) == 1 && raw != nullptr;
  OSSL_DECODER_CTX_free(ctx);
  // Takes ownership before ok is tested, so a key decoded on a failing path is still freed.
  PKey key(raw);
  if (!ok) return Fail(error, "not an rsa public key");
  *out = std::move(key);
  return true;
}

bool WritePrivateKeyPem(EVP_PKEY* key, std::string* pem, std::string* error) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return Fail(error, "memory bio failed");
  // The traditional form is PKCS#1 for an RSA key; with no cipher given, the PEM is not encrypted.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return Fail(error, "write private key failed");
  }
  *pem = BioText(bio.get());
  return true;
}

bool WritePublicKeyPem(EVP_PKEY* key, std::string* pem, std::string* error) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return Fail(error, "memory bio failed");
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  if (ctx == nullptr) return Fail(error, "encoder failed");
  // A context can be created even when no encoder matches the request, so the count is checked
  // too.
  bool ok = OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 && OSSL_ENCODER_to_bio(ctx, bio.get()) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return Fail(error, "write public key failed");
  *pem = BioText(bio.get());
  return true;
}

// Returns 0 for null or a key that is not RSA, which fails a size comparison like any wrong size.
// A 2048-bit key gives 256.
int RsaModulusBytes(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
  return EVP_PKEY_get_size(key);
}

}  // namespace refserver
