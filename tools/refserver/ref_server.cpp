/*
 * Builds the server's services, wires them together and controls their start and stop. The
 * constructor creates everything but opens no port and only records configuration errors, which
 * Start then reports. Start opens the state, loads agents and policies from it, and only then
 * starts the listeners, the admin port last. State events pass through OnStateEvent, which
 * refreshes the part concerned and wakes those waiting on the notifier. Stop ends the admin port
 * first, then the listeners in reverse order, then the lease thread and the event subscriber.
 */
#include "tools/refserver/ref_server.h"

#include <chrono>
#include <climits>
#include <ctime>

#include "base/include/platform/codec.h"
#include "base/include/platform/paths.h"
#include "tools/refserver/auth_wire.h"
#include "tools/refserver/channel_wire.h"
#include "tools/refserver/http_server.h"
#include "tools/refserver/net.h"
#include "tools/refserver/rsa_envelope.h"

namespace refserver {
namespace {

// The order of start-up; stopping goes the other way. The admin port starts last.
const char* const kListenerOrder[] = {"meta",   "auth",   "cmd",   "report",
                                      "policy", "upload", "update"};
// Each agent keeps one command and one reporting connection open: a fleet needs more than the
// other listeners' 64 (one thread per connection, so not without bound either).
constexpr size_t kMaxChannelConnections = 4096;

uint64_t NowSeconds() { return static_cast<uint64_t>(::time(nullptr)); }

std::string ListenText(const std::string& address, uint16_t port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
         std::to_string(port);
}

// Port 0 selects the in-memory backend and leaves *redis untouched. Otherwise *redis is a borrowed
// pointer to the backend that the returned FleetState owns, valid only as long as that object
// lives.
std::unique_ptr<FleetState> MakeState(const RedisStateSettings& settings, size_t maxLen,
                                      Console* console, RedisStateBackend** redis) {
  std::unique_ptr<StateBackend> backend;
  if (settings.port != 0) {
    auto shared = std::make_unique<RedisStateBackend>(settings, console);
    *redis = shared.get();
    backend = std::move(shared);
  } else {
    backend = std::make_unique<MemoryStateBackend>();
  }
  return std::make_unique<FleetState>(std::move(backend), maxLen);
}

// The event channel and the timeout are not taken from the configuration and keep their defaults.
RedisStateSettings StateSettings(const RefServerConfig& c) {
  RedisStateSettings s;
  s.host = c.stateRedisHost;
  s.port = c.stateRedisPort;
  s.user = c.stateRedisUser;
  s.password = c.stateRedisPassword;
  return s;
}

}  // namespace

// MakeState writes redisState_ through its address, so that member must be initialised before
// state_, or its own initialiser would wipe the pointer. Services receive plain pointers to one
// another and must not be used after this object is gone.
RefServer::RefServer(RefServerConfig config)
    : console_(std::move(config.consoleSink)),
      stateSettings_(StateSettings(config)),
      state_(MakeState(stateSettings_, config.reportMaxLen, &console_, &redisState_)),
      registry_(&notifier_, state_.get()),
      journal_(&notifier_, state_.get()),
      commands_(&registry_, &journal_, state_.get(), &console_),
      reports_(&registry_, &journal_, state_.get(), &console_),
      metadata_(&console_),
      uploads_(&notifier_, &console_),
      onShutdownRequest_(std::move(config.onShutdownRequest)) {
  fleetBlockingAtStart_ = config.fleetBlocking;
  listenAddress_ = config.listenAddress;
  AuthService::Settings settings;
  settings.userIdText = config.userIdText;
  settings.adoptUnknown = config.adoptUnknown;
  // Errors do not throw: the text waits in configError_ and makes Start fail. The checks further
  // down overwrite an earlier text, so the last failing one is reported.
  if (!ParseDecimal(config.userIdText, &settings.userId)) {
    configError_ = "the user id must be a decimal number";
  } else if (RsaModulusBytes(config.tenantKey.get()) != static_cast<int>(kRsaBlockBytes)) {
    configError_ = "the tenant key must be a 2048-bit rsa private key";
  } else if (config.adminToken.empty()) {
    configError_ = "an admin token is required";
  }
  if (!IsLoopbackText(config.listenAddress) && (config.tlsCert.empty() || config.tlsKey.empty())) {
    // The admin port carries the token and the console's session.
    configError_ = "listening on " + config.listenAddress +
                   " needs --tls-cert and --tls-key for the admin port";
  }
  if (config.policyUri.empty() || config.policyUri[0] != '/') {
    configError_ = "the policy uri must start with '/'";
  }
  // Must come before auth_ is built, because the tenant key is moved out of config there and
  // config.tenantKey.get() would no longer give the key.
  policies_ = std::make_unique<PolicyStore>(
      config.tenantKey.get(),
      RedisWriter(config.redisHost, config.redisPort, std::move(config.redisUser),
                  std::move(config.redisPassword)),
      config.policyUri, &console_, state_.get());
  // The port is looked up at each call, as the listener does not exist yet at this point.
  updates_ = std::make_unique<UpdateFileServer>(
      config.updateDir, [this] { return Port("update"); }, &notifier_, &console_);
  for (const auto& [name, value] : config.metadata) {
    if (!metadata_.Set(name, value)) configError_ = "unknown metadata value " + name;
  }
  auth_ = std::make_unique<AuthService>(settings, std::move(config.tenantKey), &registry_,
                                        &journal_, &console_);

  // The blocker reaches agents only through these callbacks: the first sends a rule over the
  // command channel and returns the resulting status, the last asks whether an agent's heartbeat
  // is still awaited.
  fleetBlocker_ = std::make_unique<FleetBlocker>(
      state_.get(), &registry_,
      [this](const std::string& agentId, const std::string& body) {
        return commands_.Send(agentId, kMsgWardenFwRule, body).status;
      },
      &console_, NowSeconds,
      [this](const std::string& agentId) { return reports_.AwaitingHeartbeat(agentId); });
  commands_.SetOnConnected([this](const std::string& agentId) {
    // Fleet blocks go to it once its modules run, which its next heartbeat tells.
    reports_.ExpectHeartbeat(agentId);
  });
  ReportService::Hooks hooks;
  hooks.onLocalBlock = [this](const std::string& agentId, const std::string& address,
                              uint64_t begin, uint64_t minutes) {
    fleetBlocker_->OnLocalBlock(agentId, address, begin, minutes);
  };
  // The second half of the step begun in SetOnConnected: a new command connection only marks the
  // agent as awaited, and the blocker hears of it here.
  hooks.onFirstHeartbeat = [this](const std::string& agentId) {
    fleetBlocker_->OnConnected(agentId);
  };
  reports_.SetHooks(std::move(hooks));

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
  parts.state = state_.get();
  parts.resendsDropped = [this] { return reports_.resendsDropped(); };
  admin_ = std::make_unique<AdminApi>(parts);
  ConsoleApi::Parts consoleParts;
  consoleParts.registry = &registry_;
  consoleParts.state = state_.get();
  consoleParts.commands = &commands_;
  consoleParts.policies = policies_.get();
  consoleParts.console = &console_;
  consoleParts.nowSeconds = NowSeconds;
  consoleApi_ = std::make_unique<ConsoleApi>(consoleParts);

  AdminHttpSettings http;
  http.address = config.listenAddress;
  http.port = config.adminPort;
  http.tlsCert = config.tlsCert;
  http.tlsKey = config.tlsKey;
  http.consoleDir = config.consoleDir;
  // Without a setting the console is looked for in "console/" under the program's directory. A
  // given path gets a closing slash if it lacks one: "/srv/console" becomes "/srv/console/".
  if (http.consoleDir.empty()) {
    http.consoleDir = platform::WideToUtf8(platform::BinDir()) + "console/";
  } else if (http.consoleDir.back() != '/') {
    http.consoleDir += '/';
  }
  http.token = config.adminToken;
  adminHttp_ = std::make_unique<AdminHttpServer>(http, admin_.get(), consoleApi_.get(), &notifier_,
                                                 &console_);

  // The names here, in listeners_ and in kListenerOrder must agree. Start and Stop look them up
  // with at(), which throws on an unknown name.
  wantedPorts_ = {{"auth", config.authPort},     {"cmd", config.cmdPort},
                  {"report", config.reportPort}, {"meta", config.metaPort},
                  {"policy", config.policyPort}, {"upload", config.uploadPort},
                  {"update", config.updatePort}};
  listeners_["auth"] = std::make_unique<TcpServer>(
      "auth", &console_, [this](const std::shared_ptr<Connection>& c) { auth_->Handle(c); });
  // The command and report channels hold a thread and a connection per agent, hence the higher
  // limit than for the short HTTP requests.
  listeners_["cmd"] = std::make_unique<TcpServer>(
      "cmd", &console_, [this](const std::shared_ptr<Connection>& c) { commands_.Handle(c); },
      kMaxChannelConnections);
  listeners_["report"] = std::make_unique<TcpServer>(
      "report", &console_, [this](const std::shared_ptr<Connection>& c) { reports_.Handle(c); },
      kMaxChannelConnections);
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
  // Uploads pass their own body limit to the HTTP handler; the other HTTP listeners use its
  // default.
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
  for (auto& [name, server] : listeners_) server->SetAddress(config.listenAddress);
}

// Stop also runs here after an explicit Stop or a failed Start, so each of its steps has to bear
// being repeated or finding nothing started.
RefServer::~RefServer() { Stop(); }

bool RefServer::Start(std::string* error) {
  if (!configError_.empty()) {
    *error = configError_;
    return false;
  }
  // Must succeed before the loads below, which read from this backend.
  if (redisState_ != nullptr && !redisState_->Open(error)) return false;
  registry_.LoadFromState();
  policies_->LoadFromState();
  // The option can only switch blocking on. Without it, the setting held in the state stays as it
  // is.
  if (fleetBlockingAtStart_) state_->SetFleetBlocking(true);
  state_->OnEvent([this](const std::string& event) { OnStateEvent(event); });
  if (state_->shared()) {
    state_->Announce();
    // Renews this process's lease at a third of its length, so one late renewal does not let it
    // run out. The wait ends early once Stop sets stopping_.
    announcer_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(announceMu_);
      while (!announceCv_.wait_for(lock, std::chrono::milliseconds(kProcessLeaseMs / 3),
                                   [this] { return stopping_; })) {
        // Announce may wait on the network, so the lock is released meanwhile and Stop can set
        // stopping_ without delay.
        lock.unlock();
        state_->Announce();
        lock.lock();
      }
    });
    console_.Line("fleet state " + stateSettings_.host + ":" + std::to_string(stateSettings_.port) +
                  " (" + std::to_string(registry_.List().size()) + " agents, process " +
                  state_->processId() + ")");
  }
  for (const char* name : kListenerOrder) {
    TcpServer* server = listeners_.at(name).get();
    std::string why;
    if (!server->Start(wantedPorts_.at(name), &why)) {
      *error = std::string(name) + " listener: " + why;
      // Stops the listeners already started and the lease thread, so a failed Start leaves nothing
      // running.
      Stop();
      return false;
    }
    console_.Line(std::string("listening ") + name + " " +
                  ListenText(listenAddress_, server->port()));
  }
  std::string why;
  if (!adminHttp_->Start(&why)) {
    *error = "admin listener: " + why;
    Stop();
    return false;
  }
  console_.Line("listening admin " + ListenText(listenAddress_, adminHttp_->port()) +
                (adminHttp_->tls() ? " (tls)" : ""));
  return true;
}

