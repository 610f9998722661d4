/*
 * Takes a policy from a command body, or from disk at start, to running modules. SyncPolicy
 * compares and downloads, then ApplyPolicy decrypts, parses, marks, adjusts the modules and
 * records the result, and a failed apply brings back the last success copy. RunSync holds syncMu_
 * for a whole run, but stateMu_ is not held during a download, so Snapshot need not wait for the
 * network. ApplyStoredPolicy belongs before the first sync, as it loads the failed policy that
 * SyncPolicy checks against.
 */
#include "corvane/agent/policysync.h"

#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/include/http/httprequest.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/dir_files.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/log_escape.h"
#include "base/include/platform/profile.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"
#include "corvane/agent/json_body.h"
#include "corvane/agent/policyparser.h"
#include "pub/systemconfig/systemconfig.h"

namespace {

bool IsNoPolicy(const std::wstring& id) { return id.empty() || id == L"0"; }

// The sealed policy text over HTTP is held to the policy store's limit for a value.
constexpr uint32_t kPolicyMaxBytes = 1048576;

// Removes a file; a missing one is fine.
void RemoveFile(const std::wstring& path) { ::unlink(platform::NativePath(path).c_str()); }

}  // namespace

PolicySync::PolicySync(AgentComm* comm, SystemConfig* config, ModuleManager* modules,
                       const std::wstring& binDir, std::function<void()> heartbeatNow)
    : comm_(comm),
      config_(config),
      modules_(modules),
      policyIdPath_(binDir + L"config/policyid"),
      policyPath_(binDir + L"config/policy"),
      lastSuccessPath_(binDir + L"config/policy.lastsuccess"),
      heartbeatNow_(std::move(heartbeatNow)),
      mark_(binDir) {}

void PolicySync::Snapshot(std::wstring* id, std::wstring* md5) {
  // Both values are copied under one lock, so they belong to the same policy.
  platform::ScopedLock lock(stateMu_);
  *id = policyId_;
  *md5 = policyMd5_;
}

bool PolicySync::ParseSyncPolicyBody(const char* body, SyncRequest* request) {
  Json::Value root;
  if (!ParseJsonObject(body, &root)) {
    LOG_ERROR(L"syncpolicy parse msgcontent failed. [%s]", BodyForLog(body).c_str());
    return false;
  }
  request->expectedId = JsonStringMember(root, "expected_policyid");
  request->downloadKey = JsonStringMember(root, "download_key");
  request->expectedMd5 = JsonStringMember(root, "md5");
  return true;
}

int PolicySync::OnSyncPolicy(const char* body) {
  SyncRequest request;
  if (!ParseSyncPolicyBody(body, &request)) return 0;
  return RunSync(request);
}

int PolicySync::RunSync(const SyncRequest& request) {
  // Each run downloads into the same config/policy, so a second run in between could swap the file
  // before the first applies it.
  platform::ScopedLock lock(syncMu_);
  return SyncPolicy(request.expectedId, request.downloadKey, request.expectedMd5);
}

