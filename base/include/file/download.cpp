#include "base/include/file/download.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "base/include/platform/dir_files.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_attributes.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/file_replace.h"
#include "base/include/platform/file_sync.h"
#include "base/include/platform/log_escape.h"
#include "common/common/logger/logger.h"

namespace file {
namespace {

constexpr size_t kMd5TextLength = 32;
constexpr wchar_t kPartSuffix[] = L".part";

// Creates the folder dest lies in (when dest names one); the result does not matter, the
// file's own creation reports what went wrong.
void MakeParentDirs(std::wstring dest) {
  while (dest.size() > 1 && dest.back() == L'/') dest.pop_back();
  const size_t slash = dest.rfind(L'/');
  if (slash != std::wstring::npos && slash > 0) MakeUpDirs(dest.substr(0, slash).c_str());
}

bool WantsMd5Check(const std::wstring& md5) { return md5.size() == kMd5TextLength; }

std::wstring Md5Text(const uint8_t digest[encode::kMd5DigestBytes]) {
  return encode::BytesToHex(digest, encode::kMd5DigestBytes);
}

// "<dest>.<pid>-<n>.part": one per download of this process, so two never share one.
std::wstring PartName(const std::wstring& dest) {
  static std::atomic<uint32_t> next{0};
  return dest + L"." + std::to_wstring(::getpid()) + L"-" + std::to_wstring(++next) + kPartSuffix;
}

// The body of one download on its way to the work file: size bound, digest, progress.
class BodyWriter {
 public:
  BodyWriter(std::wstring dest, std::wstring part, const DownloadOptions& options)
      : dest_(std::move(dest)), part_(std::move(part)), options_(options) {}

  bool Open() {
    if (file_.CreateNew(part_)) return true;
    LOG_ERROR_CODE(platform::LastError(), L"open [%ls] failed.", dest_.c_str());
    return false;
  }
  // The final response's head: an error page is no file, and an announced length over the
  // bound fails before anything is written.
  bool Head(const std::wstring& path, long status, int64_t length) {
    if (status >= 400) {
      LOG_ERROR(L"get [%ls] failed. http status %ld", path.c_str(), status);
      return false;
    }
    total_ = length;
    if (length >= 0 && static_cast<uint64_t>(length) > options_.maxBytes) {
      LOG_ERROR(L"download [%ls] refused: %lld bytes are more than the limit of %llu",
                dest_.c_str(), static_cast<long long>(length),
                static_cast<unsigned long long>(options_.maxBytes));
      return false;
    }
    return true;
  }
  bool Piece(const char* data, size_t n) {
    if (done_ + n > options_.maxBytes) {
      LOG_ERROR(L"download [%ls] refused: the body passes the limit of %llu bytes", dest_.c_str(),
                static_cast<unsigned long long>(options_.maxBytes));
      return false;
    }
    if (!file_.WriteAll(data, n)) {
      LOG_ERROR_CODE(platform::LastError(), L"write [%ls] failed.", dest_.c_str());
      return false;
    }
    if (!md5_.Add(data, n)) {
      LOG_ERROR(L"get download file[%ls] md5 failed", dest_.c_str());
      return false;
    }
    done_ += n;
    if (options_.onProgress) options_.onProgress(done_, total_);
    return true;
  }
  bool KeepGoing() {
    if (!options_.keepGoing || options_.keepGoing()) return true;
    cancelled_ = true;
    return false;
  }
  // Everything arrived: sync, check and put the file in place.
  bool Finish() {
    if (!file_.Sync() || !file_.Close()) {
      LOG_ERROR_CODE(platform::LastError(), L"write [%ls] failed.", dest_.c_str());
      return false;
    }
    uint8_t digest[encode::kMd5DigestBytes];
    if (!md5_.Finish(digest)) {
      LOG_ERROR(L"get download file[%ls] md5 failed", dest_.c_str());
      return false;
    }
    const std::wstring real = Md5Text(digest);
    if (WantsMd5Check(options_.md5) && !platform::EqualsNoCase(real, options_.md5)) {
      LOG_ERROR(L"download file md5 unmatched. expected:[%ls] real:[%ls]. size:%u",
                options_.md5.c_str(), real.c_str(), static_cast<uint32_t>(done_));
      return false;
    }
    // A file that is replaced keeps who owns it and who may use it.
    if (platform::PathExists(dest_) && !platform::CopyFileAttributes(dest_, part_)) {
      LOG_ERROR_CODE(platform::LastError(), L"keep the attributes of [%ls] failed.",
                     dest_.c_str());
      return false;
    }
    if (!platform::RenameFile(part_, dest_)) {
      LOG_ERROR_CODE(platform::LastError(), L"mov [%ls] to [%ls] failed.", part_.c_str(),
                     dest_.c_str());
      return false;
    }
    platform::SyncFolder(platform::FolderOf(dest_));  // the new name; its own data is on disk
    return true;
  }
  // After a failure: the work file goes, the destination stays as it was.
  void Discard() {
    file_.Close();
    platform::RemoveFile(part_);
  }
  uint64_t done() const { return done_; }
  bool cancelled() const { return cancelled_; }

