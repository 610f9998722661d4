#include "base/include/file/download.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "base/include/encode/hex.h"
#include "base/include/encode/md5.h"
#include "base/include/env/process_exec.h"
#include "base/include/file/file_manager.h"
#include "base/include/file/https_fetch.h"
#include "base/include/file/url_parts.h"
#include "base/include/http/httprequest.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "common/common/logger/logger.h"

namespace file {
namespace {

constexpr size_t kMd5TextLength = 32;

// Creates the folder dest lies in (when dest names one); the result does not matter, the
// file's own creation reports what went wrong.
void MakeParentDirs(std::wstring dest) {
  while (dest.size() > 1 && dest.back() == L'/') dest.pop_back();
  const size_t slash = dest.rfind(L'/');
  if (slash != std::wstring::npos && slash > 0) MakeUpDirs(dest.substr(0, slash).c_str());
}

bool WantsMd5Check(const wchar_t* md5) {
  return md5 != nullptr && std::wcslen(md5) == kMd5TextLength;
}

// False when the digest cannot be computed or differs; size < 0 leaves it out of the line.
bool CheckMd5(const wchar_t* dest, const wchar_t* md5, int64_t size) {
  uint8_t digest[encode::kMd5DigestBytes];
  if (encode::Md5OfFile(dest, digest) != encode::FileMd5Result::kOk) {
    LOG_ERROR(L"get download file[%ls] md5 failed", dest);
    return false;
  }
  const std::wstring real = encode::BytesToHex(digest, sizeof(digest));
  if (platform::EqualsNoCase(real, md5)) return true;
  if (size < 0) {
    LOG_ERROR(L"download file md5 unmatched. expected:[%ls] real:[%ls]", md5, real.c_str());
  } else {
    LOG_ERROR(L"download file md5 unmatched. expected:[%ls] real:[%ls]. size:%u", md5, real.c_str(),
              static_cast<uint32_t>(size));
  }
  return false;
}

bool WriteBody(const wchar_t* dest, const std::string& body) {
  std::FILE* f = std::fopen(platform::NativePath(dest).c_str(), "wb");
  if (f == nullptr) {
    LOG_ERROR_CODE(platform::SaveErrno(), L"open [%ls] failed.", dest);
    return false;
  }
  const bool written = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  const uint32_t writeErr = static_cast<uint32_t>(errno);
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    LOG_ERROR_CODE(written ? platform::SaveErrno() : writeErr, L"write [%ls] failed.", dest);
    return false;
  }
  return true;
}

// The body of a plain-HTTP GET; false after logging the failure.
bool PlainGet(const UrlParts& url, std::string* body) {
  HttpRequest request;
  if (!request.Open(url.host, url.port, kBaseHttpAgent)) {
    LOG_ERROR(L"connect [%ls:%u] failed", url.host.c_str(), url.port);
    return false;
  }
  HttpResponse response;
  const bool ok = request.Request(url.path, &response);
  if (ok && response.size > 0) body->assign(reinterpret_cast<char*>(response.data), response.size);
  FreeHttpResponse(&response);
  if (!ok) {
    LOG_ERROR(L"get [%ls] failed", url.path.c_str());
    return false;
  }
  // An error page is not the file: it must not be written in its place.
  if (request.status() >= 400) {
    LOG_ERROR(L"get [%ls] failed. http status %ld", url.path.c_str(), request.status());
    return false;
  }
  return true;
}

bool SecureGet(const UrlParts& url, std::string* body) {
  switch (HttpsGet(url, platform::WideToUtf8(kBaseHttpAgent), body)) {
    case FetchResult::kOk:
      return true;
    case FetchResult::kConnectFailed:
      LOG_ERROR(L"connect [%ls:%u] failed", url.host.c_str(), url.port);
      return false;
    case FetchResult::kRequestFailed:
      break;
  }
  LOG_ERROR(L"get [%ls] failed", url.path.c_str());
  return false;
}

}  // namespace

bool HttpDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5) {
  if (url == nullptr || dest == nullptr || *dest == L'\0') return false;
  UrlParts parts;
  if (!CrackUrl(url, &parts)) {
    LOG_ERROR(L"parse url[%ls] failed.", url);
    return false;
  }
  // An https URL is fetched over TLS, never as plain HTTP sent to the TLS port.
  std::string body;
  if (!(parts.scheme == L"https" ? SecureGet(parts, &body) : PlainGet(parts, &body))) {
    return false;
  }
  MakeParentDirs(dest);
  if (!WriteBody(dest, body)) return false;
  if (!WantsMd5Check(md5)) return true;
  return CheckMd5(dest, md5, static_cast<int64_t>(body.size()));
}

bool CurlDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5,
                      uint32_t limitSeconds) {
  if (url == nullptr || dest == nullptr || *dest == L'\0') return false;
  MakeParentDirs(dest);
  std::wstring address = url;
  for (wchar_t& c : address) {
    if (c == L'\\') c = L'/';
  }
  const std::wstring tool = std::wstring(GetBinFilePath()) + L"curl";
  // --fail: an HTTP error status is a failed download, not a file holding the error page.
  // --url: the address is never read as an option, whatever it starts with.
  const std::vector<std::wstring> argv = {tool, L"-o", dest, L"--fail", L"--url", address};
  const std::wstring display = L"\"" + tool + L"\" -o \"" + dest + L"\" --fail --url " + address;
  DeleteFileIgnoreReadonly(dest);
  if (!env::HiddenExecuteArgv(argv, display, true, limitSeconds, nullptr)) {
    LOG_DEBUG(L"exec [%ls] failed", display.c_str());
    return false;
  }
  if (!platform::PathExists(dest)) return false;
  if (!WantsMd5Check(md5)) return true;
  return CheckMd5(dest, md5, -1);
}

}  // namespace file
