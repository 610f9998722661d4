/*
 * Builds and opens length-prefixed RSA and AES envelopes through OpenSSL, and makes and loads the
 * PEM keys for them. Each envelope function checks its sizes, allocates the output, writes or
 * reads the 4-byte length and then runs block by block through RsaTransform or AesBlocks. An
 * AesSchedule must be set before use; each thread then works on a cached copy of it, matched by an
 * id drawn from a process-wide counter. Failure paths empty OpenSSL's per-thread error queue so
 * that a later message does not report an old cause.
 */
#include "common/common/comm/mycipher.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/common/logger/logger.h"

namespace cipher {
namespace {

// Shifting fixes the byte order whatever the host's is: 300 (0x12C) is stored as 2C 01 00 00.
void StoreLength(uint8_t* p, uint32_t n) {
  p[0] = static_cast<uint8_t>(n);
  p[1] = static_cast<uint8_t>(n >> 8);
  p[2] = static_cast<uint8_t>(n >> 16);
  p[3] = static_cast<uint8_t>(n >> 24);
}

// Each byte is widened before its shift, because a plain uint8_t is promoted to int and a top byte
// of 0x80 or more would not fit there after 24 places.
uint32_t LoadLength(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Sizes arrive in 64 bits so that a total past 32 bits is refused instead of cut short. An AES
// input of 4294967295 bytes, for example, pads to 4294967296 plus the header and fails here.
bool ResizeOrLog(ByteBuffer* out, uint64_t n) {
  if (n <= UINT32_MAX && out->Resize(static_cast<uint32_t>(n))) return true;
  LOG_ERROR(L"alloc %llu bytes for cipher buffer failed.", static_cast<unsigned long long>(n));
  return false;
}

// PEM readers never prompt: a key behind a pass phrase is simply refused.
int NoPassPhrase(char*, int, int, void*) { return -1; }

// One RSA transform set up once for all blocks of an envelope. Output room is always one
// whole block; keys whose blocks are not 256 bytes are refused before any transform, so no
// transform can write past that room.
class RsaTransform {
 public:
  // Set-up failures are not reported at once: ctx_ stays null, error_ keeps the reason, and the
  // first Run returns -1 so that the caller logs it.
  RsaTransform(RsaOperation operation, const RsaKey& key) : operation_(operation) {
    EVP_PKEY* pkey = key.pkey();
    if (pkey == nullptr) {
      error_ = "no key loaded";
      return;
    }
    // For RSA this size is the modulus length in bytes, which is also the most one transform can
    // write.
    if (EVP_PKEY_get_size(pkey) != static_cast<int>(kRsaBlockBytes)) {
      error_ = "key is " + std::to_string(EVP_PKEY_get_bits(pkey)) + " bits, not 2048";
      return;
    }
    ctx_ = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    int rc = 0;
    if (ctx_ != nullptr) {
      switch (operation) {
        case RsaOperation::kPublicEncrypt:
          rc = EVP_PKEY_encrypt_init(ctx_);
          break;
        case RsaOperation::kPrivateDecrypt:
          rc = EVP_PKEY_decrypt_init(ctx_);
          break;
        case RsaOperation::kPublicDecrypt:
          // The inverse of a raw private-key transform: signature recovery without a digest.
          rc = EVP_PKEY_verify_recover_init(ctx_);
          break;
      }
    }
    // When the context could not be made, rc is still 0 and the padding call is skipped, so it
    // never sees a null context. Freeing null below does nothing.
    if (rc <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx_, RSA_PKCS1_PADDING) <= 0) {
      error_ = TakeOpenSslError();
      EVP_PKEY_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~RsaTransform() { EVP_PKEY_CTX_free(ctx_); }
  RsaTransform(const RsaTransform&) = delete;
  RsaTransform& operator=(const RsaTransform&) = delete;

  // Transforms inLen bytes into out (room for one block). Returns the bytes written, or -1.
  int Run(const uint8_t* in, size_t inLen, uint8_t out[kRsaBlockBytes]) {
    if (ctx_ == nullptr) return -1;
    // Goes in as the room available and comes back as the bytes written: 256 for an encryption, at
    // most 245 for a block that is opened.
    size_t outLen = kRsaBlockBytes;
    int rc = 0;
    switch (operation_) {
      case RsaOperation::kPublicEncrypt:
        rc = EVP_PKEY_encrypt(ctx_, out, &outLen, in, inLen);
        break;
      case RsaOperation::kPrivateDecrypt:
        rc = EVP_PKEY_decrypt(ctx_, out, &outLen, in, inLen);
        break;
      case RsaOperation::kPublicDecrypt:
        rc = EVP_PKEY_verify_recover(ctx_, out, &outLen, in, inLen);
        break;
    }
    if (rc != 1 || outLen > kRsaBlockBytes) {
      error_ = TakeOpenSslError();
      return -1;
    }
    return static_cast<int>(outLen);
  }

  // Why the last Run (or the set-up) failed.
  const std::string& error() const { return error_; }

 private:
  RsaOperation operation_;
  EVP_PKEY_CTX* ctx_ = nullptr;
  std::string error_;
};

// Fetched on first use and kept for the life of the process, which saves a provider lookup for
// each key. Set checks for null in case the fetch failed.
const EVP_CIPHER* Aes256Ecb() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return cipher;
}

// Runs whole blocks through ctx; EVP takes int lengths, so very long runs go in slices.
bool AesBlocks(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t length, uint8_t* out) {
  // The largest multiple of 16 an int can hold, 2147483632; a slice ending inside a block would
  // leave bytes waiting in the context.
  constexpr size_t kSlice = (static_cast<size_t>(INT_MAX) / kAesBlockBytes) * kAesBlockBytes;
  while (length > 0) {
    const size_t n = length < kSlice ? length : kSlice;
    int written = 0;
    // With padding off, whole blocks come out in full at once, so a different count means the
    // context held something back. A length of 0 never reaches this call and succeeds.
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return false;
    }
    in += n;
    out += n;
    length -= n;
  }
  return true;
}

// Each thread works on its own copy of the last schedule it used, so threads sharing a
// schedule never share state. ECB carries nothing from one whole-block update to the next,
// so the copy is reused for as long as the schedule keeps its key.
class AesWorkCache {
 public:
  AesWorkCache() = default;
  ~AesWorkCache() { EVP_CIPHER_CTX_free(ctx_); }
  AesWorkCache(const AesWorkCache&) = delete;
  AesWorkCache& operator=(const AesWorkCache&) = delete;

