// Digests, hexadecimal, Base64 and UTF-8 conversions handed out through base's exports.
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "base/include/encode/base64.h"
#include "base/include/encode/hex.h"
#include "base/include/encode/md5.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/log_escape.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"

namespace {

// Characters a MyString can hold: its block of (n + 1) characters must fit a 32-bit size.
template <typename CharT>
constexpr size_t kMaxStringChars = UINT32_MAX / sizeof(CharT) - 1;

// Gives out a fresh terminated block of n characters, filled by fill(chars). The previous
// value is released only once the new block exists, so a failure leaves out as it was.
template <typename CharT, typename Fill>
bool AssignFilled(MyString<CharT>* out, size_t n, Fill fill) {
  // The limit is checked before the size is multiplied and cast. With a 4-byte wchar_t the largest
  // n is 1073741822, whose block of 1073741823 * 4 = 4294967292 bytes still fits 32 bits; a larger
  // n would be cut short by the cast.
  if (n > kMaxStringChars<CharT>) {
    platform::SetLastError(EOVERFLOW);
    return false;
  }
  auto* block = static_cast<CharT*>(MY_ALLOC(static_cast<uint32_t>((n + 1) * sizeof(CharT))));
  if (block == nullptr) {
    platform::SetLastError(ENOMEM);
    return false;
  }
  // The old value is still allocated while fill runs, so a source lying inside out's own block can
  // still be read. fill has to write all n characters; only the terminator is added here.
  fill(block);
  block[n] = CharT(0);
  out->Release();
  out->data = block;
  out->length = static_cast<uint32_t>(n);
  return true;
}

// Copies by size, not up to a terminator, so embedded null characters survive. An empty text still
// gets a block of its own, holding just the terminator, and a length of 0.
template <typename CharT>
bool AssignText(MyString<CharT>* out, const std::basic_string<CharT>& text) {
  return AssignFilled(out, text.size(), [&](CharT* chars) {
    std::memcpy(chars, text.data(), text.size() * sizeof(CharT));
  });
}

// Each digest byte becomes two hexadecimal characters, so the 16 bytes of an MD5 digest give a
// string of 32.
bool AssignDigest(const uint8_t digest[encode::kMd5DigestBytes], MyStringW* md5) {
  return AssignFilled(md5, 2 * encode::kMd5DigestBytes, [&](wchar_t* chars) {
    encode::BytesToHex(digest, encode::kMd5DigestBytes, chars);
  });
}

}  // namespace

// A null data pointer is refused even when length is 0. On failure md5 keeps its previous value,
// because only AssignDigest writes to it.
int GetMD5(const void* data, uint32_t length, MyStringW* md5) {
  if (data == nullptr || md5 == nullptr) return 0;
  uint8_t digest[encode::kMd5DigestBytes];
  if (!encode::Md5OfBytes(data, length, digest)) {
    LOG_ERROR(L"md5 digest failed.");
    return 0;
  }
  return AssignDigest(digest, md5) ? 1 : 0;
}

int GetFileMD5(const wchar_t* path, MyStringW* md5) {
  if (path == nullptr || md5 == nullptr) return 0;
  uint8_t digest[encode::kMd5DigestBytes];
  switch (encode::Md5OfFile(path, digest)) {
    case encode::FileMd5Result::kOk:
      return AssignDigest(digest, md5) ? 1 : 0;
    case encode::FileMd5Result::kOpenFailed:
      LOG_ERROR_CODE(platform::LastError(), L"open file [%ls] for md5 failed", path);
      return 0;
    case encode::FileMd5Result::kReadFailed:
      // The digest of a file read only in part is no digest of the file.
      LOG_ERROR_CODE(platform::LastError(), L"read file [%ls] for md5 failed", path);
      return 0;
    // Leaves the switch for the shared message below, which carries no error code, unlike the open
    // and read failures.
    case encode::FileMd5Result::kDigestFailed:
      break;
  }
  LOG_ERROR(L"md5 digest failed.");
  return 0;
}

void Byte2HEX(const void* bytes, uint32_t length, MyStringW* hex) {
  if (bytes == nullptr || hex == nullptr) return;
  // Widened before doubling: a length of 0x80000000 would wrap to 0 in 32 bits, but here gives
  // 4294967296, which AssignFilled refuses with EOVERFLOW, leaving hex unchanged.
  AssignFilled(hex, 2 * static_cast<size_t>(length), [&](wchar_t* chars) {
    encode::BytesToHex(static_cast<const uint8_t*>(bytes), length, chars);
  });
}

uint32_t HEX2Byte(const wchar_t* text, uint8_t* buffer, uint32_t length) {
  if (text == nullptr || buffer == nullptr) return 0;
  return static_cast<uint32_t>(encode::HexToBytes(text, buffer, length));
}

int EncodeBase64(const void* data, int32_t length, MyStringW* out) {
  // The sign is tested before the cast to size_t, where -1 would turn into a huge count. Empty
  // input is refused too and yields 0.
  if (data == nullptr || out == nullptr || length <= 0) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t n = static_cast<size_t>(length);
  if (!AssignFilled(out, encode::Base64EncodedLength(n),
                    [&](wchar_t* chars) { encode::Base64Encode(bytes, n, chars); })) {
    LOG_ERROR_CODE(platform::LastError(), L"Base64Encode failed.");
    return 0;
  }
  return 1;
}

int DecodeBase64(const wchar_t* text, ArrayData<uint8_t>* out) {
  if (text == nullptr || out == nullptr) return 0;
  const size_t chars = std::wcslen(text);
  // Sized exactly to the most the decoder may write, so a sanitizer sees any overrun.
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow)
                                         uint8_t[encode::Base64DecodedMaxLength(chars)]);
  // ENOMEM is the default because it covers both a failed scratch buffer and a failed Resize; only
  // a result too long for a 32-bit length replaces it.
  uint32_t error = ENOMEM;
  if (scratch != nullptr) {
    const size_t n = encode::Base64Decode(text, chars, scratch.get());
    // Built apart from out and moved in at the end, so a failure leaves the caller's array as it
    // was.
    ArrayData<uint8_t> decoded;
    if (n > UINT32_MAX) {
      error = EOVERFLOW;
    } else if (decoded.Resize(static_cast<uint32_t>(n))) {
      if (n > 0) std::memcpy(decoded.data, scratch.get(), n);
      *out = std::move(decoded);
      return 1;
    }
  }
  LOG_ERROR_CODE(error, L"base64decode failed. [%ls]", platform::EscapeForLog(text).c_str());
  return 0;
}

// A result of 0 means a null argument or a block AssignFilled could not provide; out is unchanged
// in both cases.
int Utf82Unicode(const char* utf8, MyStringW* out) {
  if (utf8 == nullptr || out == nullptr) return 0;
  return AssignText(out, platform::Utf8ToWide(utf8)) ? 1 : 0;
}

int Unicode2Utf8(const wchar_t* text, MyStringA* out) {
  if (text == nullptr || out == nullptr) return 0;
  return AssignText(out, platform::WideToUtf8(text)) ? 1 : 0;
}
