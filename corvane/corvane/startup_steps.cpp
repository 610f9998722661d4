// Binds the host's start-up steps to the libraries of this build. Steps whose library is not
// built yet stay empty; the start-up thread reports them and stops instead of pretending.
#include "corvane/corvane/startup_steps.h"

#include "base/include/http/metadata.h"
#include "common/common/base/base.h"
#include "common/common/comm/comm.h"
#include "common/common/logger/logger.h"
#include "corvane/agent/agent.h"
#include "corvane/corvane/integrity.h"
#include "corvane/corvane/server_address.h"

namespace host {
namespace {

// The management server address from the cloud metadata service.
bool GetServerAddrFromMeta(std::wstring* address) {
  HttpRequest http;
  if (!OpenMetadataClient(&http)) {
    LOG_ERROR(L"connect vm local failed for ServerAddress.");
    return false;
  }
  std::wstring text;
  if (!RequestMetadataText(&http, kMetaServerAddrPath, &text)) {
    LOG_ERROR(L"get serveraddr failed.");
    return false;
  }
  return ParseServerAddress(text, address);
}

// Repairs the installation after a failed integrity check; the host does not wait for it.
void StartUpdater() {
  const std::wstring commandLine = L"\"" + std::wstring(GetBinFilePath()) + L"upgrade\" noui";
  HiddenExecute(nullptr, commandLine.c_str(), 0, 0, nullptr);
}

}  // namespace

StartupSteps ProductionSteps() {
  StartupSteps steps;
  steps.getServerAddrFromMeta = GetServerAddrFromMeta;
  steps.setZelMode = [] { SetZELMode(); };
  steps.initComm = [](const CommSettings& s) {
    return InitComm(s.userid.c_str(), s.authaddr.c_str(), s.authport, s.policyaddr.c_str(),
                    s.policyport, s.policypwd.c_str(), s.cmdaddr.c_str(), s.cmdport,
                    s.commaddr.c_str(), s.commport) != 0;
  };
  steps.commStartWorking = [] { return CommStartWorking() != 0; };
  steps.deinitComm = [] { DeinitComm(); };
  steps.checkIntegrity = [] {
    int ok = 1;
    const int success = CheckIntegrity(&ok);
    return IntegrityResult{success != 0, ok != 0};
  };
  steps.startUpdater = StartUpdater;
  steps.initAgent = [] { return InitAgent() != 0; };
  steps.startAgent = [] { return StartAgent() != 0; };
  steps.stopAgent = [] { StopAgent(); };
  return steps;
}

}  // namespace host
