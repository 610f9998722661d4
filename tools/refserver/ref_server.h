// The whole reference management server: authentication, command, reporting and metadata
// listeners plus the admin API, all on 127.0.0.1, sharing one registry and one journal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tools/refserver/admin_api.h"
#include "tools/refserver/agent_registry.h"
#include "tools/refserver/auth_service.h"
#include "tools/refserver/change_notifier.h"
#include "tools/refserver/command_service.h"
#include "tools/refserver/console.h"
#include "tools/refserver/journal.h"
#include "tools/refserver/metadata_service.h"
#include "tools/refserver/policy_store.h"
#include "tools/refserver/report_service.h"
#include "tools/refserver/rsa_key.h"
#include "tools/refserver/server_control.h"
#include "tools/refserver/tcp_server.h"
#include "tools/refserver/update_service.h"
#include "tools/refserver/upload_service.h"

namespace refserver {

struct RefServerConfig {
  PKey tenantKey;          // the tenant's RSA private key (2048 bits)
  std::string userIdText;  // decimal user id of the tenant
  bool adoptUnknown = false;
  std::string adminToken;  // required by every admin request
  // Ports on 127.0.0.1; 0 takes a free one.
  uint16_t authPort = 0;
  uint16_t cmdPort = 0;
  uint16_t reportPort = 0;
  uint16_t metaPort = 0;
  uint16_t adminPort = 0;
  std::map<std::string, std::string> metadata;  // initial values by name
  uint16_t policyPort = 0;                      // the HTTP policy server
  uint16_t uploadPort = 0;                      // the log-upload receiver
  uint16_t updatePort = 0;                      // the update file server
  // The policy store's redis-server (port 0: none; policies are then served over HTTP only).
  std::string redisHost = "127.0.0.1";
  uint16_t redisPort = 0;
  std::string redisPassword;
  std::string policyUri = kDefaultPolicyUri;  // path prefix of the HTTP policy server
  std::string updateDir;                      // folder of the update file server
  Console::Sink consoleSink;                  // null: stdout
  // Called (on an admin thread) when POST /shutdown asks the server to end.
  std::function<void()> onShutdownRequest;
};

class RefServer final : public ServerControl {
 public:
  explicit RefServer(RefServerConfig config);
  ~RefServer() override;
  RefServer(const RefServer&) = delete;
  RefServer& operator=(const RefServer&) = delete;

  // Checks the configuration and starts every listener, printing "listening <name>
  // 127.0.0.1:<port>" for each. On failure nothing stays open.
  bool Start(std::string* error);
  // Ends every wait, connection and thread. Idempotent.
  void Stop();

  uint16_t Port(const std::string& name) const;

  // ServerControl
  std::map<std::string, ListenerState> Listeners() const override;
  bool StopListener(const std::string& name) override;
  bool StartListener(const std::string& name, std::string* error) override;
  void RequestShutdown() override;

  bool shutdownRequested() const { return shutdownRequested_.load(); }
  Console& console() { return console_; }
  AgentRegistry& registry() { return registry_; }
  Journal& journal() { return journal_; }
  AuthService& auth() { return *auth_; }
  CommandService& commands() { return commands_; }
  MetadataService& metadata() { return metadata_; }
  PolicyStore& policies() { return *policies_; }
  UploadService& uploads() { return uploads_; }
  UpdateFileServer& updates() { return *updates_; }

 private:
  TcpServer* Listener(const std::string& name) const;

  Console console_;
  ChangeNotifier notifier_;
  AgentRegistry registry_;
  Journal journal_;
  std::unique_ptr<AuthService> auth_;
  CommandService commands_;
  ReportService reports_;
  MetadataService metadata_;
  std::unique_ptr<PolicyStore> policies_;
  UploadService uploads_;
  std::unique_ptr<UpdateFileServer> updates_;
  std::unique_ptr<AdminApi> admin_;
  std::function<void()> onShutdownRequest_;
  std::atomic<bool> shutdownRequested_{false};
  std::string configError_;
  std::map<std::string, uint16_t> wantedPorts_;
  // Declared last: destroyed (stopped) first, while the services they call still live.
  std::map<std::string, std::unique_ptr<TcpServer>> listeners_;
};

}  // namespace refserver
