// RSA envelopes a fuzzer can steer past the padding check. Random 256-byte blocks almost never
// carry valid PKCS#1 padding, so the envelope readers would only ever see their first block
// refused. A recipe instead names, block by block, either one of a few well-made blocks (of
// different plain lengths, made once with the test keys) or raw bytes from the input, after a
// length field of its own choosing: the readers then meet whole envelopes whose length field,
// block count and block contents disagree in every way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/common/comm/mycipher.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

struct RsaFixture {
  cipher::RsaKey publicKey;   // tests/support/keys/test_rsa2048_public.pem
  cipher::RsaKey privateKey;  // its private half
  // Blocks made with the private key (opened with the public one) and with the public key
  // (opened with the private one); block i of each holds kPlainLengths[i] plain bytes.
  std::vector<std::string> signedBlocks;
  std::vector<std::string> sealedBlocks;
};

// Loads the keys and makes the blocks on the first call; aborts when it cannot.
const RsaFixture& SharedRsaFixture();

// Reads a recipe from input: a 4-byte length field, then up to maxBlocks tokens. A token byte
// below 0xC0 picks well-made block (byte % count) of blocks; any other takes the next 256
// input bytes (fewer at the end) as a block. Returns the envelope bytes.
std::string EnvelopeFromRecipe(Input* input, const std::vector<std::string>& blocks,
                               size_t maxBlocks);

}  // namespace fuzz
