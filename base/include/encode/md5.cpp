/*
 * Computes MD5 digests through OpenSSL's EVP interface, piece by piece, for one buffer or for a
 * whole file. A context can take data right after construction, and finishing one digest prepares
 * the next. A failed step is remembered in ok_, which makes later calls give false until a reset
 * succeeds.
 */
#include "base/include/encode/md5.h"

#include <openssl/evp.h>

#include "base/include/platform/file_reader.h"

namespace encode {
namespace {

// Fetched once: an implicit fetch at every initialisation would cost a lookup per digest.
const EVP_MD* Md5Method() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

}  // namespace

struct MD5_CTX::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

MD5_CTX::MD5_CTX() : impl_(new Impl) { Reset(); }

MD5_CTX::~MD5_CTX() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

void MD5_CTX::Reset() {
  const EVP_MD* md = Md5Method();
  ok_ = impl_->ctx != nullptr && md != nullptr && EVP_DigestInit_ex2(impl_->ctx, md, nullptr) == 1;
}

bool MD5_CTX::Add(const void* data, size_t length) {
  if (!ok_) return false;
  // Returns before data is looked at, so an empty buffer may come with a null pointer.
  if (length == 0) return true;
  ok_ = EVP_DigestUpdate(impl_->ctx, data, length) == 1;
  return ok_;
}

bool MD5_CTX::Finish(uint8_t digest[kMd5DigestBytes]) {
  bool done = false;
  if (ok_) {
    // OpenSSL writes to a local buffer of its largest digest size, so the caller's 16 bytes change
    // only on success.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    done = EVP_DigestFinal_ex(impl_->ctx, out, &n) == 1 && n == kMd5DigestBytes;
    if (done) {
      for (size_t i = 0; i < kMd5DigestBytes; ++i) digest[i] = out[i];
    }
  }
  // A finalised EVP context must be initialised again before it takes more data.
  Reset();
  return done;
}

bool Md5OfBytes(const void* data, size_t length, uint8_t digest[kMd5DigestBytes]) {
  MD5_CTX ctx;
  return ctx.Add(data, length) && ctx.Finish(digest);
}

FileMd5Result Md5OfFile(const std::wstring& path, uint8_t digest[kMd5DigestBytes]) {
  platform::FileReader file;
  if (!file.Open(path)) return FileMd5Result::kOpenFailed;
  MD5_CTX ctx;
  uint8_t block[kMd5FileBlockBytes];
  for (;;) {
    const int64_t n = file.Read(block, sizeof(block));
    // Must come before the cast to size_t, which would turn -1 into a huge length.
    if (n < 0) return FileMd5Result::kReadFailed;
    if (n == 0) break;
    if (!ctx.Add(block, static_cast<size_t>(n))) return FileMd5Result::kDigestFailed;
  }
  return ctx.Finish(digest) ? FileMd5Result::kOk : FileMd5Result::kDigestFailed;
}

}  // namespace encode
