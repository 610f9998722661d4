/*
 * Serves the admin port. Start builds a plain or TLS server, registers one handler for all paths
 * and runs the accept loop on its own thread; Stop wakes the waiting event streams and joins that
 * thread. The handler works in a fixed order: page files, login, caller check, logout, refusal of
 * unknown callers, origin check for cookie callers, event stream, JSON APIs. Steps ahead of the
 * refusal answer without credentials, so a route that needs them belongs after it. Requests run in
 * parallel on pool threads and share the session map under mu_.
 */
#include "tools/refserver/admin_http.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tools/refserver/admin_json.h"
#include "tools/refserver/admin_token.h"
#include "tools/refserver/agent_registry.h"
#include "tools/refserver/httplib_bridge.h"

namespace refserver {
namespace {

// Admin requests carry whole policy documents.
constexpr size_t kMaxAdminBodyBytes = 64u << 20;
// Event streams and waiting admin requests each hold a thread.
constexpr size_t kAdminThreads = 48;
// An event stream with no change for 15 seconds sends a comment line, so an idle connection stays
// in use and a failed write shows that the client has gone.
constexpr int kEventKeepAliveMs = 15000;

// Inline script and style and other hosts are all blocked, so new page code has to come as a file
// from this server.
const char kSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Set by a handler, run by the logger once the answer is written (same thread).
thread_local std::function<void()> tAfterSend;

struct StaticFile {
  const char* name;
  const char* type;
};
// Requests are matched against these exact names and a request path is never joined to the
// directory, so "/../x" matches nothing here and goes on to the login checks.
const StaticFile kStaticFiles[] = {{"index.html", "text/html; charset=utf-8"},
                                   {"console.js", "text/javascript; charset=utf-8"},
                                   {"console.css", "text/css; charset=utf-8"}};

void Answer(httplib::Response& res, const HttpResponse& r) {
  ToLibraryResponse(r, &res);
  // The answer is not written yet at this point, so the callback is parked for the logger that
  // Start installs.
  if (r.afterSend) tAfterSend = r.afterSend;
}

void JsonError(httplib::Response& res, int status, const std::string& message) {
  Json::Value v;
  v["error"] = message;
  Answer(res, JsonResponse(v, status));
}

// Splits the header at ';' and drops leading spaces. For "a=1; b=2" and name "b", the first item
// "a=1" fails, i moves to 4, and " b=2" gives "2". Comparing the name together with '=' keeps
// "bc=2" from matching. No match and an empty value both return an empty string.
std::string CookieValue(const std::string& header, const std::string& name) {
  size_t i = 0;
  while (i < header.size()) {
    size_t end = header.find(';', i);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(i, end - i);
    size_t start = item.find_first_not_of(' ');
    if (start != std::string::npos) item = item.substr(start);
    if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
    i = end + 1;
  }
  return std::string();
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// The host part of an Origin header ("https://host:port" -> "host:port").
std::string OriginHost(const std::string& origin) {
  size_t scheme = origin.find("://");
  // An origin without "://", such as the "null" that browsers send for opaque origins, comes back
  // whole.
  return scheme == std::string::npos ? origin : origin.substr(scheme + 3);
}

}  // namespace

AdminHttpServer::AdminHttpServer(AdminHttpSettings settings, AdminApi* api, ConsoleApi* console,
                                 ChangeNotifier* notifier, Console* log)
    : settings_(std::move(settings)),
      api_(api),
      consoleApi_(console),
      notifier_(notifier),
      log_(log) {}

// The accept thread must be joined before the members go: destroying a joinable std::thread ends
// the process.
AdminHttpServer::~AdminHttpServer() { Stop(); }

bool AdminHttpServer::CheckToken(const std::string& given) const {
  const std::string& expected = settings_.token;
  // Sizes are compared first because CRYPTO_memcmp reads the same count from both sides. Its
  // running time does not depend on where the bytes differ, so timing does not show how much of a
  // guess was right.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string AdminHttpServer::NewSession() {
  std::string id;
  if (!RandomHex(32, &id)) return std::string();
  int64_t now = WallClockMs();
  std::lock_guard<std::mutex> lock(mu_);
  // Expired sessions leave the map only here, at the next login, or by logout. erase returns the
  // following iterator, so the loop must not advance again after it.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second < now ? sessions_.erase(it) : std::next(it);
  }
  // The expiry is fixed at login, 12 hours ahead; later requests do not extend it.
  sessions_[id] = now + kSessionLifetimeMs;
  return id;
}

AdminHttpServer::Caller AdminHttpServer::Authenticate(const std::string& authorization,
                                                      const std::string& cookie) {
  // A wrong bearer token is not final, since the cookie is still tried. When both are right the
  // token wins, and the caller then skips the origin check made for sessions.
  if (authorization.compare(0, 7, "Bearer ") == 0 && CheckToken(authorization.substr(7))) {
    return Caller::kToken;
  }
  std::string session = CookieValue(cookie, kSessionCookie);
  if (session.empty()) return Caller::kNone;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(session);
  // An expired entry can still be in the map, so finding it is not enough.
  if (it == sessions_.end() || it->second < WallClockMs()) return Caller::kNone;
  return Caller::kSession;
}

bool AdminHttpServer::Start(std::string* error) {
  if (tls()) {
    server_ =
        std::make_unique<httplib::SSLServer>(settings_.tlsCert.c_str(), settings_.tlsKey.c_str());
    if (!server_->is_valid()) {
      *error = "the TLS certificate " + settings_.tlsCert + " or key " + settings_.tlsKey +
               " cannot be used";
      return false;
    }
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // The library owns the pool and deletes it, hence the plain new.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kAdminThreads); };
  server_->set_payload_max_length(kMaxAdminBodyBytes);
  // These two timeouts, in seconds, limit how long a slow or idle client can hold one of the
  // pool's threads.
  server_->set_read_timeout(10, 0);
  server_->set_keep_alive_timeout(5);
  // Small answers go out at once instead of waiting for the peer's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_logger([](const httplib::Request&, const httplib::Response&) {
    if (tAfterSend) {
      // The slot is emptied before the call, so the next answer on this thread cannot run the same
      // callback again.
      std::function<void()> fn = std::move(tAfterSend);
      tAfterSend = nullptr;
      fn();
    }
  });
  Routes();
  int port = settings_.port;
  if (port == 0) {
    // Port 0 lets the system choose; port() later reports the number actually bound.
    port = server_->bind_to_any_port(settings_.address);
    if (port <= 0) {
      *error = "bind " + settings_.address + ": no free port";
      return false;
    }
  } else if (!server_->bind_to_port(settings_.address, port)) {
    *error = "bind " + settings_.address + ":" + std::to_string(port) + " failed";
    return false;
  }
  port_ = static_cast<uint16_t>(port);
  // The flags are set before the thread starts. Clearing listenEnded_ later could wipe out the
  // thread's own true and leave the wait below without an end.
  stopping_ = false;
  running_ = true;
  listenEnded_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listenEnded_ = true;
  });
  // The library's stop() does nothing before its accept loop runs, and the loop would then run
  // for ever: a Stop right after Start must find it running.
  while (!server_->is_running() && !listenEnded_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void AdminHttpServer::Stop() {
  // The exchange lets one caller through; further calls, or a Stop without a successful Start,
  // return at once.
  if (!running_.exchange(false)) return;
  // Set before the notify, so that a woken stream sees it. The join below waits for the pool's
  // workers, and a stream still asleep would delay it by up to 15 seconds.
  stopping_ = true;
  notifier_->Notify();  // event streams look at stopping_ now
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void AdminHttpServer::Routes() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // Set before any branch, so early returns and errors carry these headers too.
    res.set_header("Content-Security-Policy", kSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    const std::string peer = req.remote_addr + ":" + std::to_string(req.remote_port);

    // The page's own files need no login: they hold no data and no token.
    if (req.method == "GET") {
      std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
      for (const StaticFile& f : kStaticFiles) {
        if (name != f.name) continue;
        std::string body;
        // Directory and name are joined as they stand, so consoleDir must end with a separator.
        // The file is read anew for each request.
        if (!ReadSmallFile(settings_.consoleDir + f.name, &body)) {
          res.status = 404;
          res.set_content("the console's files are not installed\n", "text/plain");
          return;
        }
        res.set_content(body, f.type);
        return;
      }
    }
    if (req.path == "/login" && req.method == "POST") {
      // Only from a JSON body: a token in a query would end up in histories and logs.
      Json::Value root;
      std::string given;
      if (ParseJsonObject(req.body, &root) && root["token"].isString()) {
        given = root["token"].asString();
      }
      if (!CheckToken(given)) {
        log_->Line("[admin] " + peer + ": console login refused");
        JsonError(res, 401, "wrong token");
        return;
      }
      std::string session = NewSession();
      if (session.empty()) {
        JsonError(res, 500, "no random source for a session");
        return;
      }
      // Without Max-Age the browser drops the cookie when its own session ends; the server's
      // expiry applies regardless.
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + session +
                                       "; Path=/; HttpOnly; SameSite=Strict" +
                                       (tls() ? "; Secure" : ""));
      log_->Line("[admin] " + peer + ": console login");
      res.status = 204;
      return;
    }
    Caller caller =
        Authenticate(req.get_header_value("Authorization"), req.get_header_value("Cookie"));
    // Placed before the refusal so that a browser with an expired session can still clear its
    // cookie. Erasing an unknown id does nothing.
    if (req.path == "/logout" && req.method == "POST") {
      std::lock_guard<std::mutex> lock(mu_);
      sessions_.erase(CookieValue(req.get_header_value("Cookie"), kSessionCookie));
      res.set_header("Set-Cookie", std::string(kSessionCookie) +
                                       "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
      res.status = 204;
      return;
    }
    if (caller == Caller::kNone) {
      log_->Line("[admin] " + peer + ": " + req.method + " " + EscapeForLog(req.path, 256) +
                 " refused: missing or wrong token");
      JsonError(res, 401, "missing or wrong admin token");
      return;
    }
    if (caller == Caller::kSession && req.method != "GET") {
      // A page of another site cannot send JSON here without asking first, and a browser
      // names the page's origin: both must say it is this console.
      std::string origin = req.get_header_value("Origin");
      // This is a prefix test, so "application/json; charset=utf-8" passes. Without an Origin
      // header the content type alone decides.
      if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0 ||
          (!origin.empty() && OriginHost(origin) != req.get_header_value("Host"))) {
        log_->Line("[admin] " + peer + ": " + req.method + " " + EscapeForLog(req.path, 256) +
                   " refused: not a request of this console");
        JsonError(res, 403, "requests that change something must be JSON from this console");
        return;
      }
    }
    if (req.path == "/api/console/events" && req.method == "GET") {
      uint64_t seq = consoleApi_->LastReportSeq();
      std::string lastId = req.get_header_value("Last-Event-ID");
      // A reconnecting browser sends the id of the last event it received, and the stream resumes
      // from there. Text that is not a number gives 0.
      if (!lastId.empty()) seq = std::strtoull(lastId.c_str(), nullptr, 10);
      // The provider runs after this handler has returned, so its state lives on the heap. Reading
      // the version now means a change before the first wait is still noticed.
      auto version = std::make_shared<uint64_t>(notifier_->Version());
      auto cursor = std::make_shared<uint64_t>(seq);
      auto first = std::make_shared<bool>(true);
      res.set_header("X-Accel-Buffering", "no");
      res.set_chunked_content_provider(
          "text/event-stream", [this, version, cursor, first](size_t, httplib::DataSink& sink) {
            // The library calls this repeatedly until done() or a failed write. The first call
            // sends the 2-second reconnect delay at once; later calls wait first.
            if (stopping_) {
              sink.done();
              return true;
            }
            std::string out;
            if (*first) {
              out = "retry: 2000\n\n";
              *first = false;
            } else {
              uint64_t seen = *version;
              bool changed = notifier_->WaitFor(kEventKeepAliveMs, [&] {
                return stopping_.load() || notifier_->Version() != seen;
              });
              if (stopping_) {
                sink.done();
                return true;
              }
              *version = notifier_->Version();
              // The version was stored before the events are fetched, so a change arriving in
              // between causes another round instead of being missed.
              if (changed) {
                out = consoleApi_->EventsAfter(cursor.get());
                out += "event: change\ndata: {}\n\n";
              } else {
                out = ": keep-alive\n\n";
              }
            }
            return sink.write(out.data(), out.size());
          });
      return;
    }
    HttpRequest request = FromLibraryRequest(req);
    try {
      // Tested before the general "/api/" prefix, which would match too. Below, "/api/x" becomes
      // "/x": four characters go and the second slash stays.
      if (request.path.rfind("/api/console/", 0) == 0) {
        Answer(res, consoleApi_->Serve(request));
        return;
      }
      // The admin API answers at the root and under /api/.
      if (request.path.rfind("/api/", 0) == 0) request.path = request.path.substr(4);
      Answer(res, api_->Route(request));
    } catch (const AdminError& e) {
      // AdminError carries its own status; other standard exceptions become a 500 here.
      JsonError(res, e.status, Utf8(e.message));
    } catch (const std::exception& e) {
      JsonError(res, 500, std::string("internal error: ") + e.what());
    }
  };
  // Each method gets the same catch-all pattern, so path and method are sorted out in the handler.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
}

}  // namespace refserver
