/*
 * Opens the sealed digest list, confirms that it is whole, then compares the listed files in order
 * until one differs. The result holds two separate answers: success tells whether the list could
 * be used at all, ok whether a compared file disagreed with it. CheckIntegrity wraps one such run,
 * using the built-in key and the program's own folder, and turns both answers into ints.
 */
#include "corvane/corvane/integrity.h"

#include <string_view>

#include "base/include/integrity/integrity_list.h"
#include "base/include/platform/codec.h"
#include "common/common/base/base.h"
#include "common/common/comm/comm.h"
#include "common/common/logger/logger.h"
#include "common/common/mem/arraydata.h"
#include "common/common/mem/mystring.h"

namespace host {
namespace {

// A listed name uses backslashes as separators; the file system here uses '/'.
std::wstring FilePathOf(const std::wstring& binDir, const std::wstring& name) {
  std::wstring path = binDir + name;
  // Starts behind binDir, so only the listed name is rewritten: "/opt/x/" with "a\b.so" gives
  // "/opt/x/a/b.so".
  for (size_t i = binDir.size(); i < path.size(); ++i) {
    if (path[i] == L'\\') path[i] = L'/';
  }
  return path;
}

}  // namespace

IntegrityChecker::IntegrityChecker(std::string publicKeyPem, std::wstring binDir)
    : publicKeyPem_(std::move(publicKeyPem)), binDir_(std::move(binDir)) {}

IntegrityResult IntegrityChecker::Check() const {
  IntegrityResult result;
  result.ok = true;
  const std::wstring listPath = binDir_ + L"config/int.dat";
  ArrayData<uint8_t> plain;
  if (CommDecryptBySpecifiedKey(listPath.c_str(), publicKeyPem_.c_str(), &plain) == 0) {
    LOG_ERROR(L"decrypt int.dat failed.");
    result.success = false;
    return result;
  }
  std::string_view list;
  // A string_view owns no bytes, so plain has to stay in scope while the list is being read.
  if (!integrity::OpenClosedList(
          std::string_view(reinterpret_cast<const char*>(plain.data), plain.count), &list)) {
    LOG_ERROR(L"int.dat is not a whole list: its end line is missing or does not match.");
    result.success = false;
    return result;
  }
  result.success = true;

  for (const integrity::ListEntry& entry : integrity::ParseList(list)) {
    MyStringW md5;
    if (GetFileMD5(FilePathOf(binDir_, entry.name).c_str(), &md5) == 0 || md5.c_str() == nullptr) {
      LOG_ERROR(L"get md5 of [%ls] failed", entry.name.c_str());
      continue;
    }
    // Case is ignored, so "AB12" in the list matches a computed "ab12".
    if (!platform::EqualsNoCase(entry.digest, md5.c_str())) {
      LOG_ERROR(L"check integrity : %ls failed. expected:%ls current:%ls", entry.name.c_str(),
                entry.digest.c_str(), md5.c_str());
      result.ok = false;
      break;
    }
    LOG_DEBUG(L"check integrity : %ls OK", entry.name.c_str());
  }
  return result;
}

int CheckIntegrity(int* ok) {
  const IntegrityResult result = IntegrityChecker(kMakerPublicKeyPem, GetBinFilePath()).Check();
  // Written even when the return value is 0, so callers must look at the return value before they
  // rely on *ok.
  if (ok != nullptr) *ok = result.ok ? 1 : 0;
  return result.success ? 1 : 0;
}

}  // namespace host