  // Null when the copy cannot be made.
  EVP_CIPHER_CTX* For(const AesSchedule& schedule) {
    // The id is compared and not the address, since a schedule can be given a new key in place.
    // Callers rule out empty schedules first: their id 0 would match a forgotten copy.
    if (ctx_ != nullptr && id_ == schedule.id()) return ctx_;
    // Cleared before copying, so that a copy that fails halfway is not taken for a valid one on
    // the next call.
    id_ = 0;
    if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr || EVP_CIPHER_CTX_copy(ctx_, schedule.ctx()) != 1) return nullptr;
    id_ = schedule.id();
    return ctx_;
  }
  // After a failed update the copy is made afresh next time.
  void Forget() { id_ = 0; }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint64_t id_ = 0;
};

AesWorkCache& ThreadAesWork() {
  // The cache has one slot per thread, freed when the thread ends. A thread that alternates
  // between an encrypting and a decrypting schedule copies again at each switch.
  thread_local AesWorkCache cache;
  return cache;
}

// Starts at 1 because 0 marks an empty schedule or a forgotten copy.
std::atomic<uint64_t> g_next_schedule_id{1};

// PEM text of one key half in a NUL-terminated buffer, via a memory BIO.
bool WritePem(EVP_PKEY* pkey, bool isPublic, ByteBuffer* out) {
  // A null pointer makes the encoder allocate the DER buffer itself, which is why it is freed
  // below.
  unsigned char* der = nullptr;
  const int derLen = isPublic ? i2d_PublicKey(pkey, &der) : i2d_PrivateKey(pkey, &der);
  BIO* bio = derLen > 0 ? BIO_new(BIO_s_mem()) : nullptr;
  bool ok = bio != nullptr && PEM_write_bio(bio, isPublic ? PEM_STRING_RSA_PUBLIC : PEM_STRING_RSA,
                                            "", der, derLen) > 0;
  if (ok) {
    // The extra byte is not overwritten by the read, so the zero fill of Resize supplies the
    // terminating NUL. The strict comparison keeps the + 1 within 32 bits.
    const size_t pending = BIO_ctrl_pending(bio);
    ok = pending < UINT32_MAX && out->Resize(static_cast<uint32_t>(pending + 1)) &&
         BIO_read(bio, out->data(), static_cast<int>(pending)) == static_cast<int>(pending);
  }
  BIO_free(bio);
  // Wiped before it is freed, as it may hold the private key.
  if (der != nullptr) OPENSSL_clear_free(der, static_cast<size_t>(derLen));
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Buffers and holders
// ---------------------------------------------------------------------------------------------

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  // The source must let go of the block, or both destructors would free it.
  other.data_ = nullptr;
  other.size_ = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    // Releasing first means the swap hands null and 0 to the source, leaving it empty and not
    // holding the old block.
    Release();
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }
  return *this;
}

