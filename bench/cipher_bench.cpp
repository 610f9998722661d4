// Throughput of comm's envelopes. Compare the AES figures with
// `openssl speed -evp aes-256-ecb` on the same machine.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/paths.h"
#include "common/common/comm/mycipher.h"
#include "common/common/logger/logger_state.h"

namespace {

// Points the process at a scratch directory under the system's temp path. The static initialiser
// runs the setup on the first call only, so each benchmark can call this freely. The config folder
// is created before the path becomes the bin directory, and the logger is reset last, after the
// switch.
void UseBenchDir() {
  static const bool done = [] {
    const std::string d =
        (std::filesystem::temp_directory_path() / "corvane-cipher-bench/").string();
    std::filesystem::create_directories(d + "config");
    platform::SetBinDirForTesting(platform::Utf8ToWide(d));
    logger::ResetForTesting();
    return true;
  }();
  (void)done;
}

// The length is the seed, so a given size gives the same bytes in each run and figures from
// different runs compare like with like. One 32-bit draw is used per byte and only its low eight
// bits are kept.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(static_cast<uint32_t>(n));
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

const uint8_t kKey[cipher::kAesKeyBytes] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                            11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                            22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// The key schedule and the input are built before the loop, so neither key expansion nor random
// generation is timed. The same output buffer is handed to each iteration.
void BM_AesEncryptAll(benchmark::State& state) {
  UseBenchDir();
  cipher::AesSchedule schedule;
  schedule.Set(kKey, cipher::AesSchedule::Direction::kEncrypt);
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  cipher::ByteBuffer out;
  for (auto _ : state) {
    cipher::AesEncryptAll(U8(data), static_cast<uint32_t>(data.size()), schedule, &out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts plain input bytes, not the envelope's size: 1000 iterations at 1024 bytes report
  // 1,024,000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_AesEncryptAll)->Arg(1024)->Arg(16384)->Arg(1 << 20);

// Needs a schedule for each direction: enc only makes the envelope, once and untimed, and dec does
// the work inside the loop.
void BM_AesDecryptAll(benchmark::State& state) {
  UseBenchDir();
  cipher::AesSchedule enc, dec;
  enc.Set(kKey, cipher::AesSchedule::Direction::kEncrypt);
  dec.Set(kKey, cipher::AesSchedule::Direction::kDecrypt);
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  cipher::ByteBuffer envelope, out;
  cipher::AesEncryptAll(U8(data), static_cast<uint32_t>(data.size()), enc, &envelope);
  for (auto _ : state) {
    // The argument order differs from AesEncryptAll: schedule first, then output, then input and
    // its length.
    cipher::AesDecryptAll(dec, &out, envelope.data(), envelope.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_AesDecryptAll)->Arg(1024)->Arg(16384)->Arg(1 << 20);

// Generates a pair and loads each half into its own key object. The last argument of LoadRsaKey
// goes with the half being loaded: true for the public one, false for the private one.
struct KeyPair {
  cipher::RsaKey publicKey, privateKey;
  KeyPair() {
    cipher::ByteBuffer priv, pub;
    cipher::GenerateRsaKeyPair(&priv, &pub);
    cipher::LoadRsaKey(&publicKey, reinterpret_cast<const char*>(pub.data()), true);
    cipher::LoadRsaKey(&privateKey, reinterpret_cast<const char*>(priv.data()), false);
  }
};
// The RSA benchmarks share one pair, generated on the first call and kept until the process ends.
// They don't call UseBenchDir themselves, so it has to run here, ahead of key generation.
KeyPair& Keys() {
  UseBenchDir();
  static KeyPair* keys = new KeyPair();
  return *keys;
}

constexpr size_t kRsaPayload = 8192;  // the largest authentication message

// Envelopes of 8 KiB per second: items_per_second.
void BM_RsaEncryptAll8K(benchmark::State& state) {
  const std::string data = RandomBytes(kRsaPayload);
  cipher::ByteBuffer out;
  for (auto _ : state) {
    cipher::RsaEncryptAll(U8(data), kRsaPayload, cipher::RsaOperation::kPublicEncrypt,
                          Keys().publicKey, &out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRsaPayload));
}
BENCHMARK(BM_RsaEncryptAll8K)->Unit(benchmark::kMillisecond);

// The public key seals the envelope once, before the loop, so only the private-key operation is
// timed. Bytes are counted as plain payload, as in the encrypting benchmark.
void BM_RsaPrivateDecryptAll8K(benchmark::State& state) {
  const std::string data = RandomBytes(kRsaPayload);
  cipher::ByteBuffer envelope, out;
  cipher::RsaEncryptAll(U8(data), kRsaPayload, cipher::RsaOperation::kPublicEncrypt,
                        Keys().publicKey, &envelope);
  for (auto _ : state) {
    if (!cipher::RsaDecryptAll(envelope.data(), envelope.size(),
                               cipher::RsaOperation::kPrivateDecrypt, Keys().privateKey, &out)) {
      // A failed decrypt marks the run as an error, so it does not pass for a throughput figure.
      state.SkipWithError("decrypt failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRsaPayload));
}
BENCHMARK(BM_RsaPrivateDecryptAll8K)->Unit(benchmark::kMillisecond);

// An envelope made with the private key (as int.dat and policies are), built here straight
// with OpenSSL since comm itself never signs.
std::string PrivateKeyEnvelope(const std::string& data, EVP_PKEY* key) {
  // The envelope opens with the plain length in four bytes, lowest first: 8192 is 0x2000 and is
  // written as 00 20 00 00.
  const uint32_t n = static_cast<uint32_t>(data.size());
  std::string envelope = {static_cast<char>(n), static_cast<char>(n >> 8),
                          static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  // No digest is set on the context, so signing pads and transforms the raw chunk itself. That is
  // what lets the public-key operation give the data back, not just confirm a hash.
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // Each chunk becomes a block of its own and the last takes what remains. PKCS #1 padding needs
  // 11 bytes, so a chunk must stay at least that much shorter than the block. Empty data yields
  // the four length bytes alone.
  for (size_t at = 0; at < data.size(); at += cipher::kRsaChunkBytes) {
    const size_t chunk = std::min<size_t>(cipher::kRsaChunkBytes, data.size() - at);
    unsigned char block[cipher::kRsaBlockBytes];
    // EVP_PKEY_sign reads len as the buffer's capacity and overwrites it with the length produced,
    // so it is set anew for each chunk.
    size_t len = sizeof(block);
    EVP_PKEY_sign(ctx, block, &len, U8(data) + at, chunk);
    envelope.append(reinterpret_cast<const char*>(block), len);
  }
  EVP_PKEY_CTX_free(ctx);
  return envelope;
}

void BM_RsaPublicDecryptAll8K(benchmark::State& state) {
  const std::string envelope =
      PrivateKeyEnvelope(RandomBytes(kRsaPayload), Keys().privateKey.pkey());
  cipher::ByteBuffer out;
  for (auto _ : state) {
    if (!cipher::RsaDecryptAll(U8(envelope), static_cast<uint32_t>(envelope.size()),
                               cipher::RsaOperation::kPublicDecrypt, Keys().publicKey, &out)) {
      state.SkipWithError("decrypt failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRsaPayload));
}
BENCHMARK(BM_RsaPublicDecryptAll8K)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
