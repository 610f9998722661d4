// Exports for downloading files.
#include "base/include/file/download.h"
#include "common/common/base/base.h"

// Nothing is checked here: null arguments reach file::HttpDownloadFile as they are, and its bool
// comes back as 1 or 0.
int HttpDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5) {
  return file::HttpDownloadFile(url, dest, md5) ? 1 : 0;
}

int CurlDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5,
                     uint32_t limitSeconds) {
  return file::CurlDownloadFile(url, dest, md5, limitSeconds) ? 1 : 0;
}
