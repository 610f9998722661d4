// The RSA envelope: a 4-byte little-endian plain length N, then one 256-byte block per
// 245-byte chunk of the plain text (PKCS#1 v1.5 padding). Only 2048-bit keys fit it.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace refserver {

constexpr size_t kRsaBlockBytes = 256;
constexpr size_t kRsaChunkBytes = 245;

// For the holder of the private key (the agent's fresh key pair in an auth reply).
bool SealForPublicKey(std::string_view plain, EVP_PKEY* publicKey, std::string* envelope,
                      std::string* error);
// For everyone holding the public key: files the agent opens with the tenant's user.key.
bool SealWithPrivateKey(std::string_view plain, EVP_PKEY* privateKey, std::string* envelope,
                        std::string* error);
// Opens an envelope sealed for our public key (the agent's auth request). Rejects a size
// that is not 4 + a multiple of 256, N = 0, N beyond the blocks, and blocks whose plain parts
// do not add up to exactly N.
bool OpenWithPrivateKey(std::string_view envelope, EVP_PKEY* privateKey, std::string* plain,
                        std::string* error);

}  // namespace refserver
