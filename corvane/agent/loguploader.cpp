#include "corvane/agent/loguploader.h"

#include <cwchar>
#include <vector>

#include "base/include/platform/log_escape.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"
#include "corvane/agent/infocollector.h"
#include "corvane/agent/json_body.h"

namespace {

constexpr uint32_t kUploadLimitSeconds = 300;

// A file name inside a curl form value, quoted so that ';' or ',' in the path is never read
// as a field option.
std::wstring QuotedFormFile(const std::wstring& path) {
  std::wstring out = L"\"";
  for (wchar_t c : path) {
    if (c == L'"' || c == L'\\') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

}  // namespace

std::wstring LogArchiveName(const std::wstring& agentId, const platform::LocalTime& t) {
  wchar_t stamp[32];
  std::swprintf(stamp, sizeof(stamp) / sizeof(stamp[0]), L"_%04d%02d%02d%02d%02d%02d.win.zip",
                t.year, t.month, t.day, t.hour, t.minute, t.second);
  return agentId + stamp;
}

int UploadLog(const char* body, const std::wstring& binDir, const std::wstring& agentId,
              const platform::Clock& clock) {
  Json::Value root;
  if (!ParseJsonObject(body, &root)) {
    LOG_ERROR(L"uploadlog parse msgcontent failed. [%s]", BodyForLog(body).c_str());
    return 0;
  }
  const std::wstring url = JsonStringMember(root, "upload_url");
  if (url.empty()) {
    LOG_ERROR(L"need log upload url");
    return 0;
  }
  const size_t slash = url.rfind(L'/');
  if (slash == std::wstring::npos) {
    LOG_ERROR(L"can not locate action in url[%ls]", platform::EscapeForLog(url).c_str());
    return 0;
  }
  const std::wstring action = url.substr(slash + 1);

  const std::wstring name = LogArchiveName(agentId, clock.Local());
  const std::wstring archive = binDir + name;
  InfoCollector collector(binDir, LogUploadPatterns(), binDir + L"7z", clock);
  if (!collector.Collect(archive)) {
    LOG_ERROR(L"make log info packet failed.[%ls]", archive.c_str());
    return 0;
  }
  // Each value is one argv entry. The action goes with --form-string, so a value beginning with
  // '@' or '<' is sent as text and never read from a local file; the URL goes with --url, so a
  // value beginning with '-' is never taken for an option. --fail: an HTTP error status is a
  // failed upload.
  const std::vector<std::wstring> args = {L"--silent",
                                          L"--show-error",
                                          L"--fail",
                                          L"--form-string",
                                          L"action=" + action,
                                          L"--form",
                                          L"upload_file=@" + QuotedFormFile(archive),
                                          L"--url",
                                          url};
  uint32_t code = 0;
  const bool ok = RunTool(binDir + L"curl", args, kUploadLimitSeconds, &code) && code == 0;
  DeleteFileIgnoreReadonly(archive.c_str());
  LOG_INFO(L"upload log %ls %ls", name.c_str(), LOG_BOOL(ok));
  return ok ? 1 : 0;
}
