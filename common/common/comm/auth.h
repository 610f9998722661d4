// The authentication handshake: proves this agent to the authentication server with the
// tenant's public key and receives the agent id and the AES-256 channel key in return. The id
// is kept in config/comm.ini so the agent keeps its identity across restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "base/include/platform/clock.h"
#include "base/include/platform/host_facts.h"
#include "common/common/comm/commconfig.h"
#include "common/common/comm/mycipher.h"

class MySocket;

namespace comm {

class Authenticator {
 public:
  static constexpr uint32_t kDefaultReplyTimeoutSeconds = 10;

  // userKey seals the requests; facts gives the computer name and addresses; clock gives the
  // start time. None is owned; all must outlive the authenticator.
  Authenticator(UserKeyStore& userKey, platform::HostFacts& facts, const platform::Clock& clock);
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // The instance behind the exports (the process's user key, system facts and clock); never
  // destroyed.
  static Authenticator& Instance();

  // Called by InitComm: start time = now, comm.ini under the bin dir, the stored agent id, the
  // server and the user id. False ("user id is invalid : [%s]") when the user id text is no
  // number; everything else is stored all the same and the numeric user id keeps its value.
  bool InitAuthenticator(const std::wstring& userIdText, const std::wstring& authHost,
                         uint32_t authPort);
  // Re-reads the agent id from comm.ini.
  void LoadAuthSettings();
  // Writes the agent id to comm.ini ("write agentid failed." with the platform's code).
  void SaveAgentId();

  // One handshake. True with a new channel key (and id, if none was stored); false, logged
  // once, otherwise. A 4-byte reply clears the stored id. Runs on the connection-check thread
  // while both channel threads are stopped, since it replaces the schedules they read.
  bool MakeAuth();

  // Ends a handshake blocked in a connect or receive at once and fails the ones that follow,
  // until ClearAbort. Any thread.
  void Abort();
  void ClearAbort();

  void SetZelMode(bool on);
  bool zelMode() const;
  void set_reply_timeout_seconds(uint32_t seconds) { replyTimeoutSeconds_ = seconds; }

  // The agent id text, empty when there is none. The pointer stays valid for the life of the
  // authenticator (each id ever handed out is kept). Any thread.
  const wchar_t* AgentIdText();
  std::wstring agentId() const;
  // The id as it goes on the wire (UTF-8). Any thread.
  std::string agentIdAnsi() const;
  uint64_t userId() const;
  int64_t startTime() const;

  // What the channels take from a successful handshake. The schedules are replaced only by
  // MakeAuth, so the channel threads read them without a lock.
  const cipher::AesSchedule& decryptSchedule() const { return decrypt_; }
  const cipher::AesSchedule& encryptSchedule() const { return encrypt_; }
  std::wstring cmdHostOverride() const;
  std::wstring commHostOverride() const;

 private:
  bool FetchZelInfo(std::string* tenantId, std::string* instanceId);
  // Registers the handshake's socket so Abort can shut it down; false when aborted already.
  bool RegisterSocket(MySocket* socket);
  void UnregisterSocket();

  UserKeyStore& userKey_;
  platform::HostFacts& facts_;
  const platform::Clock& clock_;
  std::atomic<uint32_t> replyTimeoutSeconds_{kDefaultReplyTimeoutSeconds};

  mutable std::mutex mu_;
  bool zelMode_ = false;               // GUARDED_BY(mu_)
  int64_t startTime_ = 0;              // GUARDED_BY(mu_)
  std::wstring authHost_;              // GUARDED_BY(mu_)
  uint32_t authPort_ = 0;              // GUARDED_BY(mu_)
  std::wstring userIdText_;            // GUARDED_BY(mu_)
  uint64_t userId_ = 0;                // GUARDED_BY(mu_)
  std::wstring commIniPath_;           // GUARDED_BY(mu_)
  std::wstring agentId_;               // GUARDED_BY(mu_)
  std::string agentIdAnsi_;            // GUARDED_BY(mu_)
  std::list<std::wstring> handedOut_;  // GUARDED_BY(mu_): texts AgentIdText returned
  std::wstring cmdHostOverride_;       // GUARDED_BY(mu_)
  std::wstring commHostOverride_;      // GUARDED_BY(mu_)

  cipher::AesSchedule decrypt_;
  cipher::AesSchedule encrypt_;

  std::mutex abortMu_;
  bool aborted_ = false;        // GUARDED_BY(abortMu_)
  MySocket* active_ = nullptr;  // GUARDED_BY(abortMu_)
};

// The process's tenant public key, loaded by InitComm.
UserKeyStore& ProcessUserKey();

}  // namespace comm
