// Command line of "refserver serve".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace refserver {

struct ServeOptions {
  std::string keyFile;                  // --key: the tenant's private key PEM
  std::string userId;                   // --userid
  bool adoptUnknown = false;            // --adopt-unknown
  std::string tokenFile;                // --token-file; empty: the default for the admin port
  uint16_t authPort = 0;                // --auth-port
  uint16_t cmdPort = 0;                 // --cmd-port
  uint16_t reportPort = 0;              // --report-port
  uint16_t metaPort = 0;                // --meta-port
  uint16_t adminPort = 0;               // --admin-port
  uint16_t policyPort = 0;              // --policy-port
  uint16_t uploadPort = 0;              // --upload-port
  uint16_t updatePort = 0;              // --update-port
  std::string redisHost = "127.0.0.1";  // --redis-host
  uint16_t redisPort = 0;               // --redis-port (0: no redis-server)
  std::string redisPasswordFile;        // --redis-password-file: first line is the password
  std::string policyUri = "/policy/";   // --policy-uri
  std::string updateDir;                // --update-dir
  // --zel-master-addr, --tenant-id, --instance-uuid
  std::map<std::string, std::string> metadata;
};

// False with *error on an unknown option, a missing value, a bad port or a missing --key or
// --userid.
bool ParseServeOptions(const std::vector<std::string>& args, ServeOptions* out, std::string* error);

// Parses a port number 0..65535.
bool ParsePort(const std::string& text, uint16_t* port);

}  // namespace refserver
