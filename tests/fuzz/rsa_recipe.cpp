/*
 * Builds RSA envelopes out of correctly padded blocks and raw fuzzer bytes. SharedRsaFixture loads
 * the key pair once and makes two block lists in the same order of plain lengths, read-only from
 * then on. A target hands one list to EnvelopeFromRecipe, which joins the chosen blocks behind a
 * header taken straight from the input. A failed setup step aborts through Fail.
 */
#include "tests/fuzz/rsa_recipe.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fuzz {
namespace {

// PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte block holds at most 245.
constexpr size_t kPlainLengths[] = {0, 1, 16, 100, 244, 245};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

std::string ReadKey(const char* name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR "tests/support/keys/") + name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that did not open also reads as empty, so this covers both cases.
  if (text.empty()) Fail("cannot read a test key");
  return text;
}

std::string Plain(size_t n) {
  std::string plain(n, '\0');
  for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('A' + i % 26);
  return plain;
}

// One PKCS#1 v1.5 block of plain: block type 1 (sign: what a private-key seal writes, opened
// with the public key) or block type 2 (encrypt with the public key).
std::string MakeBlock(const cipher::RsaKey& key, const std::string& plain, bool sign) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey(), nullptr);
  std::string block(cipher::kRsaBlockBytes, '\0');
  size_t length = block.size();
  auto* out = reinterpret_cast<uint8_t*>(&block[0]);
  const auto* in = reinterpret_cast<const uint8_t*>(plain.data());
  // No digest is set, so signing pads the plain bytes as they are, without a DigestInfo prefix.
  bool ok = ctx != nullptr && (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_encrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  if (ok) {
    ok = (sign ? EVP_PKEY_sign(ctx, out, &length, in, plain.size())
               : EVP_PKEY_encrypt(ctx, out, &length, in, plain.size())) == 1;
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok || length != block.size()) Fail("cannot make an RSA block");
  return block;
}

RsaFixture* MakeFixture() {
  auto* f = new RsaFixture();
  if (!cipher::LoadRsaKey(&f->publicKey, ReadKey("test_rsa2048_public.pem").c_str(), true) ||
      !cipher::LoadRsaKey(&f->privateKey, ReadKey("test_rsa2048_private.pem").c_str(), false)) {
    Fail("cannot load the test keys");
  }
  for (size_t n : kPlainLengths) {
    f->signedBlocks.push_back(MakeBlock(f->privateKey, Plain(n), true));
    // Encryption pads with random bytes, so these blocks differ between runs while the signed ones
    // repeat.
    f->sealedBlocks.push_back(MakeBlock(f->publicKey, Plain(n), false));
  }
  return f;
}

}  // namespace

const RsaFixture& SharedRsaFixture() {
  static const RsaFixture* const fixture = MakeFixture();
  return *fixture;
}

std::string EnvelopeFromRecipe(Input* input, const std::vector<std::string>& blocks,
                               size_t maxBlocks) {
  std::string envelope(input->Take(cipher::kEnvelopeHeaderBytes));
  for (size_t i = 0; i < maxBlocks && !input->empty(); ++i) {
    const uint8_t token = input->Byte();
    if (token < 0xC0) {
      // blocks must not be empty, or the modulo divides by zero. With six blocks, token 8 picks
      // index 2.
      envelope += blocks[token % blocks.size()];
    } else {
      envelope += input->Take(cipher::kRsaBlockBytes);
    }
  }
  return envelope;
}

}  // namespace fuzz
