// The admin API: a small HTTP/JSON interface on the loopback for tests, scripts and people
// (see README.md for every route). Every request must carry "Authorization: Bearer <token>"
// with the token the server was started with.
#pragma once

#include <json/value.h>

#include <string>

#include "tools/refserver/agent_registry.h"
#include "tools/refserver/auth_service.h"
#include "tools/refserver/change_notifier.h"
#include "tools/refserver/command_service.h"
#include "tools/refserver/http_message.h"
#include "tools/refserver/journal.h"
#include "tools/refserver/metadata_service.h"
#include "tools/refserver/server_control.h"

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
  };

  AdminApi(Parts parts, std::string token) : p_(parts), token_(std::move(token)) {}

  // Thread-safe; may block up to the request's wait_ms.
  HttpResponse Serve(const HttpRequest& request, const std::string& peer);

 private:
  HttpResponse Route(const HttpRequest& request);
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

  const Parts p_;
  const std::string token_;
};

// The compact JSON text of a value, ended by a line feed.
std::string JsonText(const Json::Value& value);

}  // namespace refserver
