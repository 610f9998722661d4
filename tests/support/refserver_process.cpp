/*
 * Runs the refserver program as a child process and drives it through its own command line. Start
 * makes a folder with keys, builds the arguments, spawns the server and waits for its "ready"
 * line, while a reader thread collects the output in output_ under mu_. The listening ports are
 * then parsed from that output, and Admin needs the admin port among them, so queries and commands
 * work only after a successful Start. The query methods fetch tab-separated rows through Rows and
 * turn them into structs; the commands post JSON through Admin, many of them by way of SendVia,
 * which can also wait for an agent's answer.
 */
#include "tests/support/refserver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/refserver/field_escape.h"

extern char** environ;

namespace testing_support {
namespace {

constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 5000;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Spawns argv with stdin from /dev/null and stdout/stderr to the given descriptors.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copies 1 and 2 open across exec, while the pipe descriptors themselves are
  // close-on-exec. The child therefore holds the write ends only as its stdout and stderr.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Splits before it unescapes, so a tab written as an escape inside a field does not divide it.
// Empty fields are kept, "a\t\tb" giving three, and an empty line gives one empty field, so the
// result has at least one element.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t at = line.find('\t', start);
    std::string field;
    // For the last field at is npos, and substr cuts the oversized length down to the end of the
    // line. A field that cannot be unescaped becomes empty instead of being dropped, which keeps
    // the later fields at their positions.
    if (!refserver::UnescapeField(line.substr(start, at - start), &field)) field.clear();
    fields.push_back(field);
    if (at == std::string::npos) return fields;
    start = at + 1;
  }
}

// Text that does not start with a number gives 0, so an empty field reads as 0.
uint64_t Num(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

std::string NamesJson(const std::vector<std::string>& names) {
  std::string out = "{\"servers\":[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + JsonQuote(names[i]);
  return out + "]}";
}

}  // namespace

