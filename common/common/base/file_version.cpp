// GetFileVersionData: a field of the version data our binaries carry (version_note.h).
#include <map>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/version_note.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"

namespace {

// Field numbers of the callers, in the order of a version resource's string table.
const char* FieldName(int number) {
  static const char* const kFields[] = {
      "Comments",       "InternalName",   "ProductName",      "CompanyName",
      "LegalCopyright", "ProductVersion", "FileDescription",  "LegalTrademarks",
      "PrivateBuild",   "FileVersion",    "OriginalFilename", "SpecialBuild",
  };
  if (number < 0 || number >= static_cast<int>(sizeof(kFields) / sizeof(kFields[0]))) {
    return "unknown";  // a name no file has, so the query fails
  }
  return kFields[number];
}

}  // namespace

int GetFileVersionData(const wchar_t* path, int number, MyStringW* out) {
  if (path == nullptr || out == nullptr) return 0;
  std::map<std::string, std::string> fields;
  if (!platform::ReadVersionFields(path, &fields)) {
    LOG_ERROR_CODE(platform::LastError(), L"open file[%ls] for querying fileversion data failed",
                   path);
    return 0;
  }
  auto it = fields.find(FieldName(number));
  if (it == fields.end()) {
    LOG_ERROR(L"query fileversion data failed.[%ls][%d]", path, number);
    return 0;
  }
  const std::wstring value = platform::Utf8ToWide(it->second);
  out->Assign(value.c_str(), static_cast<uint32_t>(value.size()));
  return 1;
}