bool ByteBuffer::Resize(uint32_t n) {
  Release();
  if (n == 0) return true;
  // Zero filling is relied on elsewhere: it provides the NUL after PEM text and after plain text
  // from AesDecryptAll.
  data_ = static_cast<uint8_t*>(std::calloc(1, n));
  if (data_ == nullptr) return false;
  size_ = n;
  return true;
}

void ByteBuffer::Release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

RsaKey& RsaKey::operator=(RsaKey&& other) noexcept {
  // The source is emptied before Reset takes the key, so ownership is never held twice.
  if (this != &other) Reset(std::exchange(other.key_, nullptr));
  return *this;
}

void RsaKey::Free() { Reset(nullptr); }

void RsaKey::Reset(EVP_PKEY* key) {
  // The old key goes first, so key must not be the very pointer already held.
  EVP_PKEY_free(key_);
  key_ = key;
}

AesSchedule::~AesSchedule() { Clear(); }

bool AesSchedule::Set(const uint8_t key[kAesKeyBytes], Direction direction) {
  // Clearing before anything can fail is what leaves the schedule empty after a false return.
  Clear();
  const EVP_CIPHER* cipher = Aes256Ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding is switched off because the envelope carries the length itself. With it on, decryption
  // would hold back the last block and AesBlocks would see a short count.
  if (cipher == nullptr || ctx == nullptr ||
      EVP_CipherInit_ex2(ctx, cipher, key, nullptr, direction == Direction::kEncrypt ? 1 : 0,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    LOG_ERROR(L"set aes key failed. [%s]", TakeOpenSslError().c_str());
    EVP_CIPHER_CTX_free(ctx);
    return false;
  }
  ctx_ = ctx;
  direction_ = direction;
  // A fresh id on each successful call makes every thread's copy of the earlier key stale.
  id_ = g_next_schedule_id.fetch_add(1);
  return true;
}

void AesSchedule::Clear() {
  // direction_ keeps its old value, so it means something only while the schedule is not empty.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  id_ = 0;
}

std::string TakeOpenSslError() {
  // Takes the oldest queued error, usually the nearest to the cause; the rest are dropped below.
  const unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// ---------------------------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------------------------

bool GenerateRsaKeyPair(ByteBuffer* privatePem, ByteBuffer* publicPem) {
  if (privatePem == nullptr || publicPem == nullptr) return false;
  bool ok = false;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  BIGNUM* exponent = BN_new();
  // The steps form one chain that stops at the first failure. Each outcome then reaches the same
  // clean-up, where the free calls accept what is still null.
  if (exponent == nullptr || BN_set_word(exponent, RSA_F4) != 1) {
    LOG_ERROR(L"set word failed");
  } else if ((ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) == nullptr ||
             EVP_PKEY_keygen_init(ctx) <= 0 ||
             EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(kRsaBlockBytes * 8)) <= 0 ||
             EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent) <= 0 ||
             EVP_PKEY_generate(ctx, &pkey) <= 0) {
    LOG_ERROR(L"generate key failed");
  } else if (!WritePem(pkey, false, privatePem)) {
    LOG_ERROR(L"write private key failed");
  } else if (!WritePem(pkey, true, publicPem)) {
    LOG_ERROR(L"write public key failed");
  } else {
    ok = true;
  }
  ERR_clear_error();
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  // The set1 call gave the context its own copy of the exponent, so this one is still ours to
  // free.
  BN_free(exponent);
  // If only the public half failed, privatePem already holds the private text; the return value
  // decides whether either is usable.
  return ok;
}