std::string JsonQuote(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // in the comparison below.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Reads both pipes in turn as data arrives, because a child that fills one pipe while the caller
// waits on the other would block for good. Returns the exit status, or -1 when the program could
// not be started or did not exit by itself.
int RunAndCapture(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return -1;
  }
  pid_t pid = Spawn(argv, outPipe[1], errPipe[1]);
  // The parent's copies of the write ends must be closed, or the reads below would not see the end
  // of the output after the child has gone.
  close(outPipe[1]);
  close(errPipe[1]);
  out->clear();
  err->clear();
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  // Counts the pipes still open. When the spawn failed it starts at 0, and only the closing of the
  // descriptors remains to be done.
  int open = pid > 0 ? 2 : 0;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        // poll passes over negative descriptors, so a finished pipe no longer wakes the loop. The
        // descriptor itself is closed after the loop from outPipe or errPipe.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  if (pid <= 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

RefServerProcess::RefServerProcess(RefServerOptions options) : options_(std::move(options)) {
  program_ = options_.program.empty() ? std::string(CORVANE_STAGED_BIN_DIR) + "refserver"
                                      : options_.program;
}

RefServerProcess::~RefServerProcess() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Brings the server back on the ports it had, so that clients holding the old addresses can reach
// it again. Stop leaves ports_ as it was, and the ports must be copied into the options before
// Start clears the map. The folder and its keys are kept too.
bool RefServerProcess::Restart(std::string* error) {
  Stop();
  options_.authPort = Port("auth");
  options_.cmdPort = Port("cmd");
  options_.reportPort = Port("report");
  options_.metaPort = Port("meta");
  options_.adminPort = Port("admin");
  options_.policyPort = Port("policy");
  options_.uploadPort = Port("upload");
  options_.updatePort = Port("update");
  return Start(error);
}

bool RefServerProcess::Start(std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  if (running()) {
    why = "running already";
    return false;
  }
  // Done on the first start only: later starts reuse the folder, so the server keeps its tenant
  // key and admin token and userKeyPem() goes on returning the same key.
  if (dir_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "refserver-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      why = "mkdtemp failed";
      return false;
    }
    // The trailing slash matters, since file paths are built by appending a name to dir_.
    dir_ = tmpl + "/";
    tenantKeyPath_ = dir_ + "tenant.pem";
    userKeyPath_ = dir_ + "user.key";
    tokenFile_ = dir_ + "admin.token";
    std::string out, err;
    if (RunAndCapture({program_, "genkey", dir_}, &out, &err) != 0) {
      why = "refserver genkey failed: " + err;
      return false;
    }
  }
  std::vector<std::string> argv = {program_,   "serve",         "--key",        tenantKeyPath_,
                                   "--userid", options_.userId, "--token-file", tokenFile_};
  const std::pair<const char*, uint16_t> ports[] = {{"--auth-port", options_.authPort},
                                                    {"--cmd-port", options_.cmdPort},
                                                    {"--report-port", options_.reportPort},
                                                    {"--meta-port", options_.metaPort},
                                                    {"--admin-port", options_.adminPort}};
  for (const auto& [flag, port] : ports) {
    argv.push_back(flag);
    argv.push_back(std::to_string(port));
  }
  // Each metadata name becomes a flag of its own, "--" in front of the name, followed by its
  // value.
  for (const auto& [name, value] : options_.metadata) {
    argv.push_back("--" + name);
    argv.push_back(value);
  }
  if (options_.adoptUnknown) argv.push_back("--adopt-unknown");
  const std::pair<const char*, uint16_t> morePorts[] = {{"--policy-port", options_.policyPort},
                                                        {"--upload-port", options_.uploadPort},
                                                        {"--update-port", options_.updatePort}};
  for (const auto& [flag, port] : morePorts) {
    argv.push_back(flag);
    argv.push_back(std::to_string(port));
  }
  if (options_.redisPort != 0) {
    argv.push_back("--redis-port");
    argv.push_back(std::to_string(options_.redisPort));
  }
  if (!options_.redisPassword.empty()) {
    // The server gets the path of a file instead of the password, which would otherwise show in
    // the process's argument list. With stateInRedis the same file serves both flags.
    std::string passwordFile = dir_ + "redis.password";
    std::ofstream f(passwordFile, std::ios::binary | std::ios::trunc);
    f << options_.redisPassword << "\n";
    f.close();
    ::chmod(passwordFile.c_str(), 0600);
    argv.push_back("--redis-password-file");
    argv.push_back(passwordFile);
    if (options_.stateInRedis) {
      argv.push_back("--state-redis-password-file");
      argv.push_back(passwordFile);
    }
  }
  if (options_.stateInRedis && options_.redisPort != 0) {
    argv.push_back("--state-redis");
    argv.push_back("127.0.0.1:" + std::to_string(options_.redisPort));
  }
  if (!options_.policyUri.empty()) {
    argv.push_back("--policy-uri");
    argv.push_back(options_.policyUri);
  }
  if (!options_.updateDir.empty()) {
    argv.push_back("--update-dir");
    argv.push_back(options_.updateDir);
  }
  // Added last, after all the arguments built from the other options.
  argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    why = "pipe failed";
    return false;
  }
  {
    // Reset before the reader thread exists: an old "ready" line or a set outputEnded_ from an
    // earlier run would end the wait below at once.
    std::lock_guard<std::mutex> lock(mu_);
    output_.clear();
    outputEnded_ = false;
  }
  // stdout and stderr share one pipe, so output_ holds both in the order they were written.
  pid_ = Spawn(argv, pipeFds[1], pipeFds[1]);
  close(pipeFds[1]);
  if (pid_ <= 0) {
    close(pipeFds[0]);
    pid_ = -1;
    why = "cannot start " + program_;
    return false;
  }
  // The thread takes over the read end and closes it, so Start must not touch that descriptor from
  // here on.
  reader_ = std::thread([this, fd = pipeFds[0]] { ReadOutput(fd); });

  bool ready = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Wakes for the "ready" line or for the end of the output, so a server that dies early does
    // not cost the whole timeout. The check after the wait makes a start fail when the output has
    // ended, even if "ready" was printed.
    ready = cv_.wait_for(lock, std::chrono::milliseconds(kStartTimeoutMs), [&] {
      return outputEnded_ || output_.find("\nready\n") != std::string::npos;
    }) && !outputEnded_;
  }
  if (!ready) {
    // Output() takes mu_ itself, which is why the lock's block is closed before this point.
    why = "refserver did not become ready; output:\n" + Output();
    Stop();
    return false;
  }
  ports_.clear();
  std::istringstream lines(Output());
  std::string line;
  while (std::getline(lines, line)) {
    char name[32] = {};
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "listening %31s 127.0.0.1:%u", name, &port) == 2) {
      ports_[name] = static_cast<uint16_t>(port);
    }
  }
  return true;
}

