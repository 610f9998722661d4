// MD5 (RFC 1321) of buffers and files. Shared source: every deliverable that hashes compiles
// its own copy, the updater included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// OpenSSL's own MD5_CTX is a global typedef; this one lives in a namespace so both can meet
// in one translation unit.
namespace encode {

constexpr size_t kMd5DigestBytes = 16;
// Block size of file reads while hashing.
constexpr size_t kMd5FileBlockBytes = 4096;

class MD5_CTX {
 public:
  MD5_CTX();
  virtual ~MD5_CTX();
  MD5_CTX(const MD5_CTX&) = delete;
  MD5_CTX& operator=(const MD5_CTX&) = delete;

  // Back to the initial chaining values; bytes added so far are forgotten.
  void Reset();
  // False only when the digest engine is unusable (no memory, MD5 not provided); the context
  // then stays unusable until the next Reset.
  bool Add(const void* data, size_t length);
  // Writes the 16 digest bytes of everything added since the last reset, then resets. False
  // (digest untouched) when the context is unusable.
  bool Finish(uint8_t digest[kMd5DigestBytes]);

 private:
  struct Impl;
  Impl* impl_;
  bool ok_ = false;
};

// One-shot digest of a buffer; false when the engine is unusable.
bool Md5OfBytes(const void* data, size_t length, uint8_t digest[kMd5DigestBytes]);

enum class FileMd5Result {
  kOk,
  kOpenFailed,   // missing, unreadable or not a regular file; the last error is set
  kReadFailed,   // a read failed part-way; the last error is set, no digest is given
  kDigestFailed  // the digest engine is unusable
};

// Digest of a whole file read in blocks of kMd5FileBlockBytes.
FileMd5Result Md5OfFile(const std::wstring& path, uint8_t digest[kMd5DigestBytes]);

}  // namespace encode