bool LoadRsaKey(RsaKey* key, const char* pemText, bool isPublic) {
  if (key == nullptr) return false;
  key->Free();
  if (pemText == nullptr) {
    LOG_ERROR(L"create rsa key failed.");
    return false;
  }
  BIO* bio = BIO_new_mem_buf(pemText, -1);  // read-only, length from the terminating NUL
  if (bio == nullptr) {
    LOG_ERROR(L"Failed to create key BIO");
    return false;
  }
  unsigned char* der = nullptr;
  long derLen = 0;
  char* name = nullptr;
  EVP_PKEY* pkey = nullptr;
  // Skips PEM blocks of other kinds, as the type-specific PEM readers do.
  if (PEM_bytes_read_bio(&der, &derLen, &name, isPublic ? PEM_STRING_RSA_PUBLIC : PEM_STRING_RSA,
                         bio, NoPassPhrase, nullptr) == 1) {
    // The decoder moves the pointer it is given, so it gets a copy and der still points at the
    // start for the free below.
    const unsigned char* p = der;
    pkey = isPublic ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, derLen)
                    : d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, derLen);
  }
  if (der != nullptr) OPENSSL_clear_free(der, static_cast<size_t>(derLen));
  OPENSSL_free(name);
  BIO_free(bio);
  // A text without a matching block leaves errors in the queue, which a later TakeOpenSslError
  // would otherwise report.
  ERR_clear_error();
  if (pkey == nullptr) {
    LOG_ERROR(L"create rsa key failed.");
    return false;
  }
  // The holder owns the key from here on, so it is not freed in this function.
  key->Reset(pkey);
  return true;
}

void FreeRsaKey(RsaKey* key) {
  if (key != nullptr) key->Free();
}

// ---------------------------------------------------------------------------------------------
// RSA envelope
// ---------------------------------------------------------------------------------------------

