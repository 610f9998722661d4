// The whole reference management server: authentication, command, reporting and metadata
// listeners plus the admin port (API and web console), on 127.0.0.1 unless told otherwise,
// sharing one registry, one journal and one fleet state (in memory, or in a redis-server
// that other server processes share).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/refserver/admin_api.h"
#include "tools/refserver/admin_http.h"
#include "tools/refserver/agent_registry.h"
#include "tools/refserver/auth_service.h"
#include "tools/refserver/change_notifier.h"
#include "tools/refserver/command_service.h"
#include "tools/refserver/console.h"
#include "tools/refserver/console_api.h"
#include "tools/refserver/fleet_blocking.h"
#include "tools/refserver/fleet_state.h"
#include "tools/refserver/journal.h"
#include "tools/refserver/metadata_service.h"
#include "tools/refserver/policy_store.h"
#include "tools/refserver/redis_state_backend.h"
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
  // The address every listener binds. Beyond the loopback the admin port needs TLS.
  std::string listenAddress = "127.0.0.1";
  std::string tlsCert;     // PEM certificate chain of the admin port
  std::string tlsKey;      // its private key
  std::string consoleDir;  // the console's files; empty: <bin dir>console/
  // Ports; 0 takes a free one.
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
  std::string redisUser;  // the ACL user policies are written as; empty: the default user
  std::string redisPassword;
  // The fleet state's redis-server (port 0: the state lives in this process only), logged
  // in as its own ACL user.
  std::string stateRedisHost = "127.0.0.1";
  uint16_t stateRedisPort = 0;
  std::string stateRedisUser;
  std::string stateRedisPassword;
  size_t reportMaxLen = kDefaultReportMaxLen;  // reports kept per report type
  bool fleetBlocking = false;                  // turn fleet-wide blocking on at start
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

  // Checks the configuration, opens the fleet state and starts every listener, printing
  // "listening <name> <address>:<port>" for each. On failure nothing stays open.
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
  FleetState& state() { return *state_; }
  ReportService& reports() { return reports_; }
  ConsoleApi& consoleApi() { return *consoleApi_; }

 private:
  TcpServer* Listener(const std::string& name) const;
  // A fleet-state event from any server process sharing the state (this one's too).
  void OnStateEvent(const std::string& event);

  Console console_;
  ChangeNotifier notifier_;
  RedisStateSettings stateSettings_;
  RedisStateBackend* redisState_ = nullptr;  // owned by state_ when the state is shared
  std::unique_ptr<FleetState> state_;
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
  std::unique_ptr<ConsoleApi> consoleApi_;
  std::unique_ptr<FleetBlocker> fleetBlocker_;
  bool fleetBlockingAtStart_ = false;
  std::string listenAddress_;
  // Keeps this process's name alive in a shared fleet state while it runs.
  std::thread announcer_;
  std::mutex announceMu_;
  std::condition_variable announceCv_;
  bool stopping_ = false;  // GUARDED_BY(announceMu_)
  std::function<void()> onShutdownRequest_;
  std::atomic<bool> shutdownRequested_{false};
  std::string configError_;
  std::map<std::string, uint16_t> wantedPorts_;
  // Declared last: destroyed (stopped) first, while the services they call still live.
  std::map<std::string, std::unique_ptr<TcpServer>> listeners_;
  std::unique_ptr<AdminHttpServer> adminHttp_;
};

}  // namespace refserver
