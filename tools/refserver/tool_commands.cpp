/*
 * Implements the modes of the command line tool; RunRefServer picks one by the first argument and
 * passes on the rest. The serve mode builds a configuration, runs the server until a stop signal
 * and publishes a fresh admin token in a file. The admin mode reads such a file to send one
 * request, while genkey and seal create and use the tenant key without a server. The modes return
 * 0 on success and 1 on failure, and admin returns 2 when the server answered with a status
 * outside 200 to 299.
 */
#include "tools/refserver/tool_commands.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string_view>

#include "base/include/platform/codec.h"
#include "base/include/platform/file_io.h"
#include "tools/refserver/admin_token.h"
#include "tools/refserver/base64.h"
#include "tools/refserver/http_client.h"
#include "tools/refserver/ref_server.h"
#include "tools/refserver/rsa_envelope.h"
#include "tools/refserver/rsa_key.h"
#include "tools/refserver/serve_options.h"

namespace refserver {
namespace {

constexpr size_t kMaxKeyFileBytes = 65536;
// This is 64 MiB; it also limits an admin request body read from a file.
constexpr size_t kMaxSealInputBytes = 64u << 20;
// An admin request may wait up to kMaxAdminWaitMs; give the answer some room beyond it.
constexpr int kAdminClientTimeoutMs = kMaxAdminWaitMs + 15000;

// Returns the exit code, so a caller can report and leave in one statement.
int Fail(const std::string& message) {
  std::cerr << "refserver: " << message << "\n";
  return 1;
}

bool ReadFile(const std::string& path, size_t maxBytes, std::string* out) {
  return platform::ReadWholeFile(platform::Utf8ToWide(path), out, maxBytes);
}

bool WriteFile(const std::string& path, std::string_view bytes, int mode) {
  return platform::WriteFileAtomically(platform::Utf8ToWide(path), bytes, mode);
}

bool LoadTenantKey(const std::string& path, PKey* key, std::string* error) {
  std::string pem;
  if (!ReadFile(path, kMaxKeyFileBytes, &pem)) {
    *error = "cannot read the key file " + path;
    return false;
  }
  // The path is put in front of the loader's own message, so the user sees which file was refused.
  if (!LoadPrivateKeyPem(pem, key, error)) {
    *error = path + ": " + *error;
    return false;
  }
  // A 2048-bit modulus is 2048 / 8 = 256 bytes. A key that is not RSA gives 0, so this one
  // comparison refuses wrong types as well as wrong sizes.
  if (RsaModulusBytes(key->get()) != static_cast<int>(kRsaBlockBytes)) {
    *error = path + ": the tenant key must be a 2048-bit rsa key";
    return false;
  }
  return true;
}

// A password from the first line of a file, not from the command line, which every local
// user can read. No file: no password.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  if (path.empty()) return true;
  std::string text;
  if (!ReadFile(path, kMaxKeyFileBytes, &text)) {
    *error = "cannot read the password file " + path;
    return false;
  }
  *password = text.substr(0, text.find_first_of("\r\n"));
  // Without a line break the whole text is the password, and "abc\r\nnote" gives "abc". A file
  // that was named but starts with a line break is an error, so it cannot pass for the case of no
  // password.
  if (password->empty()) {
    *error = path + " holds no password on its first line";
    return false;
  }
  return true;
}

}  // namespace

// The help goes to standard error, which keeps standard output for results such as an admin
// answer.
void PrintUsage() {
  std::cerr
      << "usage:\n"
         "  refserver serve --key <tenant.pem> --userid <id> [--auth-port N] [--cmd-port N]\n"
         "                  [--report-port N] [--meta-port N] [--admin-port N]\n"
         "                  [--zel-master-addr S] [--tenant-id S] [--instance-uuid S]\n"
         "                  [--adopt-unknown] [--token-file F]\n"
         "                  [--policy-port N] [--upload-port N] [--update-port N]\n"
         "                  [--redis-host H] [--redis-port N] [--redis-password-file F]\n"
         "                  [--redis-user U] [--policy-uri /path/] [--update-dir D]\n"
         "                  [--state-redis HOST:PORT] [--state-redis-user U]\n"
         "                  [--state-redis-password-file F] [--report-maxlen N]\n"
         "                  [--fleet-blocking] [--listen ADDR] [--tls-cert F --tls-key F]\n"
         "                  [--console-dir D]\n"
         "  refserver genkey [--force] <dir>\n"
         "  refserver seal <tenant.pem> <in> <out>\n"
         "  refserver admin [--token-file F] [--host H] [--tls | --tls-ca F] <port> <method>\n"
         "                  <path> [json | - | @file]\n";
}