// Runs on reader_ for as long as the server writes. It goes on after "ready" because a full pipe
// would block the server at its next line.
void RefServerProcess::ReadOutput(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    if (output_.empty()) output_ = "\n";  // so that every line, the first too, follows a '\n'
    output_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  // Set once no more text can come, and announced so that a waiting Start gives up instead of
  // sitting out its timeout.
  outputEnded_ = true;
  cv_.notify_all();
}

// Asks with SIGTERM, looks every 10 ms, and kills the process when it has not ended after 5 s. The
// reader is joined last, because it returns only at the end of the pipe, which the server holds
// open while it lives. With nothing running it does nothing.
void RefServerProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
    int status = 0;
    // waitpid gives 0 while the child runs; both its pid and an error end the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10000);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

// Gives 0 for a name the server did not report, which Restart then passes on as that listener's
// port option.
uint16_t RefServerProcess::Port(const std::string& name) const {
  auto it = ports_.find(name);
  return it == ports_.end() ? 0 : it->second;
}

std::string RefServerProcess::userKeyPem() const { return Slurp(userKeyPath_); }

std::string RefServerProcess::Output() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Drops the '\n' that ReadOutput puts in front of the first line.
  return output_.empty() ? std::string() : output_.substr(1);
}

// Searches everything printed since the last Start, so text that is already there returns true at
// once. A pattern that begins with '\n' matches only at the start of a line, the first line
// included.
bool RefServerProcess::WaitForOutput(const std::string& text, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return output_.find(text) != std::string::npos; });
}

// Runs the program's admin subcommand once per call and takes its stdout as the reply. The port
// comes from the running server's output, so Start must have succeeded before.
RefServerProcess::AdminResult RefServerProcess::Admin(const std::string& method,
                                                      const std::string& path,
                                                      const std::string& json) const {
  AdminResult result;
  std::vector<std::string> argv = {
      program_, "admin", "--token-file", tokenFile_, std::to_string(adminPort()), method, path};
  std::string bodyFile;
  if (json.size() > 65536) {
    // Longer than one program argument may be: through a file.
    static std::atomic<unsigned> counter{0};
    // The counter is shared by all instances and is atomic, so calls made at the same time do not
    // write to the same file.
    bodyFile = dir_ + "admin-body" + std::to_string(counter++) + ".json";
    std::ofstream f(bodyFile, std::ios::binary | std::ios::trunc);
    f << json;
    f.close();
    argv.push_back("@" + bodyFile);
  } else if (!json.empty()) {
    argv.push_back(json);
  }
  std::string err;
  result.exitCode = RunAndCapture(argv, &result.body, &err);
  if (!bodyFile.empty()) std::remove(bodyFile.c_str());
  // When a failed call printed nothing on stdout, its stderr becomes the body, so callers can hand
  // body on as the error text.
  if (!result.ok() && result.body.empty()) result.body = err;
  return result;
}