bool RsaEncryptAll(const uint8_t* data, uint32_t length, RsaOperation operation, const RsaKey& key,
                   ByteBuffer* out) {
  if (out == nullptr || (data == nullptr && length > 0)) return false;
  // Rounds up, in 64 bits so that the sum cannot wrap. 500 bytes give (500 + 244) / 245 = 3
  // blocks, an envelope of 3 * 256 + 4 = 772 bytes, with 10 bytes in the last chunk.
  const uint64_t blocks = (static_cast<uint64_t>(length) + kRsaChunkBytes - 1) / kRsaChunkBytes;
  if (!ResizeOrLog(out, blocks * kRsaBlockBytes + kEnvelopeHeaderBytes)) return false;
  StoreLength(out->data(), length);
  // Returns before the key is looked at, so an empty input succeeds even with an empty key holder.
  if (length == 0) return true;

  // Errors left by earlier calls would otherwise be reported as the reason for a failure here.
  ERR_clear_error();
  RsaTransform transform(operation, key);
  const uint8_t* in = data;
  uint8_t* o = out->data() + kEnvelopeHeaderBytes;
  uint32_t left = length;
  while (left > 0) {
    const uint32_t chunk = left < kRsaChunkBytes ? left : kRsaChunkBytes;
    const int ret = transform.Run(in, chunk, o);
    // RsaDecryptAll steps through the envelope in strides of 256, so a block of another length
    // would shift all that follow. The test also catches the -1 of a failed Run.
    if (ret != static_cast<int>(kRsaBlockBytes)) {
      LOG_ERROR(L"cipher rsa failed.1 left:%u. block:%d ret:%d. [%s]", left,
                static_cast<int>(kRsaBlockBytes), ret, transform.error().c_str());
      return false;
    }
    in += chunk;
    o += kRsaBlockBytes;
    left -= chunk;
  }
  return true;
}

bool RsaDecryptAll(const uint8_t* envelope, uint32_t size, RsaOperation operation,
                   const RsaKey& key, ByteBuffer* out) {
  if (out == nullptr) return false;
  // The order matters: the header size is checked before it is subtracted, as the unsigned
  // difference would wrap for a shorter envelope.
  if (envelope == nullptr || size < kEnvelopeHeaderBytes ||
      (size - kEnvelopeHeaderBytes) % kRsaBlockBytes != 0) {
    LOG_ERROR(L"invalid decrypted rsa size:%u blocksize:%u", size, kRsaBlockBytes);
    return false;
  }
  const uint32_t plain = LoadLength(envelope);
  // With a length of at least 1 that fits in the body, and a body of whole blocks, at least one
  // full block is certain to follow. The final transform below depends on that.
  if (plain == 0 || plain > size - kEnvelopeHeaderBytes) {
    LOG_ERROR(L"plainsize:%u datasize:%u. plainsize invalid", plain, size);
    return false;
  }
  if (!ResizeOrLog(out, plain)) return false;

  ERR_clear_error();
  RsaTransform transform(operation, key);
  const uint8_t* c = envelope + kEnvelopeHeaderBytes;
  uint32_t left = size - kEnvelopeHeaderBytes;  // cipher bytes not yet transformed
  uint32_t filled = 0;
  // How much a block holds is known only after it is opened, so it lands here and is checked
  // against the room left in out before it is copied.
  uint8_t block[kRsaBlockBytes];
  // Stops with one block left. For 500 plain bytes in 772, it runs at 768 and 512, filling 490,
  // and the block after the loop must return exactly 10.
  while (left > kRsaBlockBytes) {
    const int ret = transform.Run(c, kRsaBlockBytes, block);
    // filled never passes plain, so the subtraction cannot wrap. An empty block is refused here
    // too.
    if (ret <= 0 || static_cast<uint32_t>(ret) > plain - filled) {
      LOG_ERROR(L"cipher rsa failed. left:%u", left);
      return false;
    }
    std::memcpy(out->data() + filled, block, static_cast<size_t>(ret));
    filled += static_cast<uint32_t>(ret);
    c += kRsaBlockBytes;
    left -= kRsaBlockBytes;
  }
  // The last block must complete the plain text exactly.
  const int ret = transform.Run(c, kRsaBlockBytes, block);
  if (ret < 0 || static_cast<uint32_t>(ret) != plain - filled) {
    LOG_ERROR(L"cipher rsa failed. left:%u", kRsaBlockBytes);
    return false;
  }
  std::memcpy(out->data() + filled, block, static_cast<size_t>(ret));
  return true;
}

// ---------------------------------------------------------------------------------------------
// AES envelope
// ---------------------------------------------------------------------------------------------

