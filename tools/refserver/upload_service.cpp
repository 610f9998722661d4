/*
 * Receives multipart uploads by POST and keeps the latest ones in memory for later lookup by
 * sequence number. A request is checked for method, boundary and form syntax before a record is
 * built, so a refused one uses up no number. Storing happens under the mutex, while parsing,
 * hashing and console output stay outside it. Since, Find and LastSeq read the same queue or
 * counter under that mutex.
 */
#include "tools/refserver/upload_service.h"

#include "tools/refserver/agent_registry.h"
#include "tools/refserver/policy_store.h"

namespace refserver {
namespace {

// Quotes and backslashes are escaped and control characters become spaces, so the message cannot
// break the JSON string: a"b is sent as a\"b.
HttpResponse JsonError(int status, const std::string& message) {
  HttpResponse r;
  r.status = status;
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  r.body = "{\"error\":\"" + escaped + "\"}\n";
  return r;
}

}  // namespace

HttpResponse UploadService::Serve(const HttpRequest& request, const std::string& peer) {
  auto refuse = [&](int status, const std::string& why) {
    console_->Line("[upload] " + peer + ": " + request.method + " " +
                   EscapeForLog(request.path, 256) + " refused: " + why);
    return JsonError(status, why);
  };
  if (request.method != "POST") return refuse(405, "only POST is accepted");
  std::string boundary;
  if (!MultipartBoundary(request.Header("content-type"), &boundary)) {
    return refuse(415, "the body must be multipart/form-data with a boundary");
  }
  UploadRecord record;
  std::vector<FormPart> parts;
  std::string error;
  if (!ParseMultipart(request.body, boundary, &parts, &error)) return refuse(400, error);
  record.peer = peer;
  record.path = request.path;
  // "/logs/run1" gives "run1" and a path ending in '/' gives an empty action. Without a slash,
  // npos + 1 wraps to 0 and the whole path is taken.
  record.action = request.path.substr(request.path.rfind('/') + 1);
  for (FormPart& p : parts) {
    if (p.isFile) {
      record.files.push_back(std::move(p));
    } else {
      record.fields.emplace(p.name, std::move(p.data));  // the first of a name wins
    }
  }
  // Built before the record is moved into the queue, since its files and fields are gone from here
  // afterwards.
  std::string summary;
  for (const FormPart& f : record.files) {
    summary += " " + f.name + "=" + EscapeForLog(f.filename, 256) + " (" +
               std::to_string(f.data.size()) + " bytes, md5 " + Md5Hex(f.data) + ")";
  }
  for (const auto& [name, value] : record.fields) {
    summary += " " + name + "=" + EscapeForLog(value, 256);
  }
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The number is copied to seq because the log line and the answer need it after the move.
    record.seq = seq = ++last_;
    record.timeMs = WallClockMs();
    uploads_.push_back(std::move(record));
    if (uploads_.size() > kMaxUploadsKept) uploads_.pop_front();
  }
  notifier_->Notify();
  console_->Line("[upload] " + peer + ": #" + std::to_string(seq) + " " +
                 EscapeForLog(request.path, 256) + summary);
  HttpResponse r;
  r.body = "{\"ok\":1,\"seq\":" + std::to_string(seq) + "}\n";
  return r;
}

std::vector<UploadRecord> UploadService::Since(uint64_t seq) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<UploadRecord> out;
  for (const UploadRecord& r : uploads_) {
    if (r.seq > seq) out.push_back(r);
  }
  return out;
}

// Copies the whole record, file data included, so the caller's copy outlives its removal from the
// queue. An unknown or dropped number returns false and leaves *out alone.
bool UploadService::Find(uint64_t seq, UploadRecord* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const UploadRecord& r : uploads_) {
    if (r.seq == seq) {
      *out = r;
      return true;
    }
  }
  return false;
}

// 0 until the first upload is stored; dropped uploads still count.
uint64_t UploadService::LastSeq() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

}  // namespace refserver