// Asks for the tab-separated form of path and splits it into fields. "/reports?since=0" gets
// "&format=tsv", a path without a query gets "?format=tsv". rows is emptied even when the call
// fails, so callers that ignore the result see an empty list.
bool RefServerProcess::Rows(const std::string& path,
                            std::vector<std::vector<std::string>>* rows) const {
  AdminResult r =
      Admin("GET", path + (path.find('?') == std::string::npos ? "?" : "&") + "format=tsv");
  rows->clear();
  if (!r.ok()) return false;
  std::istringstream lines(r.body);
  std::string line;
  while (std::getline(lines, line)) rows->push_back(SplitTabs(line));
  return true;
}

// query is the part after the '?', without it. A failed call looks the same as no agents: an empty
// list.
std::vector<RefServerAgent> RefServerProcess::Agents(const std::string& query) const {
  std::vector<std::vector<std::string>> rows;
  std::vector<RefServerAgent> out;
  Rows("/agents" + (query.empty() ? "" : "?" + query), &rows);
  for (const auto& f : rows) {
    // Rows with too few fields are skipped, which keeps the indexes below within range; the other
    // row readers do the same with their own counts.
    if (f.size() < 11) continue;
    RefServerAgent a;
    a.agentId = f[0];
    a.userId = Num(f[1]);
    a.variant = f[2].empty() ? '?' : f[2][0];
    a.computerName = f[3];
    a.addresses = f[4];
    a.tenantId = f[5];
    a.instanceId = f[6];
    a.startTime = Num(f[7]);
    a.auths = static_cast<uint32_t>(Num(f[8]));
    a.cmdConnected = f[9] == "1";
    a.reportConnections = static_cast<uint32_t>(Num(f[10]));
    out.push_back(a);
  }
  return out;
}

namespace {

// Repeats the query until a row matches or the time is over. A timeoutMs of 70000 with no match
// gives waits of 30000, 30000 and about 10000 ms and then a last look with wait_ms=0; a timeoutMs
// of 0 gives that single look. When several agents match, the first row is returned.
bool WaitForAgent(const RefServerProcess& server, const std::string& filter,
                  const std::string& agentId, int timeoutMs, RefServerAgent* out) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    // Long-poll in slices the admin API accepts.
    int waitMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 30000)));
    std::string query = filter + "&wait_ms=" + std::to_string(waitMs);
    if (!agentId.empty()) query += "&agentid=" + agentId;
    std::vector<RefServerAgent> agents = server.Agents(query);
    if (!agents.empty()) {
      if (out != nullptr) *out = agents.front();
      return true;
    }
    if (left <= 0) return false;
  }
}

}  // namespace

bool RefServerProcess::WaitForCmdConnected(const std::string& agentId, int timeoutMs,
                                           RefServerAgent* out) const {
  return WaitForAgent(*this, "cmd_connected=1", agentId, timeoutMs, out);
}

bool RefServerProcess::WaitForReportConnected(const std::string& agentId, int timeoutMs,
                                              RefServerAgent* out) const {
  return WaitForAgent(*this, "report_connected=1", agentId, timeoutMs, out);
}

std::vector<RefServerReport> RefServerProcess::Reports(uint64_t since, uint32_t type,
                                                       int waitMs) const {
  std::vector<std::vector<std::string>> rows;
  std::vector<RefServerReport> out;
  Rows("/reports?since=" + std::to_string(since) + "&type=" + std::to_string(type) +
           "&wait_ms=" + std::to_string(waitMs),
       &rows);
  for (const auto& f : rows) {
    if (f.size() < 5) continue;
    RefServerReport r;
    r.seq = Num(f[0]);
    r.agentId = f[1];
    r.type = static_cast<uint32_t>(Num(f[2]));
    r.timeMs = static_cast<int64_t>(Num(f[3]));
    r.body = f[4];
    out.push_back(r);
  }
  return out;
}

