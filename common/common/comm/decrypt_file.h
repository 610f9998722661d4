// Reading a Base64 text file that holds an RSA envelope made with a private key, and opening
// it with the matching public key: the core of the decrypt-file exports.
#pragma once

#include <cstdint>
#include <string>

#include "common/common/comm/mycipher.h"
#include "common/common/mem/arraydata.h"

namespace cipher {

// Fills out with the plain bytes of the file at path (its previous block released with
// MyFree, the new one from MyAlloc: the caller frees it). False, logged once, with out left
// exactly as given on every failure. Any thread: key is only read.
bool DecryptFileWithKey(const wchar_t* path, const RsaKey& key, ArrayData<uint8_t>* out);

// The same over the file's text already in memory; path (not null) only names the file in
// the log lines.
bool DecryptSealedText(const std::string& text, const wchar_t* path, const RsaKey& key,
                       ArrayData<uint8_t>* out);

}  // namespace cipher
