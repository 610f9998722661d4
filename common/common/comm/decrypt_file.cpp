/*
 * Turns a file of Base64 text holding an RSA envelope into its plain bytes. DecryptFileWithKey
 * reads the file and passes the text to DecryptSealedText, which decodes it, applies the public
 * key and fills the caller's array. The exported function at the end parses a key for one call and
 * then takes the same path.
 */
#include "common/common/comm/decrypt_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_reader.h"
#include "common/common/base/base.h"
#include "common/common/comm/comm.h"
#include "common/common/logger/logger.h"

namespace cipher {
namespace {

// Whole file into text; an envelope never exceeds 32-bit sizes, so neither may its file.
bool ReadTextFile(platform::FileReader* file, std::string* text) {
  // The size only serves to reserve memory; the loop reads until end of file whatever it says, so
  // a file that grows meanwhile is still read and still limited.
  const int64_t size = file->Size();
  if (size > 0 && size <= static_cast<int64_t>(UINT32_MAX)) {
    text->reserve(static_cast<size_t>(size));
  }
  char block[65536];
  for (;;) {
    const int64_t n = file->Read(block, sizeof(block));
    if (n < 0) return false;
    if (n == 0) return true;
    if (text->size() + static_cast<size_t>(n) > UINT32_MAX) {
      // Sets the error code that the caller's log line picks up through LastError, as no read has
      // failed here.
      platform::SetLastError(EFBIG);
      return false;
    }
    text->append(block, static_cast<size_t>(n));
  }
}

}  // namespace

bool DecryptFileWithKey(const wchar_t* path, const RsaKey& key, ArrayData<uint8_t>* out) {
  if (path == nullptr || out == nullptr) return false;
  std::string text;
  {
    // The inner scope closes the file before the decoding and the RSA work begin.
    platform::FileReader file;
    if (!file.Open(path)) {
      LOG_ERROR_CODE(platform::LastError(), L"open file:[%ls] failed.", path);
      return false;
    }
    if (!ReadTextFile(&file, &text)) {
      LOG_ERROR_CODE(platform::LastError(), L"read encrypted file:[%ls] failed.", path);
      return false;
    }
  }
  return DecryptSealedText(text, path, key, out);
}

bool DecryptSealedText(const std::string& text, const wchar_t* path, const RsaKey& key,
                       ArrayData<uint8_t>* out) {
  ArrayData<uint8_t> decoded;
  // DecodeBase64 takes a wide, NUL-terminated string without a length, so the text is widened
  // first and a zero character inside it would end the input.
  const std::wstring wide = platform::Utf8ToWide(text);
  if (DecodeBase64(wide.c_str(), &decoded) == 0) {
    LOG_ERROR(L"decode base64 failed. file:[%ls]", path);
    return false;
  }

  ByteBuffer plain;
  if (!RsaDecryptAll(decoded.data, decoded.count, RsaOperation::kPublicDecrypt, key, &plain)) {
    LOG_ERROR(L"rsa decrypt failed.[%ls]", path);
    return false;
  }

  // Filled separately and moved into out as the last step, so each failure above leaves the
  // caller's array as it was.
  ArrayData<uint8_t> result;
  if (!result.Resize(plain.size())) return false;  // MyAlloc logged it
  std::memcpy(result.data, plain.data(), plain.size());
  *out = std::move(result);
  return true;
}

}  // namespace cipher

int CommDecryptBySpecifiedKey(const wchar_t* path, const char* publicKeyPem,
                              ArrayData<uint8_t>* out) {
  if (path == nullptr || publicKeyPem == nullptr || out == nullptr) return 0;
  // A local key, independent of the one InitComm loaded, so this call also works before InitComm.
  cipher::RsaKey key;  // freed on every path by its destructor
  if (!cipher::LoadRsaKey(&key, publicKeyPem, true)) {
    LOG_ERROR(L"load key failed");
    return 0;
  }
  return cipher::DecryptFileWithKey(path, key, out) ? 1 : 0;
}
