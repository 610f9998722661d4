// The log-upload receiver: the agent posts its log archive with curl as multipart/form-data
// (fields "action" and "upload_file") to a URL the "uploadlog" command named. Every upload
// is kept, with its fields and files, for the admin API.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/refserver/change_notifier.h"
#include "tools/refserver/console.h"
#include "tools/refserver/http_message.h"
#include "tools/refserver/multipart.h"

namespace refserver {

// Largest upload accepted, and how many are kept (the oldest go first).
constexpr size_t kMaxUploadBytes = 64u << 20;  // what the admin client can fetch back
constexpr size_t kMaxUploadsKept = 32;

struct UploadRecord {
  uint64_t seq = 0;
  int64_t timeMs = 0;
  std::string peer;
  std::string path;                           // the request path
  std::string action;                         // the text after its last '/'
  std::map<std::string, std::string> fields;  // parts without a file name
  std::vector<FormPart> files;                // parts with a file name
};

class UploadService {
 public:
  UploadService(ChangeNotifier* notifier, Console* console)
      : notifier_(notifier), console_(console) {}

  // POST of multipart/form-data to any path: kept, answered 200 {"ok":1,"seq":N}. Anything
  // else: 4xx with a JSON error, nothing kept.
  HttpResponse Serve(const HttpRequest& request, const std::string& peer);

  std::vector<UploadRecord> Since(uint64_t seq) const;
  bool Find(uint64_t seq, UploadRecord* out) const;
  uint64_t LastSeq() const;

 private:
  ChangeNotifier* const notifier_;
  Console* const console_;
  mutable std::mutex mu_;
  std::deque<UploadRecord> uploads_;  // GUARDED_BY(mu_), ascending seq
  uint64_t last_ = 0;                 // GUARDED_BY(mu_)
};

}  // namespace refserver
