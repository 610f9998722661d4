// comm's configuration: the settings InitComm receives, where its files lie under the bin dir,
// and the tenant's public key read from config/user.key.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/common/comm/mycipher.h"

namespace comm {

// The ten InitComm arguments.
struct CommSettings {
  std::wstring userId;
  std::wstring authHost;
  uint32_t authPort = 0;
  std::wstring policyHost;
  uint32_t policyPort = 0;
  std::wstring policyPassword;
  std::wstring cmdHost;
  uint32_t cmdPort = 0;
  std::wstring commHost;
  uint32_t commPort = 0;
};

// <bin dir>config/user.key and <bin dir>config/comm.ini.
std::wstring UserKeyPath();
std::wstring CommIniPath();

// Largest key file read; a PEM public key is well under a kilobyte.
constexpr size_t kUserKeyFileMaxBytes = 64 * 1024;

// The tenant's public key. Readers hold a reference for as long as they use it, so loading a
// new key never frees one in use. Any thread.
class UserKeyStore {
 public:
  // Reads the PEM file and loads it as a PKCS#1 public key. Failures are logged once ("open
  // keyfile failed.", "read key failed failed.", "load user public key failed.") and keep
  // the key held before.
  bool LoadFromFile(const std::wstring& path);
  // Loads PEM text directly (tests). Logs "load user public key failed." on failure.
  bool LoadFromPem(const std::string& pem);
  // Null before a key was loaded.
  std::shared_ptr<const cipher::RsaKey> Get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const cipher::RsaKey> key_;  // GUARDED_BY(mu_)
};

}  // namespace comm
