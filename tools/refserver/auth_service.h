// The authentication server: opens the agent's sealed request with the tenant's private key,
// checks the user id, enrols a new agent or confirms a known one, and answers with a fresh
// channel key sealed for the agent's one-time public key.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tools/refserver/agent_registry.h"
#include "tools/refserver/console.h"
#include "tools/refserver/journal.h"
#include "tools/refserver/rsa_key.h"
#include "tools/refserver/tcp_server.h"

namespace refserver {

// How the next replies are made; set through the admin API.
struct AuthReplyPlan {
  enum class Mode { kNormal, kFiveField, kInvalidId, kCustom };
  Mode mode = Mode::kNormal;
  std::string cmdHost;     // kFiveField
  std::string reportHost;  // kFiveField
  // kCustom: the reply text as sealed, after replacing ${userid}, ${agentid} and ${key}.
  std::string text;
  uint32_t count = 1;  // requests it applies to; refused requests do not count
};

const char* AuthModeName(AuthReplyPlan::Mode mode);
bool AuthModeFromName(const std::string& name, AuthReplyPlan::Mode* mode);

class AuthService {
 public:
  struct Settings {
    std::string userIdText;  // sent back in every reply
    uint64_t userId = 0;     // what the request frame must carry
    // Variants "1"/"3" naming an unknown agent id: adopt it instead of the invalid-id reply.
    bool adoptUnknown = false;
  };

  AuthService(Settings settings, PKey tenantKey, AgentRegistry* registry, Journal* journal,
              Console* console);

  // The TcpServer handler: one request, one reply, then the connection closes.
  void Handle(const std::shared_ptr<Connection>& conn);

  void SetNextReply(const AuthReplyPlan& plan);
  // The plan still pending (kNormal with count 0 when none).
  AuthReplyPlan PendingReply() const;

 private:
  // Takes the mode for this reply, counting the plan down.
  AuthReplyPlan TakePlan();
  // Reads and checks the frame; false after writing the console line.
  bool ReadFrame(Connection& conn, std::string* rest);

  const Settings settings_;
  const PKey tenantKey_;
  AgentRegistry* const registry_;
  Journal* const journal_;
  Console* const console_;

  mutable std::mutex mu_;
  AuthReplyPlan plan_;  // GUARDED_BY(mu_); count 0 = normal replies
};

}  // namespace refserver
