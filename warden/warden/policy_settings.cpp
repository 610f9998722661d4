/*
 * Loads the policy text as XML and copies the attributes of its policy element over a set of
 * defaults.
 */
#include "warden/warden/policy_settings.h"

#include "base/include/xml/xmlutils.h"
#include "common/common/logger/logger.h"

namespace warden {

bool ParsePolicySettings(const std::wstring& text, ModuleSettings* settings) {
  *settings = ModuleSettings();
  XmlDocument document;
  if (!LoadXmlString(&document, text)) {
    LOG_ERROR(L"parse policy failed");
    return false;
  }
  XmlNode policy;
  if (!SelectSingleNode(document, L"//policy", &policy)) {
    LOG_ERROR(L"find policy node failed");
    return false;
  }
  GetAttributeFlag(policy, L"enable_cd", &settings->enableCd);
  GetAttributeInt(policy, L"check_periods", &settings->checkPeriods);
  GetAttributeInt(policy, L"failed_count", &settings->failedCount);
  GetAttributeInt(policy, L"first_block_periodm", &settings->firstBlockMinutes);
  GetAttributeInt(policy, L"check_intervals", &settings->checkInterval);
  GetAttributeFlag(policy, L"enable_it", &settings->enableIt);
  GetAttribute(policy, L"allowlist", &settings->allowlist);
  // The defaults cover only a missing attribute. One that is present but reads as 0 is replaced
  // here, so failed_count="0" gives 5 and check_intervals="0" gives 2; negative numbers pass
  // unchanged.
  if (settings->failedCount == 0) settings->failedCount = 5;
  if (settings->checkInterval == 0) settings->checkInterval = 2;
  return true;
}

}  // namespace warden