bool AesEncryptAll(const uint8_t* data, uint32_t length, const AesSchedule& schedule,
                   ByteBuffer* out) {
  if (out == nullptr || (data == nullptr && length > 0)) return false;
  // The direction is fixed inside the OpenSSL context, so a decrypting schedule would run without
  // error and give the wrong bytes.
  if (schedule.empty() || schedule.direction() != AesSchedule::Direction::kEncrypt) {
    LOG_ERROR(L"aes encrypt without an encryption key.");
    return false;
  }
  // 20 bytes pad to 32, making an envelope of 36; below, whole is 16 and rest is 4.
  const uint64_t padded =
      (static_cast<uint64_t>(length) + kAesBlockBytes - 1) / kAesBlockBytes * kAesBlockBytes;
  if (!ResizeOrLog(out, padded + kEnvelopeHeaderBytes)) return false;
  StoreLength(out->data(), length);
  if (length == 0) return true;

  AesWorkCache& work = ThreadAesWork();
  EVP_CIPHER_CTX* ctx = work.For(schedule);
  const size_t whole = length / kAesBlockBytes * kAesBlockBytes;
  const size_t rest = length - whole;
  uint8_t* body = out->data() + kEnvelopeHeaderBytes;
  bool ok = ctx != nullptr && AesBlocks(ctx, data, whole, body);
  if (ok && rest > 0) {
    // The zeros in this block are the padding. Going through it also keeps the cipher from reading
    // past the end of data, which has only rest bytes left.
    uint8_t last[kAesBlockBytes] = {};
    std::memcpy(last, data + whole, rest);
    ok = AesBlocks(ctx, last, kAesBlockBytes, body + whole);
  }
  if (!ok) {
    // A failed update may leave part of a block in the context, which would spoil the next use of
    // the same copy.
    work.Forget();
    LOG_ERROR(L"aes encrypt failed. [%s]", TakeOpenSslError().c_str());
    return false;
  }
  return true;
}

bool AesDecryptAll(const AesSchedule& schedule, ByteBuffer* out, const uint8_t* envelope,
                   uint32_t size) {
  if (out == nullptr || envelope == nullptr || size < kEnvelopeHeaderBytes ||
      (size - kEnvelopeHeaderBytes) % kAesBlockBytes != 0) {
    return false;
  }
  const uint32_t plain = LoadLength(envelope);
  // The claimed length is checked against the body before it sizes the allocation.
  if (plain > size - kEnvelopeHeaderBytes) return false;
  if (schedule.empty() || schedule.direction() != AesSchedule::Direction::kDecrypt) return false;
  if (!ResizeOrLog(out, static_cast<uint64_t>(plain) + 1)) return false;
  // The result is then a single NUL byte, and any blocks that follow the header are not read.
  if (plain == 0) return true;

  AesWorkCache& work = ThreadAesWork();
  EVP_CIPHER_CTX* ctx = work.For(schedule);
  // All blocks but the last go straight into out; the last one, which may hold padding,
  // goes through a scratch block so that only the plain bytes land in out.
  const size_t straight = (static_cast<size_t>(plain) - 1) / kAesBlockBytes * kAesBlockBytes;
  // 20 plain bytes give a straight run of 16 and 4 from the last block; 32 give 16 and 16, since
  // subtracting 1 sends even a full last block through the scratch. Blocks beyond the one holding
  // the final plain byte are ignored.
  const uint8_t* body = envelope + kEnvelopeHeaderBytes;
  uint8_t last[kAesBlockBytes];
  const bool ok = ctx != nullptr && AesBlocks(ctx, body, straight, out->data()) &&
                  AesBlocks(ctx, body + straight, kAesBlockBytes, last);
  if (!ok) {
    work.Forget();
    ERR_clear_error();
    return false;
  }
  // Copies between 1 and 16 bytes; the byte after them stays zero from the allocation and ends the
  // text.
  std::memcpy(out->data() + straight, last, plain - straight);
  return true;
}

}  // namespace cipher