int PolicySync::SyncPolicy(const std::wstring& expectedId, const std::wstring& downloadKey,
                           const std::wstring& expectedMd5) {
  // ApplyPolicy checks this as well, but refusing here comes before the download replaces
  // config/policy.
  if (!IsValidPolicyId(expectedId)) {
    LOG_ERROR(L"policy id [%ls] refused: it holds control characters",
              platform::EscapeForLog(expectedId).c_str());
    return 0;
  }
  std::wstring localId, localMd5;
  Snapshot(&localId, &localMd5);
  // Both must match: a known id with a new MD5 is a changed policy and is fetched again.
  if (expectedId == localId && platform::EqualsNoCase(expectedMd5, localMd5)) {
    LOG_INFO(L"expected [%ls][%ls] is same with local. do not update.",
             platform::EscapeForLog(expectedId).c_str(),
             platform::EscapeForLog(expectedMd5).c_str());
    return 1;
  }
  // Tested before the download, so config/policy keeps the text of the policy now running.
  if (IsFailedPolicy(expectedId, expectedMd5)) {
    LOG_ERROR(L"policy [%ls][%ls] ended the agent when it was applied. not applied again.",
              platform::EscapeForLog(expectedId).c_str(),
              platform::EscapeForLog(expectedMd5).c_str());
    return 0;
  }
  LOG_INFO(L"try to update policy [%ls]", platform::EscapeForLog(expectedId).c_str());
  if (IsNoPolicy(expectedId)) {
    // The result needs no check: with "0" nothing is decrypted, parsed or marked, so no step can
    // fail the call.
    ApplyPolicy(L"0");
  } else {
    // Either route leaves the policy still encrypted in config/policy; ApplyPolicy decrypts it
    // from there.
    if (config_->zelmode() != 0) {
      if (!DownloadPolicyHttp(downloadKey)) {
        LOG_ERROR(L"download policy from server failed.[%ls]",
                  platform::EscapeForLog(downloadKey).c_str());
        return 0;
      }
    } else if (!comm_->DownloadFromRedis(downloadKey, policyPath_)) {
      LOG_ERROR(L"download policy [%ls] failed", platform::EscapeForLog(downloadKey).c_str());
      return 0;
    }
    if (!ApplyPolicy(expectedId, PolicySource::kDownloaded)) {
      LOG_ERROR(L"parse and apply policy [%ls] failed. try last success",
                platform::EscapeForLog(expectedId).c_str());
      // The download has already replaced config/policy, but the failed apply left id and MD5 as
      // they were. If 7 runs and 8 does not parse, the copy of 7 is put back and applied under id
      // 7. The result is still 0, because 8 is not running.
      if (RestoreLastSuccess()) {
        std::wstring previousId, previousMd5;
        Snapshot(&previousId, &previousMd5);
        ApplyPolicy(previousId);
      } else {
        LOG_ERROR_CODE(platform::LastError(), L"try to recover last success policy failed.");
      }
      return 0;
    }
  }
  LOG_DEBUG(L"sync policy msg finished.");
  return 1;
}

bool PolicySync::IsFailedPolicy(const std::wstring& id, const std::wstring& md5) {
  platform::ScopedLock lock(stateMu_);
  // Without the empty check, a command with empty id and MD5, which asks for no policy, would
  // match when no failure is recorded and be refused.
  return !failedId_.empty() && id == failedId_ && platform::EqualsNoCase(md5, failedMd5_);
}

int PolicySync::ApplyStoredPolicy(const std::wstring& storedId) {
  {
    platform::ScopedLock lock(stateMu_);
    // Loaded even when no mark is found, so the refusal of a failed policy outlasts further
    // restarts.
    mark_.ReadFailed(&failedId_, &failedMd5_);
  }
  PolicyApplyMark mark;
  if (!mark_.Read(&mark)) {
    if (storedId.empty()) {
      LOG_INFO(L"no policyid found. no local policy");
      return 0;
    }
    return ApplyPolicy(storedId);
  }
  LOG_ERROR(
      L"policy [%ls][%ls] did not finish applying: the agent ended while its modules "
      L"started. it is not applied again.",
      platform::EscapeForLog(mark.id).c_str(), platform::EscapeForLog(mark.md5).c_str());
  // Removed before anything is applied: ApplyPolicy(L"0") neither writes nor removes a mark, so
  // one left here would count as another crash at the next start.
  mark_.Remove();
  mark_.WriteFailed(mark.id, mark.md5);
  {
    platform::ScopedLock lock(stateMu_);
    failedId_ = mark.id;
    failedMd5_ = mark.md5;
  }
  // ApplyPolicy updates the last success copy and config/policyid only after the modules were
  // adjusted. If 8 was downloaded over 7 and a module crashed on it, storedId is still 7 and the
  // copy still holds 7.
  if (mark.source == PolicySource::kDownloaded && !IsNoPolicy(storedId)) {
    LOG_INFO(L"back to the last success policy [%ls]", storedId.c_str());
    if (RestoreLastSuccess()) return ApplyPolicy(storedId);
    LOG_ERROR_CODE(platform::LastError(), L"try to recover last success policy failed.");
  }
  LOG_ERROR(L"starting without a policy.");
  ApplyPolicy(L"0");
  // Clearing succeeded, but the caller is told that no policy was applied.
  return 0;
}

bool PolicySync::RestoreLastSuccess() {
  // The copy does not replace an existing file, so the target has to go first.
  RemoveFile(policyPath_);
  return platform::CopyFileNoReplace(lastSuccessPath_, policyPath_);
}

