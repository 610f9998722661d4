// The admin port: the web console (its page, its JSON under /api/console/ and its live
// event stream), the admin API for scripts and tests (every route of admin_api.h, at the
// root and under /api/), served with cpp-httplib, over TLS when a certificate is given.
//
// Who may ask: a request carries "Authorization: Bearer <token>", or the session cookie
// that POST /login sets for the right token (HttpOnly, SameSite=Strict, Secure over TLS).
// The token travels only in a request body or header, never in a URL or a page. Requests
// that change something with a cookie must be JSON, which a page of another site cannot
// send without the browser asking this server first. Every answer carries a
// Content-Security-Policy that lets the page run its own script only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/refserver/admin_api.h"
#include "tools/refserver/change_notifier.h"
#include "tools/refserver/console.h"
#include "tools/refserver/console_api.h"

namespace httplib {
class Server;
}

namespace refserver {

constexpr int64_t kSessionLifetimeMs = 12 * 3600 * 1000;
constexpr const char* kSessionCookie = "corvane_session";

struct AdminHttpSettings {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  std::string tlsCert;  // PEM files; both empty: plain HTTP
  std::string tlsKey;
  std::string consoleDir;  // index.html, console.js, console.css
  std::string token;
};

class AdminHttpServer {
 public:
  AdminHttpServer(AdminHttpSettings settings, AdminApi* api, ConsoleApi* console,
                  ChangeNotifier* notifier, Console* log);
  ~AdminHttpServer();
  AdminHttpServer(const AdminHttpServer&) = delete;
  AdminHttpServer& operator=(const AdminHttpServer&) = delete;

  // Binds and starts serving on its own threads; false with *error (a bad certificate,
  // a busy port).
  bool Start(std::string* error);
  // Ends the event streams and every connection. Idempotent.
  void Stop();
  uint16_t port() const { return port_.load(); }
  bool running() const { return running_.load(); }
  bool tls() const { return !settings_.tlsCert.empty(); }

 private:
  enum class Caller { kNone, kToken, kSession };
  void Routes();
  Caller Authenticate(const std::string& authorization, const std::string& cookie);
  bool CheckToken(const std::string& given) const;
  std::string NewSession();

  const AdminHttpSettings settings_;
  AdminApi* const api_;
  ConsoleApi* const consoleApi_;
  ChangeNotifier* const notifier_;
  Console* const log_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listenEnded_{false};  // the library's accept loop returned

  std::mutex mu_;
  std::map<std::string, int64_t> sessions_;  // GUARDED_BY(mu_): session id -> expiry (ms)
};

}  // namespace refserver
