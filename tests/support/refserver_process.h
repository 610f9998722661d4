// Runs the reference management server (the staged refserver program) for a test: a fresh
// tenant key pair, free loopback ports, and typed calls to its admin API. Agent integration
// tests start one, write userKeyPem() as the agent's config/user.key and point the agent at
// authPort(), cmdPort() and reportPort() (and metaPort() in cloud mode).
//
//   testing_support::RefServerProcess server;
//   ASSERT_TRUE(server.Start(&error)) << error;
//   ... start the agent ...
//   testing_support::RefServerAgent agent;
//   ASSERT_TRUE(server.WaitForCmdConnected("", 20000, &agent));
//   testing_support::RefServerAnswer answer;
//   ASSERT_TRUE(server.SendCommand(agent.agentId, 5003, "{}", 10000, &answer));
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct RefServerAgent {
  std::string agentId;
  uint64_t userId = 0;
  char variant = '?';
  std::string computerName;
  std::string addresses;  // as sent, joined by '-'
  std::string tenantId;
  std::string instanceId;
  uint64_t startTime = 0;
  uint32_t auths = 0;
  bool cmdConnected = false;
  uint32_t reportConnections = 0;
};

struct RefServerReport {
  uint64_t seq = 0;
  std::string agentId;
  uint32_t type = 0;
  int64_t timeMs = 0;
  std::string body;  // exact bytes
};

struct RefServerAnswer {
  uint64_t seq = 0;      // 0: no answer came
  uint64_t command = 0;  // the command it answers
  std::string agentId;
  uint32_t msgId = 0;
  int64_t timeMs = 0;
  std::string body;  // exact bytes
};

struct RefServerAuth {
  uint64_t seq = 0;
  char variant = '?';
  uint64_t userId = 0;
  std::string agentIdAsked;
  std::string agentIdGiven;
  std::string outcome;  // normal, five-field, custom, invalid-id, refused, failed
  std::string detail;
  std::string peer;
};

struct RefServerPolicy {
  std::string id;
  std::string key;        // the download key
  std::string md5;        // MD5 of the plain document: the agent's policymd5
  std::string sealedMd5;  // MD5 of what the agent downloads
  bool inRedis = false;
  uint64_t command = 0;  // the syncpolicy command, when one was sent
};

struct RefServerUpload {
  uint64_t seq = 0;
  std::string path;
  std::string action;       // the text after the path's last '/'
  std::string actionField;  // the form field "action"
  std::string fileField;    // the file's form field name ("upload_file")
  std::string fileName;
  uint64_t bytes = 0;
  std::string md5;
};

struct RefServerWardenReport {
  uint64_t seq = 0;
  std::string agentId;
  uint32_t type = 0;  // 4, 7 or 8
  std::string event;  // type 4: "EventBlocked", ...
  std::string ip;
  uint64_t time = 0;
  uint64_t periodMinutes = 0;
  uint64_t repeat = 0;
  uint64_t count = 0;
  std::string workstation;
  std::string user;
  std::string domain;
  std::vector<std::string> addresses;  // type 7
  std::string undecodedBody;           // set when the body did not decode
};

struct RefServerFetch {
  uint64_t seq = 0;
  std::string path;
  int status = 0;
  uint64_t bytes = 0;
};

struct RefServerOptions {
  std::string userId = "1000";
  bool adoptUnknown = false;
  // Initial metadata: "zel-master-addr", "tenant-id", "instance-uuid".
  std::map<std::string, std::string> metadata;
  // 0: a free port.
  uint16_t authPort = 0;
  uint16_t cmdPort = 0;
  uint16_t reportPort = 0;
  uint16_t metaPort = 0;
  uint16_t adminPort = 0;
  uint16_t policyPort = 0;
  uint16_t uploadPort = 0;
  uint16_t updatePort = 0;
  // The policy store's redis-server (0: none, policies over HTTP only) and its password
  // (handed to the server in a file).
  uint16_t redisPort = 0;
  std::string redisPassword;
  std::string policyUri;  // empty: the server's default "/policy/"
  std::string updateDir;  // the folder of the update file server
  // Empty: the staged build/bin/refserver.
  std::string program;
  // The fleet state in the policy store's redis-server (with its password) instead of the
  // server's memory, so that it outlives a restart.
  bool stateInRedis = false;
  // More arguments of "refserver serve" ("--fleet-blocking", "--state-redis", ...).
  std::vector<std::string> extraArgs;
};

