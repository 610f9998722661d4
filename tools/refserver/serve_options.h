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
  std::string redisUser;                // --redis-user: the ACL user policies are written as
  // --state-redis HOST:PORT: the fleet state in that redis-server (empty: in memory).
  std::string stateRedisHost;
  uint16_t stateRedisPort = 0;
  std::string stateRedisUser;           // --state-redis-user
  std::string stateRedisPasswordFile;   // --state-redis-password-file
  uint64_t reportMaxLen = 100000;       // --report-maxlen: reports kept per report type
  bool fleetBlocking = false;           // --fleet-blocking: turn fleet-wide blocking on
  std::string listen = "127.0.0.1";     // --listen: the address every listener binds
  std::string tlsCert;                  // --tls-cert: PEM chain of the admin port
  std::string tlsKey;                   // --tls-key: its private key
  std::string consoleDir;               // --console-dir: the console's files
  std::string policyUri = "/policy/";   // --policy-uri
  std::string updateDir;                // --update-dir
  // --zel-master-addr, --tenant-id, --instance-uuid
  std::map<std::string, std::string> metadata;
};

// False with *error on an unknown option, a missing value, a bad port or a missing --key or
// --userid.
bool ParseServeOptions(const std::vector<std::string>& args, ServeOptions* out, std::string* error);

// "host:port" (the last colon splits, so "[::1]:6379" works without the brackets too).
bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port);

// Parses a port number 0..65535.
bool ParsePort(const std::string& text, uint16_t* port);

}  // namespace refserver
