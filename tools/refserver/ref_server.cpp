#include "tools/refserver/ref_server.h"

#include "tools/refserver/auth_wire.h"
#include "tools/refserver/http_server.h"
#include "tools/refserver/redis_client.h"
#include "tools/refserver/rsa_envelope.h"

namespace refserver {
namespace {

// The order of start-up; stopping goes the other way.
const char* const kListenerOrder[] = {"meta",   "auth",   "cmd",    "report",
                                      "policy", "upload", "update", "admin"};
// Admin requests carry whole policy documents.
constexpr size_t kMaxAdminBodyBytes = 64u << 20;

}  // namespace

RefServer::RefServer(RefServerConfig config)
    : console_(std::move(config.consoleSink)),
      registry_(&notifier_),
      journal_(&notifier_),
      commands_(&registry_, &journal_, &console_),
      reports_(&registry_, &journal_, &console_),
      metadata_(&console_),
      uploads_(&notifier_, &console_),
      onShutdownRequest_(std::move(config.onShutdownRequest)) {
  AuthService::Settings settings;
  settings.userIdText = config.userIdText;
  settings.adoptUnknown = config.adoptUnknown;
  if (!ParseDecimal(config.userIdText, &settings.userId)) {
    configError_ = "the user id must be a decimal number";
  } else if (RsaModulusBytes(config.tenantKey.get()) != static_cast<int>(kRsaBlockBytes)) {
    configError_ = "the tenant key must be a 2048-bit rsa private key";
  } else if (config.adminToken.empty()) {
    configError_ = "an admin token is required";
  }
  uint32_t redisAddress = 0;
  if (config.redisPort != 0 && !ParseLoopbackHost(config.redisHost, &redisAddress)) {
    configError_ = "the redis host must be a 127.0.0.0/8 address";
  }
  if (config.policyUri.empty() || config.policyUri[0] != '/') {
    configError_ = "the policy uri must start with '/'";
  }
  policies_ = std::make_unique<PolicyStore>(
      config.tenantKey.get(),
      RedisWriter(config.redisHost, config.redisPort, std::move(config.redisPassword)),
      config.policyUri, &console_);
  updates_ = std::make_unique<UpdateFileServer>(
      config.updateDir, [this] { return Port("update"); }, &notifier_, &console_);
  for (const auto& [name, value] : config.metadata) {
    if (!metadata_.Set(name, value)) configError_ = "unknown metadata value " + name;
  }
  auth_ = std::make_unique<AuthService>(settings, std::move(config.tenantKey), &registry_,
                                        &journal_, &console_);
  AdminApi::Parts parts;
  parts.registry = &registry_;
  parts.journal = &journal_;
  parts.notifier = &notifier_;
  parts.auth = auth_.get();
  parts.commands = &commands_;
  parts.metadata = &metadata_;
  parts.control = this;
  parts.console = &console_;
  parts.policies = policies_.get();
  parts.uploads = &uploads_;
  parts.updates = updates_.get();
  admin_ = std::make_unique<AdminApi>(parts, config.adminToken);

  wantedPorts_ = {{"auth", config.authPort},     {"cmd", config.cmdPort},
                  {"report", config.reportPort}, {"meta", config.metaPort},
                  {"policy", config.policyPort}, {"upload", config.uploadPort},
                  {"update", config.updatePort}, {"admin", config.adminPort}};
  listeners_["auth"] = std::make_unique<TcpServer>(
      "auth", &console_, [this](const std::shared_ptr<Connection>& c) { auth_->Handle(c); });
  listeners_["cmd"] = std::make_unique<TcpServer>(
      "cmd", &console_, [this](const std::shared_ptr<Connection>& c) { commands_.Handle(c); });
  listeners_["report"] = std::make_unique<TcpServer>(
      "report", &console_, [this](const std::shared_ptr<Connection>& c) { reports_.Handle(c); });
  listeners_["meta"] = std::make_unique<TcpServer>(
      "meta", &console_,
      HttpHandler("meta", &console_, [this](const HttpRequest& r, const std::string& peer) {
        return metadata_.Serve(r, peer);
      }));
  listeners_["policy"] = std::make_unique<TcpServer>(
      "policy", &console_,
      HttpHandler("policy", &console_, [this](const HttpRequest& r, const std::string& peer) {
        return policies_->Serve(r, peer);
      }));
  listeners_["upload"] = std::make_unique<TcpServer>(
      "upload", &console_,
      HttpHandler(
          "upload", &console_,
          [this](const HttpRequest& r, const std::string& peer) { return uploads_.Serve(r, peer); },
          kMaxUploadBytes));
  listeners_["update"] = std::make_unique<TcpServer>(
      "update", &console_,
      HttpHandler("update", &console_, [this](const HttpRequest& r, const std::string& peer) {
        return updates_->Serve(r, peer);
      }));
  listeners_["admin"] = std::make_unique<TcpServer>(
      "admin", &console_,
      HttpHandler(
          "admin", &console_,
          [this](const HttpRequest& r, const std::string& peer) { return admin_->Serve(r, peer); },
          kMaxAdminBodyBytes));
}

RefServer::~RefServer() { Stop(); }

bool RefServer::Start(std::string* error) {
  if (!configError_.empty()) {
    *error = configError_;
    return false;
  }
  for (const char* name : kListenerOrder) {
    TcpServer* server = listeners_.at(name).get();
    std::string why;
    if (!server->Start(wantedPorts_.at(name), &why)) {
      *error = std::string(name) + " listener: " + why;
      Stop();
      return false;
    }
    console_.Line(std::string("listening ") + name +
                  " 127.0.0.1:" + std::to_string(server->port()));
  }
  return true;
}

void RefServer::Stop() {
  notifier_.Shutdown();  // admin requests waiting for a change return now
  for (auto it = std::rbegin(kListenerOrder); it != std::rend(kListenerOrder); ++it) {
    listeners_.at(*it)->Stop();
  }
}

TcpServer* RefServer::Listener(const std::string& name) const {
  auto it = listeners_.find(name);
  return it == listeners_.end() ? nullptr : it->second.get();
}

uint16_t RefServer::Port(const std::string& name) const {
  TcpServer* server = Listener(name);
  return server == nullptr ? 0 : server->port();
}

std::map<std::string, ListenerState> RefServer::Listeners() const {
  std::map<std::string, ListenerState> out;
  for (const auto& [name, server] : listeners_) {
    out[name] = ListenerState{server->port(), server->running()};
  }
  return out;
}

bool RefServer::StopListener(const std::string& name) {
  TcpServer* server = Listener(name);
  if (server == nullptr || name == "admin") return false;
  if (server->running()) {
    server->Stop();
    console_.Line("stopped " + name + " 127.0.0.1:" + std::to_string(server->port()));
  }
  return true;
}

bool RefServer::StartListener(const std::string& name, std::string* error) {
  TcpServer* server = Listener(name);
  if (server == nullptr || name == "admin") {
    *error = "no listener " + name + " to start";
    return false;
  }
  if (server->running()) return true;
  if (!server->Restart(error)) return false;
  console_.Line("listening " + name + " 127.0.0.1:" + std::to_string(server->port()));
  return true;
}

void RefServer::RequestShutdown() {
  shutdownRequested_ = true;
  if (onShutdownRequest_) onShutdownRequest_();
}

}  // namespace refserver