// since stays the same in every round, so a matching report that has already arrived returns at
// once. To wait for a new one, pass a since that leaves out those seen before.
bool RefServerProcess::WaitForReport(uint32_t type, uint64_t since, int timeoutMs,
                                     RefServerReport* out) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    // Clamped at 0, because the time left turns negative after the deadline and the last round
    // must only look, not wait.
    int waitMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 30000)));
    std::vector<RefServerReport> found = Reports(since, type, waitMs);
    if (!found.empty()) {
      if (out != nullptr) *out = found.front();
      return true;
    }
    if (left <= 0) return false;
  }
}

namespace {

// Shared by Answers and SendVia, so that both read the same six columns.
std::vector<RefServerAnswer> AnswerRows(const std::vector<std::vector<std::string>>& rows) {
  std::vector<RefServerAnswer> out;
  for (const auto& f : rows) {
    if (f.size() < 6) continue;
    RefServerAnswer a;
    a.seq = Num(f[0]);
    a.command = Num(f[1]);
    a.agentId = f[2];
    a.msgId = static_cast<uint32_t>(Num(f[3]));
    a.timeMs = static_cast<int64_t>(Num(f[4]));
    a.body = f[5];
    out.push_back(a);
  }
  return out;
}

}  // namespace

std::vector<RefServerAnswer> RefServerProcess::Answers(uint64_t since, int waitMs) const {
  std::vector<std::vector<std::string>> rows;
  Rows("/answers?since=" + std::to_string(since) + "&wait_ms=" + std::to_string(waitMs), &rows);
  return AnswerRows(rows);
}

std::vector<RefServerAuth> RefServerProcess::AuthLog(uint64_t since, int waitMs) const {
  std::vector<std::vector<std::string>> rows;
  std::vector<RefServerAuth> out;
  Rows("/auth/log?since=" + std::to_string(since) + "&wait_ms=" + std::to_string(waitMs), &rows);
  for (const auto& f : rows) {
    if (f.size() < 8) continue;
    RefServerAuth a;
    a.seq = Num(f[0]);
    // An empty variant field becomes '?', since there is no first character to take.
    a.variant = f[1].empty() ? '?' : f[1][0];
    a.userId = Num(f[2]);
    a.agentIdAsked = f[3];
    a.agentIdGiven = f[4];
    a.outcome = f[5];
    a.detail = f[6];
    a.peer = f[7];
    out.push_back(a);
  }
  return out;
}

// Builds the body by hand: msgId 7 and body "x" give {"msgid":7,"body":"x"}. An empty agentId
// leaves the member out instead of sending an empty string.
bool RefServerProcess::SendCommand(const std::string& agentId, uint32_t msgId,
                                   const std::string& body, int waitMs, RefServerAnswer* answer,
                                   std::string* error, uint64_t* commandSeq) const {
  std::string json = "{\"msgid\":" + std::to_string(msgId) + ",\"body\":" + JsonQuote(body);
  if (!agentId.empty()) json += ",\"agentid\":" + JsonQuote(agentId);
  json += "}";
  return SendVia("/command", json, waitMs, answer, error, commandSeq);
}