// The event's first word selects the action: "agent a1" reloads agent "a1", the 6 being the length
// of "agent ". A "cmd" event is passed on whole. Policies are reloaded only with a shared state,
// where another process may have stored them. Unknown events still wake the waiters.
void RefServer::OnStateEvent(const std::string& event) {
  if (event.compare(0, 6, "agent ") == 0) {
    registry_.ReloadFromState(event.substr(6));
  } else if (event.compare(0, 4, "cmd ") == 0) {
    commands_.HandleRelay(event);
  } else if (event.compare(0, 7, "policy ") == 0 && state_->shared()) {
    policies_->LoadFromState();
  } else if (event == "settings") {
    state_->ForgetSettings();
  }
  notifier_.Notify();
}

// The order matters: waiting admin requests are released first, as the admin server could
// otherwise wait for them while stopping.
void RefServer::Stop() {
  notifier_.Shutdown();  // admin requests waiting for a change return now
  adminHttp_->Stop();
  for (auto it = std::rbegin(kListenerOrder); it != std::rend(kListenerOrder); ++it) {
    listeners_.at(*it)->Stop();
  }
  {
    std::lock_guard<std::mutex> lock(announceMu_);
    // Set under the mutex the announcer waits with, so the change cannot slip in between its test
    // and its sleep and be missed.
    stopping_ = true;
  }
  announceCv_.notify_all();
  if (announcer_.joinable()) {
    announcer_.join();
    // Leave follows the join, so that no late Announce can register this process again.
    state_->Leave();
  }
  // Joins the subscriber thread, after which it can no longer call into the services about to be
  // destroyed.
  if (redisState_ != nullptr) redisState_->Close();
}

