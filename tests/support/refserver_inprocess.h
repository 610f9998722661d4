// A reference server inside the test process, on free loopback ports, with its console lines
// kept for the test. Header-only: it needs refserver_static, which only the tests of
// tests/tools link.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/refserver/ref_server.h"
#include "tools/refserver/rsa_key.h"

namespace testing_support {

// One tenant key pair per test program (generating one takes a moment).
struct RefTenantKeys {
  std::string privatePem;
  std::string publicPem;
};

inline const RefTenantKeys& SharedRefTenantKeys() {
  static const RefTenantKeys keys = [] {
    RefTenantKeys k;
    refserver::PKey key;
    std::string error;
    if (!refserver::GenerateRsaKey(2048, &key, &error) ||
        !refserver::WritePrivateKeyPem(key.get(), &k.privatePem, &error) ||
        !refserver::WritePublicKeyPem(key.get(), &k.publicPem, &error)) {
      throw std::runtime_error("tenant key: " + error);
    }
    return k;
  }();
  return keys;
}

// Polls pred every few milliseconds until it holds or timeoutMs passed.
inline bool RefWaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return true;
}

class InProcessRefServer {
 public:
  static constexpr const char* kToken = "test-admin-token";

  explicit InProcessRefServer(bool adoptUnknown = false,
                              std::map<std::string, std::string> metadata = {},
                              std::string userId = "1000")
      : InProcessRefServer([&](refserver::RefServerConfig& c) {
          c.adoptUnknown = adoptUnknown;
          c.metadata = std::move(metadata);
          c.userIdText = userId;
        }) {}

  // The console's files come from the source tree; configure changes the rest.
  explicit InProcessRefServer(const std::function<void(refserver::RefServerConfig&)>& configure) {
    refserver::RefServerConfig config;
    std::string error;
    if (!refserver::LoadPrivateKeyPem(SharedRefTenantKeys().privatePem, &config.tenantKey,
                                      &error)) {
      throw std::runtime_error(error);
    }
    config.userIdText = "1000";
    config.adminToken = kToken;
    config.consoleDir = std::string(CORVANE_SOURCE_DIR) + "tools/refserver/console/";
    configure(config);
    config.consoleSink = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
    server_ = std::make_unique<refserver::RefServer>(std::move(config));
    if (!server_->Start(&error)) throw std::runtime_error("refserver start: " + error);
  }
  ~InProcessRefServer() { server_->Stop(); }

  refserver::RefServer& server() { return *server_; }
  uint16_t port(const std::string& name) const { return server_->Port(name); }
  const std::string& userKeyPem() const { return SharedRefTenantKeys().publicPem; }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // True when a console line containing text appears within timeoutMs.
  bool WaitForLine(const std::string& text, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // GUARDED_BY(mu_)
  std::unique_ptr<refserver::RefServer> server_;
};

}  // namespace testing_support
