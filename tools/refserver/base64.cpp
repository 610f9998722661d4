/*
 * Wraps OpenSSL's block encoder and decoder and adds what they leave to the caller: line breaks
 * when encoding, and whitespace removal, padding checks and trimming to the true length when
 * decoding.
 */
#include "tools/refserver/base64.h"

#include <openssl/evp.h>

#include <cstdint>

namespace refserver {
namespace {

constexpr size_t kLineChars = 76;

bool IsSkipped(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

}  // namespace

std::string EncodeBase64Lines(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  // Every started group of 3 bytes becomes 4 characters, so 4 bytes need 8. The extra byte is for
  // the terminating zero EVP_EncodeBlock writes, which the resize to n drops again.
  std::string flat(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  flat.resize(static_cast<size_t>(n));
  std::string out;
  out.reserve(flat.size() + 2 * (flat.size() / kLineChars + 1));
  for (size_t pos = 0; pos < flat.size(); pos += kLineChars) {
    if (pos != 0) out += "\r\n";
    out.append(flat, pos, kLineChars);
  }
  return out;
}

bool DecodeBase64(std::string_view text, std::string* out) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!IsSkipped(c)) clean.push_back(c);
  }
  // Tested after the whitespace is gone, so line ends do not count towards the length.
  if (clean.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < clean.size() && pad < 2 && clean[clean.size() - 1 - pad] == '=') ++pad;
  // '=' only as the last one or two characters.
  if (clean.find('=') < clean.size() - pad) return false;
  std::string decoded(clean.size() / 4 * 3, '\0');
  if (!clean.empty()) {
    // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" returns 3, and taking off the
    // pad of 2 leaves the one real byte. Empty text skips this and succeeds with an empty result.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0 || static_cast<size_t>(n) != decoded.size()) return false;
    decoded.resize(decoded.size() - pad);
  }
  *out = std::move(decoded);
  return true;
}

}  // namespace refserver