// Posts a command and, when waitMs is positive and answer is given, polls for its answer. True
// means that the server accepted the command, not that an agent answered: after a timeout the
// result is still true and *answer holds its default values.
bool RefServerProcess::SendVia(const std::string& path, const std::string& json, int waitMs,
                               RefServerAnswer* answer, std::string* error,
                               uint64_t* commandSeq) const {
  AdminResult sent = Admin("POST", path + "?format=tsv", json);
  if (!sent.ok()) {
    if (error != nullptr) *error = sent.body;
    return false;
  }
  // The first field of the reply's first line is the command's number. SplitTabs returns at least
  // one field, so fields[0] exists even for an empty reply, which then reads as command 0.
  std::vector<std::string> fields = SplitTabs(sent.body.substr(0, sent.body.find('\n')));
  uint64_t command = Num(fields[0]);
  if (commandSeq != nullptr) *commandSeq = command;
  // Cleared before the wait, so an answer left from an earlier call cannot be taken for this
  // one's.
  if (answer != nullptr) *answer = RefServerAnswer();
  if (waitMs <= 0 || answer == nullptr) return true;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    int slice = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 30000)));
    std::vector<std::vector<std::string>> rows;
    // Asks by command number, so answers to other commands do not end the wait. Only the first
    // answer found is returned.
    Rows("/answers?command=" + std::to_string(command) + "&wait_ms=" + std::to_string(slice),
         &rows);
    std::vector<RefServerAnswer> found = AnswerRows(rows);
    if (!found.empty()) {
      *answer = found.front();
      return true;
    }
    if (left <= 0) return true;
  }
}

namespace {

// Begins with a comma because it is appended after another member; an empty agentId adds nothing.
std::string AgentMember(const std::string& agentId) {
  return agentId.empty() ? std::string() : ",\"agentid\":" + JsonQuote(agentId);
}

// Reads the first line of body. Five fields are required; the sixth, a command number, may be
// absent and then counts as 0. out is written only when the row is long enough.
bool PolicyRow(const std::string& body, RefServerPolicy* out) {
  std::vector<std::string> f = SplitTabs(body.substr(0, body.find('\n')));
  if (f.size() < 5) return false;
  out->id = f[0];
  out->key = f[1];
  out->md5 = f[2];
  out->sealedMd5 = f[3];
  out->inRedis = f[4] == "1";
  out->command = f.size() > 5 ? Num(f[5]) : 0;
  return true;
}

}  // namespace

bool RefServerProcess::StorePolicy(const std::string& id, const std::string& xml,
                                   RefServerPolicy* out, const std::string& key,
                                   std::string* error) const {
  std::string json = "{\"id\":" + JsonQuote(id) + ",\"xml\":" + JsonQuote(xml);
  if (!key.empty()) json += ",\"key\":" + JsonQuote(key);
  AdminResult r = Admin("POST", "/policy?format=tsv", json + "}");
  RefServerPolicy policy;
  // An accepted request whose reply has no readable row also fails, and *error then holds that
  // reply.
  if (!r.ok() || !PolicyRow(r.body, &policy)) {
    if (error != nullptr) *error = r.body;
    return false;
  }
  if (out != nullptr) *out = policy;
  return true;
}

bool RefServerProcess::SendSyncPolicy(const std::string& agentId, const std::string& policyId,
                                      int waitMs, RefServerAnswer* answer,
                                      std::string* error) const {
  return SendVia("/command/syncpolicy",
                 "{\"id\":" + JsonQuote(policyId) + AgentMember(agentId) + "}", waitMs, answer,
                 error, nullptr);
}

bool RefServerProcess::SendUploadLog(const std::string& agentId, const std::string& action,
                                     int waitMs, RefServerAnswer* answer,
                                     std::string* error) const {
  return SendVia("/command/uploadlog",
                 "{\"action\":" + JsonQuote(action) + AgentMember(agentId) + "}", waitMs, answer,
                 error, nullptr);
}

bool RefServerProcess::SendUpgrade(const std::string& agentId, int waitMs, RefServerAnswer* answer,
                                   std::string* error) const {
  // The agent is the only member here, so its leading comma is cut off: ",\"agentid\":\"a1\""
  // gives {"agentid":"a1"}. With an empty agentId there is nothing to cut and the body is {}.
  return SendVia("/command/upgrade",
                 "{" + AgentMember(agentId).substr(agentId.empty() ? 0 : 1) + "}", waitMs, answer,
                 error, nullptr);
}

bool RefServerProcess::SendSyncFeatures(const std::string& agentId, const std::string& features,
                                        int waitMs, RefServerAnswer* answer,
                                        std::string* error) const {
  return SendVia("/command/syncfeatures",
                 "{\"features\":" + JsonQuote(features) + AgentMember(agentId) + "}", waitMs,
                 answer, error, nullptr);
}