// The admin server is not in this map, so "admin" gives null and StopListener and StartListener
// refuse it: the port that takes such requests cannot be turned off by one.
TcpServer* RefServer::Listener(const std::string& name) const {
  auto it = listeners_.find(name);
  return it == listeners_.end() ? nullptr : it->second.get();
}

// An unknown name gives 0.
uint16_t RefServer::Port(const std::string& name) const {
  if (name == "admin") return adminHttp_->port();
  TcpServer* server = Listener(name);
  return server == nullptr ? 0 : server->port();
}

std::map<std::string, ListenerState> RefServer::Listeners() const {
  std::map<std::string, ListenerState> out;
  for (const auto& [name, server] : listeners_) {
    out[name] = ListenerState{server->port(), server->running()};
  }
  out["admin"] = ListenerState{adminHttp_->port(), adminHttp_->running()};
  return out;
}

// False only for an unknown name; a listener that is already stopped counts as success.
bool RefServer::StopListener(const std::string& name) {
  TcpServer* server = Listener(name);
  if (server == nullptr) return false;
  if (server->running()) {
    server->Stop();
    console_.Line("stopped " + name + " " + ListenText(listenAddress_, server->port()));
  }
  return true;
}

// A running listener counts as success and is left alone, so its connections are not disturbed.
bool RefServer::StartListener(const std::string& name, std::string* error) {
  TcpServer* server = Listener(name);
  if (server == nullptr) {
    *error = "no listener " + name + " to start";
    return false;
  }
  if (server->running()) return true;
  if (!server->Restart(error)) return false;
  console_.Line("listening " + name + " " + ListenText(listenAddress_, server->port()));
  return true;
}

void RefServer::RequestShutdown() {
  // The flag is set before the callback so that the callback already sees it. Nothing is stopped
  // here; that remains the task of Stop.
  shutdownRequested_ = true;
  if (onShutdownRequest_) onShutdownRequest_();
}

}  // namespace refserver