class RefServerProcess {
 public:
  explicit RefServerProcess(RefServerOptions options = RefServerOptions());
  ~RefServerProcess();
  RefServerProcess(const RefServerProcess&) = delete;
  RefServerProcess& operator=(const RefServerProcess&) = delete;

  // Makes a tenant key pair in a private folder, starts the server and waits (up to 15 s)
  // until it is ready. False with *error holding the reason and the program's output.
  bool Start(std::string* error = nullptr);
  // SIGTERM, and SIGKILL when it has not ended after 5 s. Idempotent.
  void Stop();
  // Stops it and starts it again with the same key, token file and ports, so that agents
  // find it where it was.
  bool Restart(std::string* error = nullptr);
  bool running() const { return pid_ > 0; }

  uint16_t authPort() const { return Port("auth"); }
  uint16_t cmdPort() const { return Port("cmd"); }
  uint16_t reportPort() const { return Port("report"); }
  uint16_t metaPort() const { return Port("meta"); }
  uint16_t adminPort() const { return Port("admin"); }
  uint16_t policyPort() const { return Port("policy"); }
  uint16_t uploadPort() const { return Port("upload"); }
  uint16_t updatePort() const { return Port("update"); }
  uint16_t Port(const std::string& name) const;
  const std::string& userId() const { return options_.userId; }
  // The tenant's public key in the agent's config/user.key form.
  std::string userKeyPem() const;
  const std::string& userKeyPath() const { return userKeyPath_; }
  const std::string& tenantKeyPath() const { return tenantKeyPath_; }
  const std::string& tokenFile() const { return tokenFile_; }
  const std::string& program() const { return program_; }

  // Everything the program printed so far (one line per event).
  std::string Output() const;
  bool WaitForOutput(const std::string& text, int timeoutMs) const;

  struct AdminResult {
    int exitCode = -1;  // 0: a 2xx answer; 2: another status; 1: no answer
    std::string body;
    bool ok() const { return exitCode == 0; }
  };
  // One request through "refserver admin"; json is the request body (may be empty).
  AdminResult Admin(const std::string& method, const std::string& path,
                    const std::string& json = std::string()) const;

  // query: extra parameters such as "cmd_connected=1&wait_ms=5000".
  std::vector<RefServerAgent> Agents(const std::string& query = std::string()) const;
  // Waits for an agent (the given one, or any) whose command channel is connected.
  bool WaitForCmdConnected(const std::string& agentId, int timeoutMs,
                           RefServerAgent* out = nullptr) const;
  // Waits for an agent (the given one, or any) with a reporting connection.
  bool WaitForReportConnected(const std::string& agentId, int timeoutMs,
                              RefServerAgent* out = nullptr) const;
  // Reports after `since` (type 0: all types); waitMs > 0 waits until there is one.
  std::vector<RefServerReport> Reports(uint64_t since = 0, uint32_t type = 0, int waitMs = 0) const;
  bool WaitForReport(uint32_t type, uint64_t since, int timeoutMs, RefServerReport* out) const;
  std::vector<RefServerAnswer> Answers(uint64_t since = 0, int waitMs = 0) const;
  std::vector<RefServerAuth> AuthLog(uint64_t since = 0, int waitMs = 0) const;

  // Sends "msgId\nbody" to the agent (empty agentId: the only one connected). With
  // waitMs > 0 waits for its answer (answer->seq stays 0 when none came in time).
  // *commandSeq (optional) gets the command's number. False when it could not be sent.
  bool SendCommand(const std::string& agentId, uint32_t msgId, const std::string& body,
                   int waitMs = 0, RefServerAnswer* answer = nullptr, std::string* error = nullptr,
                   uint64_t* commandSeq = nullptr) const;

  // The next `count` authentication replies.
  bool SetNextAuthReplyFiveField(const std::string& cmdHost, const std::string& reportHost,
                                 uint32_t count = 1) const;
  bool SetNextAuthReplyInvalidId(uint32_t count = 1) const;
  // Text sealed as the reply after replacing ${userid}, ${agentid} and ${key}.
  bool SetNextAuthReplyCustom(const std::string& text, uint32_t count = 1) const;
  bool ResetAuthReply() const;