bool RefServerProcess::SendWardenFwRule(const std::string& agentId, const std::string& ip,
                                        int duration, int waitMs, RefServerAnswer* answer,
                                        std::string* error) const {
  return SendVia("/command/warden-fw-rule",
                 "{\"ip\":" + JsonQuote(ip) + ",\"duration\":" + std::to_string(duration) +
                     AgentMember(agentId) + "}",
                 waitMs, answer, error, nullptr);
}

// Stores the policy with "send" set to false and then has the agent fetch it through
// SendSyncPolicy, which is where the wait for the answer takes place. settingsJson goes in
// unquoted, so it must be a complete JSON value.
bool RefServerProcess::PushWardenPolicy(const std::string& agentId, const std::string& policyId,
                                        const std::string& settingsJson, int waitMs,
                                        RefServerAnswer* answer, RefServerPolicy* policy,
                                        std::string* error) const {
  AdminResult r = Admin(
      "POST", "/warden/policy?format=tsv",
      "{\"id\":" + JsonQuote(policyId) + ",\"settings\":" + settingsJson + ",\"send\":false}");
  RefServerPolicy stored;
  if (!r.ok() || !PolicyRow(r.body, &stored)) {
    if (error != nullptr) *error = r.body;
    return false;
  }
  // When this step fails the policy is already stored, but *policy stays unwritten.
  if (!SendSyncPolicy(agentId, policyId, waitMs, answer, error)) return false;
  if (policy != nullptr) *policy = stored;
  return true;
}

std::vector<RefServerWardenReport> RefServerProcess::WardenReports(uint64_t since, uint32_t type,
                                                                   int waitMs) const {
  std::vector<std::vector<std::string>> rows;
  std::vector<RefServerWardenReport> out;
  Rows("/warden/reports?since=" + std::to_string(since) + "&type=" + std::to_string(type) +
           "&wait_ms=" + std::to_string(waitMs),
       &rows);
  for (const auto& f : rows) {
    if (f.size() < 14) continue;
    RefServerWardenReport r;
    r.seq = Num(f[0]);
    r.agentId = f[1];
    r.type = static_cast<uint32_t>(Num(f[2]));
    r.event = f[3];
    r.ip = f[4];
    r.time = Num(f[5]);
    r.periodMinutes = Num(f[6]);
    r.repeat = Num(f[7]);
    r.count = Num(f[8]);
    r.workstation = f[9];
    r.user = f[10];
    r.domain = f[11];
    std::istringstream list(f[12]);
    std::string address;
    while (std::getline(list, address, ',')) r.addresses.push_back(address);
    r.undecodedBody = f[13];
    out.push_back(r);
  }
  return out;
}

std::vector<RefServerUpload> RefServerProcess::Uploads(uint64_t since, int waitMs) const {
  std::vector<std::vector<std::string>> rows;
  std::vector<RefServerUpload> out;
  Rows("/uploads?since=" + std::to_string(since) + "&wait_ms=" + std::to_string(waitMs), &rows);
  for (const auto& f : rows) {
    if (f.size() < 8) continue;
    RefServerUpload u;
    u.seq = Num(f[0]);
    u.path = f[1];
    u.action = f[2];
    u.actionField = f[3];
    u.fileField = f[4];
    u.fileName = f[5];
    u.bytes = Num(f[6]);
    u.md5 = f[7];
    out.push_back(u);
  }
  return out;
}

// Fetches the content as it is, without the tab-separated form, since unescaping and splitting
// would change the bytes. *bytes is left alone on failure.
bool RefServerProcess::UploadFile(uint64_t seq, const std::string& field,
                                  std::string* bytes) const {
  AdminResult r = Admin("GET", "/uploads/file?seq=" + std::to_string(seq) + "&name=" + field);
  if (!r.ok()) return false;
  *bytes = r.body;
  return true;
}

