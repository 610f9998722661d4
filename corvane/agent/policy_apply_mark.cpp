/*
 * Keeps a policy's progress in two INI-style files under config/. The mark holds id, MD5 and
 * source in one section and is replaced whole, so a reader finds a complete mark or none. The
 * failed policy's id and MD5 are instead edited key by key in config/policyid, beside the current
 * id that PolicySync stores there.
 */
#include "corvane/agent/policy_apply_mark.h"

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/file_replace.h"
#include "base/include/platform/profile.h"
#include "common/common/logger/logger.h"

namespace {

constexpr wchar_t kSection[] = L"applying";
constexpr wchar_t kDownloaded[] = L"downloaded";
constexpr wchar_t kStored[] = L"stored";
constexpr size_t kValueChars = 1024;

std::wstring Read(const std::wstring& path, const wchar_t* section, const wchar_t* key) {
  return platform::GetProfileString(path, section, key, L"", kValueChars);
}

}  // namespace

PolicyApplyMarkFile::PolicyApplyMarkFile(const std::wstring& binDir)
    : path_(binDir + L"config/policy.applying"), policyIdPath_(binDir + L"config/policyid") {}

bool PolicyApplyMarkFile::Write(const PolicyApplyMark& mark) const {
  // The id goes in unescaped, so a line break in it would start a new key; ApplyPolicy checks it
  // with IsValidPolicyId before calling this.
  const std::wstring text =
      std::wstring(L"[") + kSection + L"]\r\npolicyid=" + mark.id + L"\r\npolicymd5=" + mark.md5 +
      L"\r\nsource=" + (mark.source == PolicySource::kDownloaded ? kDownloaded : kStored) + L"\r\n";
  if (!platform::WriteFileAtomically(path_, platform::WideToUtf8(text))) {
    LOG_ERROR_CODE(platform::LastError(), L"write [%ls] failed", path_.c_str());
    return false;
  }
  return true;
}

bool PolicyApplyMarkFile::Read(PolicyApplyMark* mark) const {
  if (!platform::PathExists(path_)) return false;
  mark->id = ::Read(path_, kSection, L"policyid");
  mark->md5 = ::Read(path_, kSection, L"policymd5");
  // Anything but the exact word "downloaded", a missing value included, reads as kStored, which
  // makes the next start run without a policy.
  mark->source = ::Read(path_, kSection, L"source") == kDownloaded ? PolicySource::kDownloaded
                                                                   : PolicySource::kStored;
  return true;
}

void PolicyApplyMarkFile::Remove() const { platform::RemoveFile(path_); }

void PolicyApplyMarkFile::ReadFailed(std::wstring* id, std::wstring* md5) const {
  *id = ::Read(policyIdPath_, L"policyid", L"failedpolicyid");
  *md5 = ::Read(policyIdPath_, L"policyid", L"failedpolicymd5");
}

void PolicyApplyMarkFile::WriteFailed(const std::wstring& id, const std::wstring& md5) const {
  if (!platform::WriteProfileString(policyIdPath_, L"policyid", L"failedpolicyid", id) ||
      !platform::WriteProfileString(policyIdPath_, L"policyid", L"failedpolicymd5", md5)) {
    LOG_ERROR_CODE(platform::LastError(), L"write failed policy to [%ls] failed",
                   policyIdPath_.c_str());
  }
}

bool IsValidPolicyId(const std::wstring& id) {
  // An empty id passes, since it stands for no policy. A space (0x20) is accepted, a tab (0x09) is
  // not.
  for (wchar_t c : id) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}
