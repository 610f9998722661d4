/*
 * Runs a private redis-server as a child process and talks to it over loopback TCP with a minimal
 * RESP client. Start makes a fresh folder, spawns the server on a port that was just free and
 * sends PING through Command until it answers, trying another port when the server exits or stays
 * silent. Each Command opens its own connection, authenticates if there is a password, exchanges
 * one request for one reply and closes, so the only state calls share is the port and the password
 * that Start set. Failures come back as empty strings, false or -1, not as exceptions from the
 * socket code.
 */
#include "tests/support/redis_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

// A connected socket to 127.0.0.1:port with 5 s send and receive limits, or -1.
int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
// connection closed by the peer into an error return instead of a SIGPIPE that would end the test
// program.
bool SendAllBytes(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Length of the first complete RESP reply in buf, or 0 when more bytes are needed. Knows the
// reply kinds the fixture meets: simple strings, errors, integers and bulk strings.
size_t CompleteReply(const std::string& buf) {
  size_t eol = buf.find("\r\n");
  if (eol == std::string::npos) return 0;
  // All kinds but bulk strings end with their first line: "+PONG\r\n" has its line end at 5 and is
  // 7 bytes long.
  if (buf[0] != '$') return eol + 2;
  // "$5\r\nhello\r\n" has its line end at 2, so the total is 2 + 2 + 5 + 2 = 11. The null reply
  // "$-1\r\n" has no body and ends with its line.
  long len = std::strtol(buf.c_str() + 1, nullptr, 10);
  if (len < 0) return eol + 2;
  size_t total = eol + 2 + static_cast<size_t>(len) + 2;
  return buf.size() >= total ? total : 0;
}

// Sends one request and reads one reply; empty on failure.
std::string Exchange(int fd, const std::string& request) {
  if (!SendAllBytes(fd, request)) return {};
  std::string reply;
  char chunk[65536];
  // A reply may arrive in pieces, so the length is worked out again after each recv. A closed
  // connection or the 5 s receive limit gives an empty result, even when part of the reply is
  // there.
  for (;;) {
    size_t n = CompleteReply(reply);
    if (n > 0) return reply.substr(0, n);
    ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) return {};
    reply.append(chunk, static_cast<size_t>(got));
  }
}

// Each argument carries its length in bytes, so values may hold NULs or line ends. {"GET", "k"}
// becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
std::string RespArray(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// argv must not be empty. The pointers handed over refer to argv's own strings and the list ends
// with a null pointer, as exec requires.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   outPath.empty() ? "/dev/null" : outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

int RunProgram(const std::vector<std::string>& argv, const std::string& outPath) {
  pid_t pid = Spawn(argv, outPath);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program ended by a signal has no exit status and gives -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RedisServer::~RedisServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool RedisServer::Start(const std::string& password) {
  Stop();
  // Stored before the server is spawned, because the PING below goes through Command, which
  // authenticates with it.
  password_ = password;
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-redis-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  // A port picked free may be taken again before the server binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    std::vector<std::string> argv = {
        "redis-server", "--port",    std::to_string(port_), "--bind",      "127.0.0.1",
        "--save",       "",          "--appendonly",        "no",          "--dir",
        dir_,           "--logfile", dir_ + "/redis.log",   "--daemonize", "no"};
    if (!password.empty()) {
      argv.push_back("--requirepass");
      argv.push_back(password);
    }
    pid_ = Spawn(argv, "");
    if (pid_ < 0) {
      error_ = "redis-server could not be started";
      return false;
    }
    // Readiness wait: poll PING until the server answers or exits (at most 10 s).
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      // The server has exited, for instance because its port was taken. waitpid has reaped it, so
      // pid_ is cleared to keep Stop from signalling a number the system may give to another
      // process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (Command({"PING"}) == "+PONG\r\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
  }
  error_ = "redis-server did not answer on 127.0.0.1";
  return false;
}

// Waits without a time limit for the server to end. The folder stays, with its log, until the next
// Start or the destructor.
void RedisServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::string RedisServer::Command(const std::vector<std::string>& args) const {
  int fd = ConnectLoopback(port_);
  if (fd < 0) return {};
  std::string reply;
  // A refused password ends the call here with an empty result, so the command itself is not sent.
  if (!password_.empty() && Exchange(fd, RespArray({"AUTH", password_})) != "+OK\r\n") {
    ::close(fd);
    return {};
  }
  reply = Exchange(fd, RespArray(args));
  ::close(fd);
  return reply;
}

bool RedisServer::Set(const std::string& key, const std::string& value) const {
  return Command({"SET", key, value}) == "+OK\r\n";
}

}  // namespace testing_support
