/*
 * Turns a set of program files into the text of a sealed digest list. BuildList checks the names
 * and hashes the files, CloseList adds the end line, SealWithPrivateKey cuts the closed text into
 * RSA blocks, and EncodeBase64Lines makes the result printable. WriteIntDat runs the steps after
 * BuildList and touches the disk last. Failures come back as false with a message in *error, and
 * the unique_ptr deleters free the OpenSSL handles on every return path.
 */
#include "tools/intdat/intdat_writer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>

#include "base/include/integrity/integrity_list.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace intdat {
namespace {

constexpr size_t kBlockBytes = 256;  // a 2048-bit modulus
constexpr size_t kChunkBytes = 245;  // 256 - 11 bytes of PKCS#1 v1.5 padding
constexpr size_t kBase64LineChars = 76;

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Takes the oldest queued error and then empties the queue, so that a later failure does not
// report a leftover of this one.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no detail";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Call it directly after the failing platform call, before another one can replace the last error.
std::string SystemError() {
  return platform::WideToUtf8(platform::ErrorMessage(platform::LastError()));
}

// Refuses instead of prompting for a pass phrase.
int NoPassPhrase(char*, int, int, void*) { return 0; }

// Hashes the file in pieces, so its size does not matter for memory. *hex is written only after
// the whole file was read and hashed; an empty file gives the digest of no bytes.
bool FileMd5(const std::string& path, std::string* hex, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    *error = "md5 setup failed: " + OpenSslError();
    return false;
  }
  char buffer[64 * 1024];
  while (in) {
    in.read(buffer, sizeof(buffer));
    // The last read usually comes up short and sets the fail bit, yet its bytes count, so gcount()
    // decides and not the stream state: 70000 bytes arrive as 65536 and then 4464.
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(in.gcount())) != 1) {
      *error = "md5 failed: " + OpenSslError();
      return false;
    }
  }
  // The loop ends at end of file and on a read error alike. bad() tells them apart, so a half-read
  // file gets no digest.
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    *error = "md5 failed: " + OpenSslError();
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, leading zero kept: 0x0a becomes "0a", so the 16 digest bytes give 32
    // digits.
    hex->push_back(kHex[digest[i] >> 4]);
    hex->push_back(kHex[digest[i] & 0x0f]);
  }
  return true;
}

}  // namespace

bool IsListableName(const std::string& name, std::string* why) {
  if (name.empty()) {
    *why = "empty name";
    return false;
  }
  if (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t') {
    *why = "white space at an end of the name";
    return false;
  }
  // The unsigned type matters: as a negative char, a UTF-8 byte from 0x80 up would pass for a
  // control character.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      *why = "control character in the name";
      return false;
    }
    // A list line is "name=md5", so a second '=' would blur where the name ends.
    if (c == '=') {
      *why = "'=' in the name";
      return false;
    }
  }
  // The part check below would refuse a leading separator too, as an empty part; this gives the
  // clearer reason.
  if (name.front() == '/' || name.front() == '\\') {
    *why = "absolute path; names are relative to the bin dir";
    return false;
  }
  size_t start = 0;
  // The <= lets a trailing separator be seen: for "a/" the second round starts at 2, the size, and
  // finds an empty part.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      *why = "empty, '.' or '..' path part";
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool BuildList(const std::string& binDir, const std::vector<std::string>& names, std::string* list,
               std::string* error) {
  if (names.empty()) {
    *error = "no files to list";
    return false;
  }
  // Collected apart from *list, which stays as it was if a later name or file fails.
  std::string text;
  for (const std::string& name : names) {
    std::string why;
    if (!IsListableName(name, &why)) {
      *error = "cannot list \"" + name + "\": " + why;
      return false;
    }
    std::string filePath = binDir + name;
    std::string listed = name;
    // One name, two spellings: with binDir "/x/", the name "lib\a" is opened as "/x/lib/a", and
    // "lib/a" is listed as "lib\a". Both replacements keep the length, so the index i fits all
    // three strings.
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '\\') filePath[binDir.size() + i] = '/';
      if (name[i] == '/') listed[i] = '\\';
    }
    std::string md5;
    if (!FileMd5(filePath, &md5, error)) return false;
    text += listed + "=" + md5 + "\n";
  }
  *list = std::move(text);
  return true;
}

