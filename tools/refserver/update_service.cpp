/*
 * Answers GET requests with regular files from one folder and logs each request it handles,
 * refused ones included. A path first passes a textual check; then the root and the file are
 * resolved on disk and compared before anything is read. The outcome becomes a numbered record
 * under the mutex, and the notifier and console are called once that lock is released. Readers
 * catch up by passing the last number they saw.
 */
#include "tools/refserver/update_service.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "base/include/platform/codec.h"
#include "base/include/platform/file_io.h"
#include "tools/refserver/agent_registry.h"

namespace refserver {
namespace {

constexpr size_t kMaxFetchRecords = 10000;

// The null buffer makes realpath allocate the result with malloc, hence the free deleter. A path
// that does not exist fails here, which Serve turns into a 404.
bool RealPath(const std::string& path, std::string* out) {
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
  if (!resolved) return false;
  *out = resolved.get();
  return true;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool SafeRelativePath(const std::string& requestPath, std::string* relative) {
  if (requestPath.size() < 2 || requestPath[0] != '/') return false;
  std::string rest = requestPath.substr(1);
  if (rest.find('\0') != std::string::npos || rest.find('\\') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    // On the last segment slash is npos, so the length exceeds what is left and substr takes the
    // rest. "/a/" leaves an empty segment after "a" and is refused.
    std::string segment = rest.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  *relative = rest;
  return true;
}

HttpResponse UpdateFileServer::Serve(const HttpRequest& request, const std::string& peer) {
  HttpResponse response;
  response.contentType = "application/octet-stream";
  response.status = 404;
  std::string relative, rootReal, fileReal;
  // The order of the checks matters, as each fills the input of the next. The prefix compared
  // includes the slash, so with root /srv/up the file /srv/upper/x does not match.
  if (request.method != "GET") {
    response.status = 405;
  } else if (!root_.empty() && SafeRelativePath(request.path, &relative) &&
             RealPath(root_, &rootReal) && RealPath(rootReal + "/" + relative, &fileReal) &&
             fileReal.compare(0, rootReal.size() + 1, rootReal + "/") == 0) {
    // realpath resolved every link: the file itself lies inside the root.
    struct stat st {};
    std::string body;
    if (::stat(fileReal.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) <= kMaxUpdateFileBytes &&
        platform::ReadWholeFile(platform::Utf8ToWide(fileReal), &body, kMaxUpdateFileBytes)) {
      if (EndsWith(fileReal, ".xml")) {
        const std::string placeholder = kUpdateBasePlaceholder;
        const std::string base = "http://127.0.0.1:" + std::to_string(port_());
        // The search resumes after the inserted text, so replaced text is not scanned again.
        for (size_t at = body.find(placeholder); at != std::string::npos;
             at = body.find(placeholder, at + base.size())) {
          body.replace(at, placeholder.size(), base);
        }
        response.contentType = "text/xml";
      }
      response.status = 200;
      response.body = std::move(body);
    }
  }
  FetchRecord record;
  record.peer = peer;
  record.path = request.path;
  record.status = response.status;
  // Counts the body after placeholder replacement; it is 0 when nothing was served.
  record.bytes = response.body.size();
  {
    std::lock_guard<std::mutex> lock(mu_);
    record.seq = ++last_;
    record.timeMs = WallClockMs();
    fetches_.push_back(record);
    if (fetches_.size() > kMaxFetchRecords) fetches_.pop_front();
  }
  notifier_->Notify();
  console_->Line("[update] " + peer + ": " + request.method + " " +
                 EscapeForLog(request.path, 256) + " -> " + std::to_string(response.status) +
                 (response.status == 200 ? " (" + std::to_string(record.bytes) + " bytes)" : ""));
  return response;
}

// Passing 0 returns all that is still kept. After 10001 requests record 1 is gone and the result
// starts at 2.
std::vector<FetchRecord> UpdateFileServer::Since(uint64_t seq) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FetchRecord> out;
  for (const FetchRecord& r : fetches_) {
    if (r.seq > seq) out.push_back(r);
  }
  return out;
}

}  // namespace refserver
