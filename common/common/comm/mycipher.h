// The cipher layer of comm: RSA key pairs and PEM keys on memory, the RSA envelope and the
// AES-256-ECB envelope of the channels.
//
// RSA envelope: 4-byte little-endian plain length N, then ceil(N / 245) blocks of 256 bytes,
// block i the PKCS#1 v1.5 transform of plain bytes [245 i, min(N, 245 i + 245)). Only 2048-bit
// keys fit these sizes; other keys are refused by the transforms.
// AES envelope: 4-byte little-endian N, then ceil(N / 16) AES-256 blocks each encrypted on
// its own (ECB, no IV), the last one zero-padded.
//
// Every failure is logged once, at error level, where it happens. Nothing here keeps state
// between calls; a key or schedule may be used by several threads at once once it is set up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace cipher {

constexpr uint32_t kRsaBlockBytes = 256;  // a 2048-bit modulus
constexpr uint32_t kRsaChunkBytes = 245;  // 256 - 11 bytes of PKCS#1 v1.5 padding
constexpr uint32_t kAesBlockBytes = 16;
constexpr uint32_t kAesKeyBytes = 32;
constexpr uint32_t kEnvelopeHeaderBytes = 4;

// comm's private byte buffer, on this library's own heap; it never crosses the library
// boundary. Move-only.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { Release(); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;

  // Frees the old block and allocates a zero-filled block of exactly n bytes (none for 0).
  // False when the allocation failed; the buffer is then empty.
  bool Resize(uint32_t n);
  void Release();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

// Holder of one RSA key. Empty until LoadRsaKey succeeds; freeing an empty holder is
// harmless. Move-only; a loaded key is only read, so threads may share it.
class RsaKey {
 public:
  RsaKey() = default;
  ~RsaKey() { Free(); }
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;
  RsaKey(RsaKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  RsaKey& operator=(RsaKey&& other) noexcept;

  void Free();
  bool empty() const { return key_ == nullptr; }
  EVP_PKEY* pkey() const { return key_; }
  // Takes ownership of key (freeing what was held).
  void Reset(EVP_PKEY* key);

 private:
  EVP_PKEY* key_ = nullptr;
};

// The transforms an envelope is made or opened with (all PKCS#1 v1.5).
enum class RsaOperation {
  kPublicEncrypt,  // block type 2, opened by kPrivateDecrypt
  kPrivateDecrypt,
  kPublicDecrypt,  // recovers blocks made with the private key (block type 1)
};

// One expanded AES-256 key for one direction. Set by the authentication step before the
// channel threads start; those only read it, each call working on its own copy of the state.
class AesSchedule {
 public:
  enum class Direction { kEncrypt, kDecrypt };
  AesSchedule() = default;
  ~AesSchedule();
  AesSchedule(const AesSchedule&) = delete;
  AesSchedule& operator=(const AesSchedule&) = delete;

  // Expands key for direction. False (schedule empty) when OpenSSL refuses.
  bool Set(const uint8_t key[kAesKeyBytes], Direction direction);
  void Clear();
  bool empty() const { return ctx_ == nullptr; }
  Direction direction() const { return direction_; }
  const EVP_CIPHER_CTX* ctx() const { return ctx_; }
  // Unique in the process for each successful Set (0 when empty), so a thread can tell
  // whether its working copy still belongs to this key.
  uint64_t id() const { return id_; }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Direction direction_ = Direction::kEncrypt;
  uint64_t id_ = 0;
};

// A fresh 2048-bit key with public exponent 65537 as unencrypted PKCS#1 PEM texts ("RSA
// PRIVATE KEY", "RSA PUBLIC KEY"), each followed by one NUL byte (size = PEM length + 1).
// True only when both halves were written.
bool GenerateRsaKeyPair(ByteBuffer* privatePem, ByteBuffer* publicPem);

// Frees what key held, then reads the first PKCS#1 PEM block of the wanted kind from the
// NUL-terminated text: "RSA PUBLIC KEY" when isPublic, else "RSA PRIVATE KEY" (a key behind a
// pass phrase is refused, never prompted for). False leaves key empty.
bool LoadRsaKey(RsaKey* key, const char* pemText, bool isPublic);
void FreeRsaKey(RsaKey* key);

// Builds the RSA envelope of data. An empty input gives the 4-byte envelope holding 0. The
// only operation that makes sense here is kPublicEncrypt.
bool RsaEncryptAll(const uint8_t* data, uint32_t length, RsaOperation operation, const RsaKey& key,
                   ByteBuffer* out);
// Opens an RSA envelope of size bytes; out then holds exactly N bytes. No block is ever
// written past the N bytes, whatever the envelope claims. On failure out holds whatever was
// written so far; callers discard it.
bool RsaDecryptAll(const uint8_t* envelope, uint32_t size, RsaOperation operation,
                   const RsaKey& key, ByteBuffer* out);

// Builds the AES envelope of data with an encryption schedule. Fails only on an empty or
// decrypting schedule, a length whose envelope does not fit 32 bits, or no memory.
bool AesEncryptAll(const uint8_t* data, uint32_t length, const AesSchedule& schedule,
                   ByteBuffer* out);
// Opens an AES envelope with a decryption schedule; out then holds N bytes and one NUL byte.
// Not logged: the channel that calls it logs its own line.
bool AesDecryptAll(const AesSchedule& schedule, ByteBuffer* out, const uint8_t* envelope,
                   uint32_t size);

// Text of the first error queued by OpenSSL on this thread (empty when none), after which
// the queue is cleared.
std::string TakeOpenSslError();

}  // namespace cipher