int RunServe(const std::vector<std::string>& args) {
  ServeOptions options;
  std::string error;
  if (!ParseServeOptions(args, &options, &error)) {
    PrintUsage();
    return Fail(error);
  }
  RefServerConfig config;
  if (!LoadTenantKey(options.keyFile, &config.tenantKey, &error)) return Fail(error);
  std::string token;
  // Each run makes its own token, so a token from an earlier run does not match this server.
  if (!MakeAdminToken(&token)) return Fail("no random source for the admin token");
  config.adminToken = token;
  config.userIdText = options.userId;
  config.adoptUnknown = options.adoptUnknown;
  config.authPort = options.authPort;
  config.cmdPort = options.cmdPort;
  config.reportPort = options.reportPort;
  config.metaPort = options.metaPort;
  config.adminPort = options.adminPort;
  config.metadata = options.metadata;
  config.policyPort = options.policyPort;
  config.uploadPort = options.uploadPort;
  config.updatePort = options.updatePort;
  config.redisHost = options.redisHost;
  config.redisPort = options.redisPort;
  config.policyUri = options.policyUri;
  config.updateDir = options.updateDir;
  config.redisUser = options.redisUser;
  // Either path may be empty, which leaves that password empty in the configuration.
  if (!ReadPasswordFile(options.redisPasswordFile, &config.redisPassword, &error) ||
      !ReadPasswordFile(options.stateRedisPasswordFile, &config.stateRedisPassword, &error)) {
    return Fail(error);
  }
  config.stateRedisHost = options.stateRedisHost;
  config.stateRedisPort = options.stateRedisPort;
  config.stateRedisUser = options.stateRedisUser;
  config.reportMaxLen = options.reportMaxLen;
  config.fleetBlocking = options.fleetBlocking;
  config.listenAddress = options.listen;
  config.tlsCert = options.tlsCert;
  config.tlsKey = options.tlsKey;
  config.consoleDir = options.consoleDir;
  // A missing folder is reported here, before any listener opens.
  if (!options.updateDir.empty() &&
      !platform::PathExists(platform::Utf8ToWide(options.updateDir))) {
    return Fail("the update folder " + options.updateDir + " does not exist");
  }
  // A shutdown request takes the same way as a SIGTERM from outside: the signal stays pending
  // until sigwait takes it. The requesting thread goes on at once, and Stop runs on this thread,
  // not on one that Stop may have to join.
  config.onShutdownRequest = [] { ::kill(::getpid(), SIGTERM); };

  // The stop signals are taken by sigwait below; every thread started from here on has them
  // blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The server is built after the mask is set because a thread inherits the mask of its creator. A
  // thread without it could take SIGTERM by the default action and end the process before the
  // cleanup below. With SIGPIPE ignored, writing to a closed peer returns an error and does not
  // end the process.
  RefServer server(std::move(config));
  if (!server.Start(&error)) return Fail(error);
  std::string tokenFile = options.tokenFile;
  // The default file depends on the admin port, and an option of 0 leaves the real number open
  // until Start has bound it. That is why the token is written after the start, and a failure here
  // has to stop the running server again.
  if ((tokenFile.empty() && !DefaultTokenFile(server.Port("admin"), &tokenFile, &error)) ||
      !WriteTokenFile(tokenFile, token, &error)) {
    server.Stop();
    return Fail(error);
  }
  server.console().Line("admin token file " + tokenFile);
  // This line comes after the token file is written, so a script that waits for it can read the
  // token right away.
  server.console().Line("ready");
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.console().Line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  server.Stop();
  std::string left;
  // The file is removed only while it still holds this run's token. Another server given the same
  // path may have replaced it, and its file must stay.
  if (ReadTokenFile(tokenFile, &left, &error) && left == token) ::unlink(tokenFile.c_str());
  server.console().Line("stopped");
  return 0;
}

