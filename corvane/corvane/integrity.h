// The installation's integrity check: config/int.dat, sealed with the maker's private key,
// lists program files with their MD5 digests; the host opens it with the maker's public key
// built into the program and compares every listed file before comm and agent start.
#pragma once

#include <string>

#include "corvane/corvane/startup_steps.h"

namespace host {

// The maker's public key compiled into this program: PKCS#1 "RSA PUBLIC KEY" PEM text,
// NUL-terminated. Defined by a source file the build generates from the configured key file.
extern const char kMakerPublicKeyPem[];

class IntegrityChecker {
 public:
  // publicKeyPem: the PEM text int.dat is opened with; binDir: the installation folder with a
  // trailing '/', which holds config/int.dat and the listed files.
  IntegrityChecker(std::string publicKeyPem, std::wstring binDir);

  // success false: int.dat could not be read or opened with the key ("decrypt int.dat
  // failed."), or its text is not a whole list closed by its end line (integrity_list.h); ok
  // is then true. Otherwise ok is false when a listed file has another digest
  // (checking stops at that file). A listed file that cannot be read is logged and skipped.
  // Any thread; keeps no state between calls.
  IntegrityResult Check() const;

 private:
  std::string publicKeyPem_;
  std::wstring binDir_;
};

// The check of this installation with the built-in key: returns success, sets *ok (when
// ok is not null).
int CheckIntegrity(int* ok);

}  // namespace host
