// Binds the host's start-up steps to the libraries of this build. Steps whose library is not
// built yet stay empty; the start-up thread reports them and stops instead of pretending.
#include "corvane/corvane/startup_steps.h"

#include "base/include/http/metadata.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/outliving_start.h"
#include "common/common/base/base.h"
#include "common/common/comm/comm.h"
#include "common/common/logger/logger.h"
#include "corvane/agent/agent.h"
#include "corvane/corvane/integrity.h"
#include "corvane/corvane/server_address.h"
#include "upgrade/upgrade/replace_journal.h"

namespace host {
namespace {

// How long the start-up waits for the rollback of an interrupted update.
constexpr uint32_t kRecoverLimitSeconds = 60;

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

// Repairs the installation after a failed integrity check; the host does not wait for it, and
// the updater outlives the host's stop.
void StartUpdater() {
  const std::wstring program = std::wstring(GetBinFilePath()) + L"upgrade";
  if (!platform::StartOutlivingProcess(program, {L"noui"}, L"Corvane updater")) {
    LOG_ERROR_CODE(platform::LastError(), L"Create process failed failed. cmd is [%ls].",
                   (L"\"" + program + L"\" noui").c_str());
  }
}

// An update killed half-way leaves its journal; "upgrade recover" rolls it back under the
// updater's lock (and quits at once while a live updater holds it).
void FinishInterruptedUpdate() {
  const std::wstring binDir = GetBinFilePath();
  if (!platform::PathExists(binDir + upgrade::kReplaceJournalName)) return;
  LOG_INFO(L"an interrupted update was found. the updater rolls it back");
  const std::wstring commandLine = L"\"" + binDir + L"upgrade\" recover";
  uint32_t exitCode = 0;
  if (HiddenExecute(nullptr, commandLine.c_str(), 1, kRecoverLimitSeconds, &exitCode) == 0) {
    LOG_ERROR(L"run [%ls] failed", commandLine.c_str());
    return;
  }
  LOG_INFO(L"upgrade recover exit code %u", exitCode);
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
  steps.finishInterruptedUpdate = FinishInterruptedUpdate;
  steps.initAgent = [] { return InitAgent() != 0; };
  steps.startAgent = [] { return StartAgent() != 0; };
  steps.stopAgent = [] { StopAgent(); };
  steps.commandConnected = [] {
    uint32_t words[kCommErrorWords] = {};
    GetCommErrorStatus(words);
    return words[kCommCommandConnected] != 0;
  };
  return steps;
}

}  // namespace host