std::vector<RefServerFetch> RefServerProcess::UpdateFetches(uint64_t since, int waitMs) const {
  std::vector<std::vector<std::string>> rows;
  std::vector<RefServerFetch> out;
  Rows("/update/fetches?since=" + std::to_string(since) + "&wait_ms=" + std::to_string(waitMs),
       &rows);
  for (const auto& f : rows) {
    if (f.size() < 4) continue;
    RefServerFetch r;
    r.seq = Num(f[0]);
    r.path = f[1];
    r.status = static_cast<int>(Num(f[2]));
    r.bytes = Num(f[3]);
    out.push_back(r);
  }
  return out;
}

// Arms a reply mode in the running server and sends count along with it. True says only that the
// admin call succeeded; ResetAuthReply asks for the normal mode again.
bool RefServerProcess::SetNextAuthReplyFiveField(const std::string& cmdHost,
                                                 const std::string& reportHost,
                                                 uint32_t count) const {
  return Admin("POST", "/auth/next-reply",
               "{\"mode\":\"five-field\",\"cmdhost\":" + JsonQuote(cmdHost) + ",\"reporthost\":" +
                   JsonQuote(reportHost) + ",\"count\":" + std::to_string(count) + "}")
      .ok();
}

bool RefServerProcess::SetNextAuthReplyInvalidId(uint32_t count) const {
  return Admin("POST", "/auth/next-reply",
               "{\"mode\":\"invalid-id\",\"count\":" + std::to_string(count) + "}")
      .ok();
}

bool RefServerProcess::SetNextAuthReplyCustom(const std::string& text, uint32_t count) const {
  return Admin("POST", "/auth/next-reply",
               "{\"mode\":\"custom\",\"text\":" + JsonQuote(text) +
                   ",\"count\":" + std::to_string(count) + "}")
      .ok();
}

bool RefServerProcess::ResetAuthReply() const {
  return Admin("POST", "/auth/next-reply", "{\"mode\":\"normal\"}").ok();
}

bool RefServerProcess::SetMetadata(const std::string& name, const std::string& value) const {
  return Admin("POST", "/metadata", "{" + JsonQuote(name) + ":" + JsonQuote(value) + "}").ok();
}

// Sends null where SetMetadata sends a string, so removing a name is a different request from
// giving it an empty value.
bool RefServerProcess::UnsetMetadata(const std::string& name) const {
  return Admin("POST", "/metadata", "{" + JsonQuote(name) + ":null}").ok();
}

// Stops the named listeners through the admin API while the process keeps running, so pid_ and
// ports_ do not change. StartListeners sends the same kind of list to bring them back.
bool RefServerProcess::StopListeners(const std::vector<std::string>& names) const {
  return Admin("POST", "/servers/stop", NamesJson(names)).ok();
}

bool RefServerProcess::StartListeners(const std::vector<std::string>& names) const {
  return Admin("POST", "/servers/start", NamesJson(names)).ok();
}

// Seals plain with the tenant key by running the program on two temporary files. It needs the
// folder and key from an earlier Start but not a running server. *sealed is written only on
// success, and both files are removed either way.
bool RefServerProcess::Seal(const std::string& plain, std::string* sealed) const {
  static std::atomic<unsigned> counter{0};
  std::string stem = dir_ + "seal" + std::to_string(counter++);
  std::string in = stem + ".in";
  std::string outPath = stem + ".out";
  {
    // The inner block ends the stream's life, which flushes and closes the file before the program
    // reads it.
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f << plain;
  }
  std::string out, err;
  bool ok = RunAndCapture({program_, "seal", tenantKeyPath_, in, outPath}, &out, &err) == 0;
  if (ok) *sealed = Slurp(outPath);
  std::remove(in.c_str());
  std::remove(outPath.c_str());
  return ok;
}

}  // namespace testing_support
