// RSA keys on OpenSSL's EVP interface: generation and the PEM forms the agent and the server
// exchange (PKCS#1 "RSA PUBLIC KEY" / "RSA PRIVATE KEY").
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace refserver {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Text of the oldest queued OpenSSL error (the queue is cleared), or "unknown error".
std::string TakeOpenSslError();

// Every function returns false with *error set on failure and leaves its output alone.
bool GenerateRsaKey(int bits, PKey* out, std::string* error);
// Reads an RSA private key in PKCS#1 or PKCS#8 PEM form (no pass phrase).
bool LoadPrivateKeyPem(std::string_view pem, PKey* out, std::string* error);
// Reads an RSA public key in PKCS#1 ("RSA PUBLIC KEY") or SubjectPublicKeyInfo PEM form.
bool LoadPublicKeyPem(std::string_view pem, PKey* out, std::string* error);
bool WritePrivateKeyPem(EVP_PKEY* key, std::string* pem, std::string* error);
// PKCS#1 "RSA PUBLIC KEY" form, what the agent keeps as config/user.key.
bool WritePublicKeyPem(EVP_PKEY* key, std::string* pem, std::string* error);
// Modulus size in bytes (256 for a 2048-bit key); 0 for a key that is not RSA.
int RsaModulusBytes(EVP_PKEY* key);

}  // namespace refserver
