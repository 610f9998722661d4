// The update file server: plain HTTP GET of the files under one folder (update manifests,
// version data and the files they name), for the updater. A request can never leave that
// folder. In files ending in ".xml" the text "${update_base}" becomes
// "http://127.0.0.1:<port>", so manifests can name this server before its port is known.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/refserver/change_notifier.h"
#include "tools/refserver/console.h"
#include "tools/refserver/http_message.h"

namespace refserver {

constexpr const char* kUpdateBasePlaceholder = "${update_base}";
// Largest file served.
constexpr size_t kMaxUpdateFileBytes = 512u << 20;

struct FetchRecord {
  uint64_t seq = 0;
  int64_t timeMs = 0;
  std::string peer;
  std::string path;
  int status = 0;
  uint64_t bytes = 0;
};

// The request path below the root as a relative path, or false when it names the root, holds
// an empty, "." or ".." segment, a backslash or a NUL byte. Pure.
bool SafeRelativePath(const std::string& requestPath, std::string* relative);

class UpdateFileServer {
 public:
  // root: the folder served (empty: every request answers 404). port: this server's port.
  UpdateFileServer(std::string root, std::function<uint16_t()> port, ChangeNotifier* notifier,
                   Console* console)
      : root_(std::move(root)), port_(std::move(port)), notifier_(notifier), console_(console) {}

  const std::string& root() const { return root_; }
  HttpResponse Serve(const HttpRequest& request, const std::string& peer);
  std::vector<FetchRecord> Since(uint64_t seq) const;

 private:
  const std::string root_;
  const std::function<uint16_t()> port_;
  ChangeNotifier* const notifier_;
  Console* const console_;
  mutable std::mutex mu_;
  std::deque<FetchRecord> fetches_;  // GUARDED_BY(mu_), the last 10000
  uint64_t last_ = 0;                // GUARDED_BY(mu_)
};

}  // namespace refserver