int RunGenKey(const std::vector<std::string>& args) {
  bool force = false;
  std::vector<std::string> rest;
  // The flag may stand before or after the folder; everything else counts as a folder name.
  for (const std::string& a : args) {
    if (a == "--force") {
      force = true;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 1) {
    PrintUsage();
    return Fail("genkey needs one folder");
  }
  // One slash is added when it is missing, so "keys" and "keys/" both give "keys/tenant.pem".
  const std::string dir = rest[0] + (rest[0].back() == '/' ? "" : "/");
  const std::string privatePath = dir + "tenant.pem";
  const std::string publicPath = dir + "user.key";
  // Either file is enough to refuse, because the two form a pair and replacing just one would
  // leave keys that do not match.
  if (!force && (platform::PathExists(platform::Utf8ToWide(privatePath)) ||
                 platform::PathExists(platform::Utf8ToWide(publicPath)))) {
    return Fail(dir + " holds a key already; pass --force to replace it");
  }
  if (!platform::MakeDirs(platform::Utf8ToWide(dir))) return Fail("cannot create " + dir);
  PKey key;
  std::string error, privatePem, publicPem;
  // Both PEM texts are complete in memory before the first write, so a failure in generation or
  // encoding leaves existing files untouched.
  if (!GenerateRsaKey(2048, &key, &error) || !WritePrivateKeyPem(key.get(), &privatePem, &error) ||
      !WritePublicKeyPem(key.get(), &publicPem, &error)) {
    return Fail(error);
  }
  // The private key is for its owner alone (0600), while the public half may be read by everyone
  // (0644).
  if (!WriteFile(privatePath, privatePem, 0600)) return Fail("cannot write " + privatePath);
  if (!WriteFile(publicPath, publicPem, 0644)) return Fail("cannot write " + publicPath);
  std::cout << "private key " << privatePath << "\npublic key " << publicPath << "\n";
  return 0;
}

int RunSeal(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    PrintUsage();
    return Fail("seal needs a key, an input and an output file");
  }
  PKey key;
  std::string error, plain, envelope;
  // The key is checked before the input is read, so a wrong key fails without loading up to 64
  // MiB.
  if (!LoadTenantKey(args[0], &key, &error)) return Fail(error);
  if (!ReadFile(args[1], kMaxSealInputBytes, &plain)) return Fail("cannot read " + args[1]);
  if (plain.empty()) return Fail(args[1] + " is empty; an empty envelope cannot be opened");
  if (!SealWithPrivateKey(plain, key.get(), &envelope, &error)) return Fail(error);
  // The envelope is written as lines of Base64 text, not as raw bytes.
  if (!WriteFile(args[2], EncodeBase64Lines(envelope), 0644))
    return Fail("cannot write " + args[2]);
  return 0;
}

int RunAdmin(const std::vector<std::string>& args) {
  std::string tokenFile, host = "127.0.0.1", caFile;
  bool tls = false;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--token-file" && i + 1 < args.size()) {
      tokenFile = args[++i];
    } else if (args[i] == "--host" && i + 1 < args.size()) {
      host = args[++i];
    } else if (args[i] == "--tls-ca" && i + 1 < args.size()) {
      // Naming a CA file turns TLS on by itself, so --tls is not needed beside it.
      caFile = args[++i];
      tls = true;
    } else if (args[i] == "--tls") {
      tls = true;
    } else {
      rest.push_back(args[i]);
    }
  }
  uint16_t port = 0;
  // The count is tested first, so rest[0] is there when ParsePort reads it. ParsePort accepts 0,
  // which serve uses, but a client needs a real port.
  if (rest.size() < 3 || rest.size() > 4 || !ParsePort(rest[0], &port) || port == 0) {
    PrintUsage();
    return Fail("admin needs a port, a method and a path");
  }
  std::string error, token;
  // The default path comes from the same function and port number that serve uses, so both sides
  // find one file without passing --token-file.
  if (tokenFile.empty() && !DefaultTokenFile(port, &tokenFile, &error)) return Fail(error);
  if (!ReadTokenFile(tokenFile, &token, &error)) return Fail(error);
  std::string body = rest.size() == 4 ? rest[3] : std::string();
  // A single "-" reads the body from standard input to its end.
  if (body == "-") body.assign(std::istreambuf_iterator<char>(std::cin), {});
  if (!body.empty() && body[0] == '@') {
    // Bodies too long for one argument (policy documents) come from a file.
    std::string path = body.substr(1);
    // The path was copied out first because ReadFile puts the contents into body itself.
    if (!ReadFile(path, kMaxSealInputBytes, &body)) return Fail("cannot read " + path);
  }
  AdminAnswer answer;
  if (!AdminRequest(AdminTarget{host, port, tls, caFile}, rest[1], rest[2], token, body,
                    kAdminClientTimeoutMs, &answer, &error)) {
    return Fail(error);
  }
  // The body is printed for an error status too, since it may explain the failure. The status line
  // goes to standard error, so standard output holds just the server's answer.
  std::cout << answer.body << std::flush;
  if (answer.status < 200 || answer.status > 299) {
    std::cerr << "HTTP " << answer.status << "\n";
    return 2;
  }
  return 0;
}

int RunRefServer(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage();
    return 1;
  }
  // The mode name is dropped, so each mode sees its own arguments from index 0.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "serve") return RunServe(rest);
  if (args[0] == "genkey") return RunGenKey(rest);
  if (args[0] == "seal") return RunSeal(rest);
  if (args[0] == "admin") return RunAdmin(rest);
  PrintUsage();
  return Fail("unknown mode " + args[0]);
}

}  // namespace refserver
