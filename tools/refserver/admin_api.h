// The admin API: a small HTTP/JSON interface for tests, scripts and people (see README.md
// for every route), served on the admin port (admin_http.h), which checks who asks.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>

#include "tools/refserver/agent_registry.h"
#include "tools/refserver/auth_service.h"
#include "tools/refserver/change_notifier.h"
#include "tools/refserver/command_service.h"
#include "tools/refserver/http_message.h"
#include "tools/refserver/journal.h"
#include "tools/refserver/metadata_service.h"
#include "tools/refserver/policy_store.h"
#include "tools/refserver/server_control.h"
#include "tools/refserver/update_service.h"
#include "tools/refserver/upload_service.h"

namespace refserver {

// Longest wait a request may ask for with wait_ms.
constexpr int kMaxAdminWaitMs = 60000;

class AdminApi {
 public:
  struct Parts {
    AgentRegistry* registry = nullptr;
    Journal* journal = nullptr;
    ChangeNotifier* notifier = nullptr;
    AuthService* auth = nullptr;
    CommandService* commands = nullptr;
    MetadataService* metadata = nullptr;
    ServerControl* control = nullptr;
    Console* console = nullptr;
    PolicyStore* policies = nullptr;
    UploadService* uploads = nullptr;
    UpdateFileServer* updates = nullptr;
    FleetState* state = nullptr;
    // Resends the reporting server dropped.
    std::function<uint64_t()> resendsDropped;
  };

  explicit AdminApi(Parts parts) : p_(parts) {}

  // Answers a request whose caller the admin port has checked. Throws AdminError for an
  // error answer. Thread-safe; may block up to the request's wait_ms.
  HttpResponse Route(const HttpRequest& request);

 private:
  HttpResponse GetStatus();
  HttpResponse GetAgents(const HttpRequest& request);
  HttpResponse GetAuthLog(const HttpRequest& request);
  HttpResponse GetAuthReply();
  HttpResponse PostAuthReply(const HttpRequest& request);
  HttpResponse GetCommands(const HttpRequest& request);
  HttpResponse PostCommand(const HttpRequest& request);
  HttpResponse GetAnswers(const HttpRequest& request);
  HttpResponse GetReports(const HttpRequest& request);
  HttpResponse GetMetadata();
  HttpResponse PostMetadata(const HttpRequest& request);
  HttpResponse GetServers();
  HttpResponse PostServers(const HttpRequest& request, bool start);
  HttpResponse PostShutdown();

  // Sends msgId with body to root's "agentid" (or the only agent connected) and, when root
  // has "wait_ms", waits for the answer. Throws AdminError on failure.
  HttpResponse SendCommand(const Json::Value& root, uint32_t msgId, const std::string& body,
                           bool tsv);
  // The same as a JSON value ("command", "agentid", "msgid", "body", and with mayWait and
  // "wait_ms" also "answered" and "answer").
  Json::Value SendCommandValue(const Json::Value& root, uint32_t msgId, const std::string& body,
                               bool mayWait);
  // admin_management.cpp: the policy store, the command shortcuts, warden, uploads, updates.
  HttpResponse PostPolicy(const HttpRequest& request);
  HttpResponse GetPolicies();
  HttpResponse PostSyncPolicy(const HttpRequest& request);
  HttpResponse PostUploadLog(const HttpRequest& request);
  HttpResponse PostUpgrade(const HttpRequest& request);
  HttpResponse PostSyncFeatures(const HttpRequest& request);
  HttpResponse PostWardenFwRule(const HttpRequest& request);
  HttpResponse PostWardenPolicy(const HttpRequest& request);
  HttpResponse GetWardenReports(const HttpRequest& request);
  HttpResponse GetUploads(const HttpRequest& request);
  HttpResponse GetUploadFile(const HttpRequest& request);
  HttpResponse GetUpdateFetches(const HttpRequest& request);

  const Parts p_;
};

// The compact JSON text of a value, ended by a line feed.
std::string JsonText(const Json::Value& value);

}  // namespace refserver
