// The modes of the refserver program. Each returns the process exit code and writes its own
// messages (results to stdout, problems to stderr).
#pragma once

#include <string>
#include <vector>

namespace refserver {

// refserver serve --key <pem> --userid <id> [options]  (see README.md)
int RunServe(const std::vector<std::string>& args);
// refserver genkey [--force] <dir>: <dir>/tenant.pem (private, 0600) and <dir>/user.key (the
// agent's public key file). Existing files are kept unless --force.
int RunGenKey(const std::vector<std::string>& args);
// refserver seal <tenant.pem> <in> <out>: <out> = Base64 (76-character CR LF lines) of the RSA
// envelope of <in> made with the private key, what the agent opens with its user.key.
int RunSeal(const std::vector<std::string>& args);
// refserver admin [--token-file F] <port> <method> <path> [json | - | @file]: one admin
// request (its body from the argument, stdin or a file); the answer's body goes to stdout. Exit 0
// on a 2xx answer, 2 on another status, 1 when no answer came.
int RunAdmin(const std::vector<std::string>& args);

int RunRefServer(const std::vector<std::string>& args);
void PrintUsage();

}  // namespace refserver