int PolicySync::DownloadPolicyHttp(const std::wstring& key) {
  const int port = config_->httppolicyport();
  HttpRequest http;
  http.SetMaxResponseBytes(kPolicyMaxBytes);
  if (!http.Open(config_->httppolicyserver(), static_cast<uint32_t>(port), kPolicyHttpAgent)) {
    LOG_ERROR(L"connect policy server failed.");
    return 0;
  }
  HttpResponse response;
  const bool got = http.Request(config_->httppolicyuri() + key, &response);
  // Set up before got is tested, so the response is freed on every return below. bytes only views
  // that buffer and must not outlive it.
  std::unique_ptr<HttpResponse, void (*)(HttpResponse*)> release(&response, FreeHttpResponse);
  if (!got) {
    LOG_ERROR(L"get policy from server failed.");
    return 0;
  }
  // Written to a temporary file and renamed over the policy, so a failed write never leaves
  // half a policy where the next start would read it.
  const std::string_view bytes(reinterpret_cast<const char*>(response.data), response.size);
  if (!platform::WriteFileAtomically(policyPath_, bytes)) {
    const uint32_t code = platform::LastError();
    // These codes mean the file could not be created or reached at all; others, such as a full
    // disk, are logged as a write failure.
    if (code == ENOENT || code == EACCES || code == EROFS || code == ENOTDIR) {
      LOG_ERROR_CODE(code, L"open [%ls] failed", policyPath_.c_str());
    } else {
      LOG_ERROR_CODE(code, L"write policy to file failed.");
    }
    return 0;
  }
  LOG_INFO(L"download policy from server OK.");
  return 1;
}

int PolicySync::ApplyPolicy(const std::wstring& id, PolicySource source) {
  if (!IsValidPolicyId(id)) {
    LOG_ERROR(L"policy id [%ls] refused: it holds control characters",
              platform::EscapeForLog(id).c_str());
    return 0;
  }
  const bool present = !IsNoPolicy(id);
  std::wstring newMd5;
  bool ok = true;
  {
    // Held until the modules are adjusted and the new id and MD5 are set, so a Snapshot from
    // another thread waits for the module starts.
    platform::ScopedLock lock(stateMu_);
    // Stays empty when there is no policy, and Adjust then stops every module.
    std::map<std::wstring, std::wstring> policies;
    if (present) {
      ArrayData<uint8_t> plain;
      if (!comm_->DecryptByUserKey(policyPath_, &plain)) {
        LOG_ERROR(L"decrypt policy failed.");
        ok = false;
      } else {
        const std::string_view bytes(reinterpret_cast<const char*>(plain.data), plain.count);
        if (!ParsePolicy(platform::Utf8ToWide(bytes), &policies)) {
          LOG_ERROR(L"parse policy failed.");
          ok = false;
        } else {
          MyStringW md5;
          // The MD5 covers the decrypted text, not the file as downloaded. The fallback pointer
          // keeps a null buffer from reaching GetMD5. A failed hash leaves newMd5 empty but does
          // not stop the apply.
          if (GetMD5(plain.data ? plain.data : reinterpret_cast<const uint8_t*>(""), plain.count,
                     &md5) &&
              md5.c_str() != nullptr) {
            newMd5 = md5.c_str();
          }
        }
      }
    } else {
      RemoveFile(policyPath_);
    }
    // A module may crash on the policy: the mark tells the next start not to apply it again.
    if (ok && present) ok = mark_.Write({id, newMd5, source});
    if (ok) {
      modules_->Adjust(policies);
      LOG_INFO(L"adjust modules finished");
      if (present) {
        // Replaced only once Adjust has returned, so a policy that crashes a module never
        // displaces the copy needed to go back.
        RemoveFile(lastSuccessPath_);
        if (!platform::CopyFileNoReplace(policyPath_, lastSuccessPath_)) {
          LOG_ERROR_CODE(platform::LastError(), L"copy [%ls] to [%ls] failed.", policyPath_.c_str(),
                         lastSuccessPath_.c_str());
        }
      }
      policyMd5_ = newMd5;
      policyId_ = id;
      // A failed write is only logged: the modules already run the new policy, so the call still
      // counts as a success.
      if (!platform::WriteProfileString(policyIdPath_, L"policyid", L"policyid", id)) {
        LOG_ERROR_CODE(platform::LastError(), L"write policyid [%ls] failed",
                       policyIdPath_.c_str());
      }
      // Comes last, so an end of the process at any earlier step since the mark was written is
      // treated as a failed apply.
      if (present) mark_.Remove();
    }
  }
  if (!ok) {
    LOG_INFO(L"parse and apply policy FAILED.");
    return 0;
  }
  LOG_INFO(L"parse and apply policy OK. policyid:%ls policymd5:%ls",
           platform::EscapeForLog(id).c_str(), newMd5.c_str());
  // An empty function is allowed here; calling one unchecked would throw std::bad_function_call.
  if (heartbeatNow_) heartbeatNow_();
  return 1;
}
