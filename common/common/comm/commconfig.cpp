/*
 * Builds the configuration paths and keeps the current public key. LoadFromFile collects the
 * file's text and passes it to LoadFromPem, which parses it and then publishes the key that Get
 * hands out.
 */
#include "common/common/comm/commconfig.h"

#include <cerrno>

#include "base/include/platform/error.h"
#include "base/include/platform/file_reader.h"
#include "common/common/logger/logger.h"

namespace comm {

// The parts are joined without a separator, so the folder text must already end in one.
std::wstring UserKeyPath() { return std::wstring(GetBinFilePath()) + L"config/user.key"; }

std::wstring CommIniPath() { return std::wstring(GetBinFilePath()) + L"config/comm.ini"; }

bool UserKeyStore::LoadFromFile(const std::wstring& path) {
  std::string pem;
  {
    platform::FileReader file;
    if (!file.Open(path)) {
      LOG_ERROR(L"open keyfile failed.");
      return false;
    }
    char block[4096];
    for (;;) {
      const int64_t n = file.Read(block, sizeof(block));
      // The negative test comes first because a cast of -1 to size_t would wrap. A file of exactly
      // 65536 bytes still passes.
      if (n < 0 || pem.size() + static_cast<size_t>(n) > kUserKeyFileMaxBytes) {
        LOG_ERROR(L"read key failed failed.");
        return false;
      }
      if (n == 0) break;
      pem.append(block, static_cast<size_t>(n));
    }
  }
  return LoadFromPem(pem);
}

bool UserKeyStore::LoadFromPem(const std::string& pem) {
  // Parsed into a new object outside the lock, so a failure leaves key_ as it was.
  auto key = std::make_shared<cipher::RsaKey>();
  // c_str() supplies the terminating NUL the loader reads up to.
  if (!cipher::LoadRsaKey(key.get(), pem.c_str(), true)) {
    LOG_ERROR(L"load user public key failed.");
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  key_ = std::move(key);
  return true;
}

std::shared_ptr<const cipher::RsaKey> UserKeyStore::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return key_;
}

}  // namespace comm
