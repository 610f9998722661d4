// Helpers of the agent tests: a staged bin dir with the test module, sealed policies, a comm
// double that records what the agent sends, and log reading.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger_state.h"
#include "corvane/agent/agent_comm.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace agent_test {

inline std::string ModuleFixture(const std::string& file) {
  return std::string(CORVANE_TEST_FIXTURE_DIR) + "modules/" + file;
}

// Copies a fixture module into the bin dir as <name>.so.
inline void InstallModule(const testing_support::TempInstall& install, const std::string& name,
                          const std::string& fixture = "test_module.so") {
  std::ifstream in(ModuleFixture(fixture), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  install.WriteFile(name + ".so", bytes);
}

// The calls module <name> recorded, one per line.
inline std::vector<std::string> ModuleCalls(const testing_support::TempInstall& install,
                                            const std::string& name) {
  std::vector<std::string> lines;
  std::ifstream in(install.Path(name + ".calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void ClearModuleCalls(const testing_support::TempInstall& install, const std::string& name) {
  std::remove(install.Path(name + ".calls").c_str());
}

// The Base64 text of the envelope of plain sealed with the main test key, as the policy
// server stores it.
inline std::string SealPolicy(const std::string& plain,
                              const testing_support::TempInstall& scratch) {
  const std::string envelope = testing_support::OpensslPrivateKeyEnvelope(
      plain, testing_support::TestKeyPath("test_rsa2048_private.pem"), scratch.dir());
  if (envelope.empty()) return "";
  MyStringW text;
  if (!EncodeBase64(envelope.data(), static_cast<int32_t>(envelope.size()), &text)) return "";
  return platform::WideToUtf8(text.c_str());
}

inline std::string Md5Of(const std::string& bytes) {
  MyStringW md5;
  GetMD5(bytes.data(), static_cast<uint32_t>(bytes.size()), &md5);
  return platform::WideToUtf8(md5.c_str());
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// comm as the agent sees it: decryption and the policy store are the real ones (after
// InitComm); sends, status and the channel state are recorded or set by the test.
class RecordingComm : public CommLink {
 public:
  struct Sent {
    uint32_t msgId;
    std::string body;
    bool urgent;
  };

  void GetErrorStatus(uint32_t words[kCommErrorWords]) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::copy(status_, status_ + kCommErrorWords, words);
  }
  void SetStatusMessage(const wchar_t* name, uint32_t msgId, const char* text) override {
    std::lock_guard<std::mutex> lock(mu_);
    statusName_ = name;
    status_msgs_.push_back({msgId, text, false});
  }
  void SendMessage(uint32_t msgId, const std::string& body, bool urgent) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back({msgId, body, urgent});
    cv_.notify_all();
  }
  int StartWorking() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++starts_;
    return starts_ > failStarts_ ? 1 : 0;
  }
  void StopWorking() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++stops_;
  }
  void RegisterCommand(uint32_t msgId, CmdMsgHandler, void*) override {
    std::lock_guard<std::mutex> lock(mu_);
    registered_.push_back(msgId);
  }
  std::wstring AgentId() override { return L"00112233AABBCCDD"; }

  void SetStatus(std::vector<uint32_t> words) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < kCommErrorWords; ++i) status_[i] = i < (int)words.size() ? words[i] : 0;
  }
  void FailStarts(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    failStarts_ = n;
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  std::vector<Sent> statusMessages() {
    std::lock_guard<std::mutex> lock(mu_);
    return status_msgs_;
  }
  std::vector<uint32_t> registered() {
    std::lock_guard<std::mutex> lock(mu_);
    return registered_;
  }
  int starts() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  int stops() {
    std::lock_guard<std::mutex> lock(mu_);
    return stops_;
  }
  // Waits (without a time limit; the test's own timeout guards it) for a message of msgId.
  Sent WaitForSent(uint32_t msgId) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      for (const Sent& s : sent_) {
        if (s.msgId == msgId) return s;
      }
      cv_.wait(lock);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t status_[kCommErrorWords] = {};
  std::wstring statusName_;
  std::vector<Sent> sent_;
  std::vector<Sent> status_msgs_;
  std::vector<uint32_t> registered_;
  int starts_ = 0;
  int stops_ = 0;
  int failStarts_ = 0;
};

}  // namespace agent_test