 private:
  const std::wstring dest_;
  const std::wstring part_;
  const DownloadOptions& options_;
  platform::FileWriter file_;
  encode::MD5_CTX md5_;
  uint64_t done_ = 0;
  int64_t total_ = -1;
  bool cancelled_ = false;
};

HttpStream StreamInto(BodyWriter* writer, const std::wstring& path) {
  HttpStream stream;
  stream.onHead = [writer, path](long status, int64_t length) {
    return writer->Head(path, status, length);
  };
  stream.onBody = [writer](const char* data, size_t n) { return writer->Piece(data, n); };
  stream.keepGoing = [writer] { return writer->KeepGoing(); };
  return stream;
}

// A plain-HTTP GET into the writer; false after logging the failure.
bool PlainGet(const UrlParts& url, BodyWriter* writer) {
  HttpRequest request;
  if (!request.Open(url.host, url.port, kBaseHttpAgent)) {
    LOG_ERROR(L"connect [%ls:%u] failed", platform::EscapeForLog(url.host).c_str(), url.port);
    return false;
  }
  switch (request.RequestStream(url.path, StreamInto(writer, url.path))) {
    case HttpStreamResult::kDone:
      return true;
    case HttpStreamResult::kFailed:
      LOG_ERROR(L"get [%ls] failed", platform::EscapeForLog(url.path).c_str());
      return false;
    case HttpStreamResult::kStopped:
      break;  // the writer said why
  }
  return false;
}

bool SecureGet(const UrlParts& url, BodyWriter* writer) {
  switch (HttpsGet(url, platform::WideToUtf8(kBaseHttpAgent), StreamInto(writer, url.path))) {
    case FetchResult::kOk:
      return true;
    case FetchResult::kConnectFailed:
      LOG_ERROR(L"connect [%ls:%u] failed", platform::EscapeForLog(url.host).c_str(), url.port);
      return false;
    case FetchResult::kRequestFailed:
      LOG_ERROR(L"get [%ls] failed", platform::EscapeForLog(url.path).c_str());
      return false;
    case FetchResult::kStopped:
      break;
  }
  return false;
}

}  // namespace

bool DownloadToFile(const std::wstring& url, const std::wstring& dest,
                    const DownloadOptions& options, DownloadOutcome* outcome) {
  if (url.empty() || dest.empty()) return false;
  UrlParts parts;
  if (!CrackUrl(url, &parts)) {
    LOG_ERROR(L"parse url[%ls] failed.", platform::EscapeForLog(url).c_str());
    return false;
  }
  MakeParentDirs(dest);
  BodyWriter writer(dest, PartName(dest), options);
  if (!writer.Open()) return false;
  // An https URL is fetched over TLS, never as plain HTTP sent to the TLS port.
  const bool ok = (parts.scheme == L"https" ? SecureGet(parts, &writer)
                                            : PlainGet(parts, &writer)) &&
                  writer.Finish();
  if (!ok) {
    writer.Discard();
    if (writer.cancelled()) LOG_INFO(L"download [%ls] cancelled", url.c_str());
  }
  if (outcome != nullptr) {
    outcome->bytes = writer.done();
    outcome->cancelled = writer.cancelled();
  }
  return ok;
}

bool HttpDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5) {
  if (url == nullptr || dest == nullptr) return false;
  DownloadOptions options;
  if (md5 != nullptr) options.md5 = md5;
  return DownloadToFile(url, dest, options);
}

void RemoveDownloadLeftovers(const std::wstring& dest) {
  const std::wstring folder = platform::FolderOf(dest);
  const std::wstring prefix = dest.substr(dest.rfind(L'/') + 1) + L".";
  std::vector<std::wstring> names;
  platform::ListMatchingFiles(folder, std::wstring(L"*") + kPartSuffix, &names);
  for (const std::wstring& name : names) {
    if (name.compare(0, prefix.size(), prefix) == 0) platform::RemoveFile(folder + L"/" + name);
  }
}

bool CurlDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5,
                      uint32_t limitSeconds) {
  if (url == nullptr || dest == nullptr || *dest == L'\0') return false;
  std::wstring address = url;
  for (wchar_t& c : address) {
    if (c == L'\\') c = L'/';
  }
  // curl speaks many protocols (file:// reads local files): only the web ones are wanted.
  UrlParts parts;
  if (!CrackUrl(address, &parts)) {
    LOG_ERROR(L"download url [%ls] refused: only http and https urls are allowed",
              platform::EscapeForLog(address).c_str());
    return false;
  }
  MakeParentDirs(dest);
  const std::wstring tool = std::wstring(GetBinFilePath()) + L"curl";
  // --fail: an HTTP error status is a failed download, not a file holding the error page.
  // --proto, --proto-redir: nothing but http and https, also where a redirect points.
  // --url: the address is never read as an option, whatever it starts with.
  const std::vector<std::wstring> argv = {tool,       L"-o",          dest,
                                          L"--fail",  L"--proto",     L"=http,https",
                                          L"--proto-redir", L"=http,https", L"--url",
                                          address};
  const std::wstring display = L"\"" + tool + L"\" -o \"" + dest +
                               L"\" --fail --proto =http,https --proto-redir =http,https --url " +
                               address;
  DeleteFileIgnoreReadonly(dest);
  if (!env::HiddenExecuteArgv(argv, display, true, limitSeconds, nullptr)) {
    LOG_DEBUG(L"exec [%ls] failed", display.c_str());
    return false;
  }
  if (!platform::PathExists(dest)) return false;
  if (md5 == nullptr || std::wcslen(md5) != kMd5TextLength) return true;
  uint8_t digest[encode::kMd5DigestBytes];
  if (encode::Md5OfFile(dest, digest) != encode::FileMd5Result::kOk) {
    LOG_ERROR(L"get download file[%ls] md5 failed", dest);
    return false;
  }
  const std::wstring real = Md5Text(digest);
  if (platform::EqualsNoCase(real, md5)) return true;
  LOG_ERROR(L"download file md5 unmatched. expected:[%ls] real:[%ls]", md5, real.c_str());
  return false;
}

}  // namespace file
