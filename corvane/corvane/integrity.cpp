#include "corvane/corvane/integrity.h"

#include <cwctype>
#include <utility>

#include "base/include/platform/codec.h"
#include "common/common/base/base.h"
#include "common/common/comm/comm.h"
#include "common/common/logger/logger.h"
#include "common/common/mem/arraydata.h"
#include "common/common/mem/mystring.h"

namespace host {
namespace {

constexpr size_t kDigestChars = 32;

std::wstring Trim(const std::wstring& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::iswspace(text[begin])) ++begin;
  while (end > begin && std::iswspace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A listed name uses backslashes as separators; the file system here uses '/'.
std::wstring FilePathOf(const std::wstring& binDir, const std::wstring& name) {
  std::wstring path = binDir + name;
  for (size_t i = binDir.size(); i < path.size(); ++i) {
    if (path[i] == L'\\') path[i] = L'/';
  }
  return path;
}

}  // namespace

std::vector<IntegrityEntry> ParseIntegrityList(const uint8_t* data, size_t size) {
  std::wstring text = size == 0 ? std::wstring()
                                : platform::Utf8ToWide({reinterpret_cast<const char*>(data), size});
  text += L'\n';
  std::vector<IntegrityEntry> entries;
  size_t start = 0;
  for (size_t lf = text.find(L'\n'); lf != std::wstring::npos;
       start = lf + 1, lf = text.find(L'\n', start)) {
    const std::wstring line = Trim(text.substr(start, lf - start));
    const size_t eq = line.find(L'=');
    if (eq == std::wstring::npos || eq == 0) continue;
    IntegrityEntry entry{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
    if (entry.name.empty() || entry.digest.size() != kDigestChars) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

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
  result.success = true;

  for (const IntegrityEntry& entry : ParseIntegrityList(plain.data, plain.count)) {
    MyStringW md5;
    if (GetFileMD5(FilePathOf(binDir_, entry.name).c_str(), &md5) == 0 || md5.c_str() == nullptr) {
      LOG_ERROR(L"get md5 of [%ls] failed", entry.name.c_str());
      continue;
    }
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
  if (ok != nullptr) *ok = result.ok ? 1 : 0;
  return result.success ? 1 : 0;
}

}  // namespace host