  bool SetMetadata(const std::string& name, const std::string& value) const;
  bool UnsetMetadata(const std::string& name) const;

  // Stop or start the named listeners ("auth", "cmd", "report", "meta"); stopping closes
  // their connections, starting listens on the same port again.
  bool StopListeners(const std::vector<std::string>& names = {"cmd", "report"}) const;
  bool StartListeners(const std::vector<std::string>& names = {"cmd", "report"}) const;

  // Seals xml and stores it (and writes it to the redis-server when one is configured) under
  // key (empty: "policy_<id>").
  bool StorePolicy(const std::string& id, const std::string& xml, RefServerPolicy* out,
                   const std::string& key = std::string(), std::string* error = nullptr) const;
  // The command shortcuts; waitMs, answer and error as for SendCommand.
  // 5000 for a stored policy ("0": no policy).
  bool SendSyncPolicy(const std::string& agentId, const std::string& policyId, int waitMs = 0,
                      RefServerAnswer* answer = nullptr, std::string* error = nullptr) const;
  // 5003 with the URL of this server's upload receiver ending in action.
  bool SendUploadLog(const std::string& agentId, const std::string& action = "uploadlog",
                     int waitMs = 0, RefServerAnswer* answer = nullptr,
                     std::string* error = nullptr) const;
  bool SendUpgrade(const std::string& agentId, int waitMs = 0, RefServerAnswer* answer = nullptr,
                   std::string* error = nullptr) const;
  // 5008 with "expected_features" as given (it need not be a number).
  bool SendSyncFeatures(const std::string& agentId, const std::string& features, int waitMs = 0,
                        RefServerAnswer* answer = nullptr, std::string* error = nullptr) const;
  // 5004 for warden: duration in minutes, -1 permanent, 0 unblock.
  bool SendWardenFwRule(const std::string& agentId, const std::string& ip, int duration,
                        int waitMs = 0, RefServerAnswer* answer = nullptr,
                        std::string* error = nullptr) const;
  // Stores a policy with one warden element whose attributes are settingsJson's members
  // (a JSON object such as {"enable_cd":true,"failed_count":5}) and sends syncpolicy for it.
  bool PushWardenPolicy(const std::string& agentId, const std::string& policyId,
                        const std::string& settingsJson, int waitMs = 0,
                        RefServerAnswer* answer = nullptr, RefServerPolicy* policy = nullptr,
                        std::string* error = nullptr) const;

  // Warden reports (types 4, 7, 8) decoded; type 0: all three.
  std::vector<RefServerWardenReport> WardenReports(uint64_t since = 0, uint32_t type = 0,
                                                   int waitMs = 0) const;
  // Log uploads received, one entry per uploaded file.
  std::vector<RefServerUpload> Uploads(uint64_t since = 0, int waitMs = 0) const;
  // The bytes of an uploaded file.
  bool UploadFile(uint64_t seq, const std::string& field, std::string* bytes) const;
  // GETs of the update file server.
  std::vector<RefServerFetch> UpdateFetches(uint64_t since = 0, int waitMs = 0) const;

  // The Base64 text of the RSA envelope of plain made with the tenant's private key: what
  // the agent opens with config/user.key (policy files).
  bool Seal(const std::string& plain, std::string* sealed) const;

 private:
  void ReadOutput(int fd);
  // Posts json to a command route with ?format=tsv and waits for the answer as SendCommand.
  bool SendVia(const std::string& path, const std::string& json, int waitMs,
               RefServerAnswer* answer, std::string* error, uint64_t* commandSeq) const;
  // Rows of a tab-separated answer, fields unescaped; false when the request failed.
  bool Rows(const std::string& path, std::vector<std::vector<std::string>>* rows) const;

  RefServerOptions options_;
  std::string program_;
  std::string dir_;
  std::string tenantKeyPath_;
  std::string userKeyPath_;
  std::string tokenFile_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::map<std::string, uint16_t> ports_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;        // GUARDED_BY(mu_)
  bool outputEnded_ = false;  // GUARDED_BY(mu_)
};

// Runs a program with arguments, stdin from /dev/null; returns its exit code (-1 when it
// could not run or was killed) with its stdout and stderr.
int RunAndCapture(const std::vector<std::string>& argv, std::string* out, std::string* err);

// A JSON string literal of the bytes (for building admin request bodies).
std::string JsonQuote(const std::string& text);

}  // namespace testing_support
