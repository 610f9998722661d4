// Writing config/int.dat: the list of program files with their MD5 digests, closed by its end
// line (base/include/integrity/integrity_list.h) and sealed with the maker's private key in the RSA
// envelope (4-byte little-endian plain length, then one 256-byte PKCS#1 v1.5 block type 1 per 245
// plain bytes) and stored as Base64 text. Built on OpenSSL directly: the host's cipher layer only
// ever opens such envelopes.
#pragma once

#include <string>
#include <vector>

namespace intdat {

// Whether name may be listed: a path relative to the bin dir ('/' or '\' separated) without
// empty, "." or ".." parts, '=' or control characters, and no white space at either end
// (the reader trims it). On false, *why says what is wrong.
bool IsListableName(const std::string& name, std::string* why);

// The plain list "name=md5\n" for each name in order, names written with '\' separators and
// digests as 32 lower-case hex digits of the file binDir + name. binDir ends with '/'. False
// (with *error) for an empty list, a name that cannot be listed or a file that cannot be read.
bool BuildList(const std::string& binDir, const std::vector<std::string>& names, std::string* list,
               std::string* error);

// The RSA envelope of plain made with the private key in privateKeyPem (PKCS#1 or PKCS#8 PEM,
// not behind a pass phrase; a 2048-bit RSA key). False (with *error) for an empty plain text,
// an unusable key or a failed transform.
bool SealWithPrivateKey(const std::string& plain, const std::string& privateKeyPem,
                        std::string* envelope, std::string* error);

// Base64 with a CR LF after every complete 76-character line.
std::string EncodeBase64Lines(const std::string& bytes);

// list closed by its end line (base/include/integrity/integrity_list.h), after a LF when list
// does not end with one.
std::string CloseList(const std::string& list);

// Seals the closed list and writes its Base64 text to outPath (its folder is created; the file is
// replaced atomically). False (with *error) on any failure; an existing file is then kept.
bool WriteIntDat(const std::string& outPath, const std::string& list,
                 const std::string& privateKeyPem, std::string* error);

}  // namespace intdat