bool SealWithPrivateKey(const std::string& plain, const std::string& privateKeyPem,
                        std::string* envelope, std::string* error) {
  if (plain.empty()) {
    // The reader refuses an envelope of no bytes.
    *error = "nothing to seal";
    return false;
  }
  // The envelope stores the plain length in four bytes.
  if (plain.size() > 0xffffffffu) {
    *error = "list too large";
    return false;
  }
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())));
  if (!bio) {
    *error = "memory bio failed: " + OpenSslError();
    return false;
  }
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr));
  if (!key) {
    *error = "not a private key without pass phrase: " + OpenSslError();
    return false;
  }
  // The block constants hold for this modulus size only; another key would give signatures of a
  // different length.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != 2048) {
    *error = "the key is not a 2048-bit rsa key";
    return false;
  }
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // Signing without a digest is the raw private-key transform: PKCS#1 v1.5 block type 1.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    *error = "rsa setup failed: " + OpenSslError();
    return false;
  }
  // Rounded up: 300 plain bytes need 2 blocks, of 245 and 55 bytes, and the envelope takes 4 + 512
  // = 516 bytes. The length 300 is stored as 2c 01 00 00.
  const size_t blocks = (plain.size() + kChunkBytes - 1) / kChunkBytes;
  std::string out(4 + blocks * kBlockBytes, '\0');
  const uint32_t n = static_cast<uint32_t>(plain.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t offset = b * kChunkBytes;
    const size_t chunk = std::min(kChunkBytes, plain.size() - offset);
    // In and out value: EVP_PKEY_sign reads the room at dst from it and stores the length written,
    // so it is set afresh for each block.
    size_t written = kBlockBytes;
    auto* dst = reinterpret_cast<unsigned char*>(&out[4 + b * kBlockBytes]);
    const auto* src = reinterpret_cast<const unsigned char*>(plain.data() + offset);
    if (EVP_PKEY_sign(ctx.get(), dst, &written, src, chunk) != 1 || written != kBlockBytes) {
      *error = "rsa transform failed: " + OpenSslError();
      return false;
    }
  }
  *envelope = std::move(out);
  return true;
}

std::string EncodeBase64Lines(const std::string& bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text; the resize below
  // drops it.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  encoded.resize(length > 0 ? static_cast<size_t>(length) : 0);
  std::string text;
  for (size_t i = 0; i < encoded.size(); i += kBase64LineChars) {
    const std::string line = encoded.substr(i, kBase64LineChars);
    text += line;
    // A shorter last line gets no line end. An envelope of one block has 260 bytes and 348
    // characters: four full lines and then 44 characters.
    if (line.size() == kBase64LineChars) text += "\r\n";
  }
  return text;
}

std::string CloseList(const std::string& list) {
  std::string text = list;
  // Done before EndLine is called, which therefore sees the text exactly as it will stand in front
  // of the end line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text + integrity::EndLine(text);
}

bool WriteIntDat(const std::string& outPath, const std::string& list,
                 const std::string& privateKeyPem, std::string* error) {
  std::string envelope;
  // Sealing comes first, so a bad key leaves no new folder or file behind.
  if (!SealWithPrivateKey(CloseList(list), privateKeyPem, &envelope, error)) return false;
  const std::wstring path = platform::Utf8ToWide(outPath);
  const size_t slash = path.rfind(L'/');
  // Without a '/', or with the only one at the front, there is no folder to create.
  if (slash != std::wstring::npos && slash > 0 && !platform::MakeDirs(path.substr(0, slash))) {
    *error = "cannot create the folder of " + outPath + ": " + SystemError();
    return false;
  }
  if (!platform::WriteFileAtomically(path, EncodeBase64Lines(envelope))) {
    *error = "cannot write " + outPath + ": " + SystemError();
    return false;
  }
  return true;
}

}  // namespace intdat
