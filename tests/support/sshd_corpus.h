// The attack corpus: what a server exposed to the Internet meets, played against Debian's SSH
// daemon from a client address of its own per scenario (real_sshd.h, netns_pair.h), with the
// failed attempts that must be counted of each in both modes of the "sshd" backend; and the
// count of a log through the "sshd" backend, the logon parser and the login auditor.
//
// The daemon listens on port 22 with Debian's defaults (password authentication through PAM,
// keyboard-interactive off) and on port 2222 with keyboard-interactive on. The log of a run is
// kept as tests/data/sshd_attack_corpus.log; bench/sshd_corpus_vs_fail2ban.sh puts our counts
// beside fail2ban-regex's on it.
//
// Header only: the test programs and the benchmark that use it link the module's objects.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/eventlog/eventlog_sshd.h"
#include "warden/warden/eventlogreader.h"
#include "warden/warden/firewall_address.h"
#include "warden/warden/firewall_port.h"
#include "warden/warden/logformater.h"
#include "warden/warden/loginauditor.h"

namespace testing_support {

struct CorpusScenario {
  const char* name;
  const char* client;  // the scenario's own address in "b"
  int port;            // 22 (Debian's defaults) or 2222 (keyboard-interactive on)
  // Run in "b" by sh; {bind} {host} {port} {user} {password} {key} {bot} {ssh} are replaced.
  const char* command;
  uint32_t normal;      // failed attempts counted in normal mode
  uint32_t aggressive;  // ... in aggressive mode
  uint32_t successes;   // accepted logons
};

// The server's addresses in "a".
constexpr const char* kCorpusServer4 = "10.213.9.1";
constexpr const char* kCorpusServer6 = "fd00:213:9::1";

// Each command is one client's whole visit; several connections where it says so.
inline const std::vector<CorpusScenario>& CorpusScenarios() {
  static const std::vector<CorpusScenario> scenarios = {
      {"wrong password, known user, 3 connections", "10.213.9.11", 22,
       "for i in 1 2 3; do sshpass -p wrong-password {ssh} -o PreferredAuthentications=password "
       "{user}@{host} true; done",
       3, 3, 0},
      {"wrong password, unknown user, 3 connections", "10.213.9.12", 22,
       "for i in 1 2 3; do sshpass -p wrong-password {ssh} -o PreferredAuthentications=password "
       "admin@{host} true; done",
       3, 3, 0},
      {"MaxAuthTries exceeded, known user (bot)", "10.213.9.13", 22,
       "{bot} --mode password --user {user} --tries 8", 6, 6, 0},
      {"MaxAuthTries exceeded, unknown user (bot)", "10.213.9.14", 22,
       "{bot} --mode password --user oracle --tries 8", 6, 6, 0},
      {"unknown user, no password sent (bot)", "10.213.9.15", 22, "{bot} --mode none --user test",
       1, 1, 0},
      {"one wrong password, then gone (bot)", "10.213.9.16", 22,
       "{bot} --mode password --user root --tries 1", 1, 1, 0},
      {"keyboard-interactive, known user, 3 connections", "10.213.9.17", 2222,
       "for i in 1 2 3; do sshpass -p wrong-password {ssh} "
       "-o PreferredAuthentications=keyboard-interactive {user}@{host} true; done",
       3, 3, 0},
      {"keyboard-interactive, unknown user, 2 connections", "10.213.9.18", 2222,
       "for i in 1 2; do sshpass -p wrong-password {ssh} "
       "-o PreferredAuthentications=keyboard-interactive guest@{host} true; done",
       2, 2, 0},
      {"keyboard-interactive MaxAuthTries, known user (bot)", "10.213.9.19", 2222,
       "{bot} --mode kbd --user {user} --tries 8", 6, 6, 0},
      {"keyboard-interactive MaxAuthTries, unknown user (bot)", "10.213.9.20", 2222,
       "{bot} --mode kbd --user ubnt --tries 8", 6, 6, 0},
      {"password on the keyboard-interactive port, 2 connections", "10.213.9.21", 2222,
       "for i in 1 2; do sshpass -p wrong-password {ssh} -o PreferredAuthentications=password "
       "{user}@{host} true; done",
       2, 2, 0},
      {"IPv6: wrong password, known user, 3 connections", "fd00:213:9::22", 22,
       "for i in 1 2 3; do sshpass -p wrong-password {ssh} -o PreferredAuthentications=password "
       "{user}@{host} true; done",
       3, 3, 0},
      {"IPv6: MaxAuthTries exceeded, unknown user (bot)", "fd00:213:9::23", 22,
       "{bot} --mode password --user admin --tries 8", 6, 6, 0},
      {"IPv6: keyboard-interactive, known user, 2 connections", "fd00:213:9::24", 2222,
       "for i in 1 2; do sshpass -p wrong-password {ssh} "
       "-o PreferredAuthentications=keyboard-interactive {user}@{host} true; done",
       2, 2, 0},
      {"successes: password, public key", "10.213.9.25", 22,
       "sshpass -p {password} {ssh} -o PreferredAuthentications=password {user}@{host} true; "
       "{ssh} -o BatchMode=yes -o PreferredAuthentications=publickey -i {key} {user}@{host} true",
       0, 0, 2},
      {"success: keyboard-interactive", "10.213.9.26", 2222,
       "sshpass -p {password} {ssh} -o PreferredAuthentications=keyboard-interactive "
       "{user}@{host} true",
       0, 0, 1},
      {"two wrong passwords, then the right one", "10.213.9.27", 22,
       "for p in wrong-1 wrong-2 {password}; do sshpass -p $p {ssh} "
       "-o PreferredAuthentications=password {user}@{host} true; done",
       2, 2, 1},
      {"aggressive: no SSH banner (bot)", "10.213.9.28", 22, "{bot} --mode banner", 0, 1, 0},
      {"aggressive: connect and close (bot)", "10.213.9.29", 22, "{bot} --mode silent", 0, 1, 0},
      {"aggressive: no common key exchange", "10.213.9.30", 22,
       "{ssh} -o KexAlgorithms=diffie-hellman-group1-sha1 {user}@{host} true", 0, 1, 0},
      {"aggressive: closed before authentication (bot)", "10.213.9.31", 22, "{bot} --mode prompt",
       0, 1, 0},
      {"aggressive: closed at the prompt, known user (bot)", "10.213.9.32", 22,
       "{bot} --mode none --user {user}", 0, 1, 0},
  };
  return scenarios;
}

// The scenario's command with its placeholders filled in.
inline std::string CorpusCommand(const CorpusScenario& s, const std::string& sourceDir,
                                 const std::string& userKey, const char* user,
                                 const char* password) {
  const bool v6 = std::string(s.client).find(':') != std::string::npos;
  const std::string host = v6 ? kCorpusServer6 : kCorpusServer4;
  const std::string port = std::to_string(s.port);
  const std::string bind = s.client;
  const std::map<std::string, std::string> values = {
      {"{ssh}",
       "ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
       "-o GlobalKnownHostsFile=/dev/null -o ConnectTimeout=20 -o LogLevel=QUIET "
       "-o NumberOfPasswordPrompts=1 -o IdentitiesOnly=yes -b " + bind + " -p " + port},
      {"{bot}", "/usr/bin/python3 " + sourceDir + "tests/support/sshd_bot.py --bind " + bind +
                    " --host " + host + " --port " + port},
      {"{host}", host},
      {"{port}", port},
      {"{bind}", bind},
      {"{user}", user},
      {"{password}", password},
      {"{key}", userKey},
  };
  std::string command = s.command;
  for (const auto& [name, value] : values) {
    for (size_t at = command.find(name); at != std::string::npos;
         at = command.find(name, at + value.size())) {
      command.replace(at, name.size(), value);
    }
  }
  return "{ " + command + "; } >/dev/null 2>&1";
}

struct CorpusCount {
  uint64_t failures = 0;  // attempts the auditor holds for the key
  uint64_t parsed = 0;    // attempts the logon parser handed over for the address
  uint64_t successes = 0;
};

// The counts per block key of an sshd log (its whole text, in any form the backend reads),
// read by the "sshd" backend in `mode`, the event log reader and parser, and the login
// auditor (which blocks nobody here: the threshold is out of reach).
inline std::map<std::wstring, CorpusCount> CountSshdLog(const std::string& text,
                                                         platform::SshdMode mode) {
  std::map<std::wstring, CorpusCount> counts;
  char dirTemplate[] = "/tmp/sshd-corpus-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return counts;
  const std::string path = std::string(dirTemplate) + "/auth.log";
  std::ofstream(path, std::ios::binary) << "";
  {
    class NoFirewall final : public warden::FirewallPort {
     public:
      bool EnableDroppedLogging() override { return true; }
    } firewall;
    platform::SshdEventLogOptions options;
    options.mode = mode;
    platform::SshdEventLog backend(platform::Utf8ToWide(path), platform::SystemClock(), options);
    warden::LogFormater formater;
    warden::EventLogReader reader(&backend, &formater, platform::SystemClock());
    warden::LoginAuditor auditor(nullptr, &firewall, nullptr, nullptr, platform::SystemClock());
    // Nothing ages out and nothing is blocked: the window reaches back to 1970.
    const uint32_t now = static_cast<uint32_t>(platform::SystemClock().WallSeconds());
    auditor.Configure(720, now, UINT32_MAX);
    struct Context {
      warden::LoginAuditor* auditor;
      std::map<std::wstring, CorpusCount>* counts;
    } context{&auditor, &counts};
    reader.AddListener(
        [](const warden::EventRecord&, const warden::LogonEvent& event, uint64_t time,
           void* raw) {
          auto* c = static_cast<Context*>(raw);
          const std::wstring key =
              warden::BlockKeyOf(event.clientAddress, 128).value_or(event.clientAddress);
          if (event.success) {
            ++(*c->counts)[key].successes;
          } else {
            (*c->counts)[key].parsed += event.attempts;
          }
          c->auditor->OnLogon(event, time);
        },
        &context);
    if (reader.OpenAtEnd()) {
      std::ofstream(path, std::ios::binary | std::ios::app) << text;
      while (reader.CheckPass() > 0) {
      }
    }
    for (auto& [key, count] : counts) {
      warden::FailedInfo info;
      if (auditor.Lookup(key, &info)) count.failures = info.attempts;
    }
    reader.Stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(dirTemplate, ec);
  return counts;
}

// Counts the log in both modes and sets *table to one row a scenario: expected and counted
// attempts (normal, aggressive) and successes. False when a count differs from the expected
// one, when the auditor and the parser disagree, or when a client that is no scenario's was
// counted.
inline bool CheckCorpus(const std::string& text, std::string* table) {
  const auto normal = CountSshdLog(text, platform::SshdMode::kNormal);
  const auto aggressive = CountSshdLog(text, platform::SshdMode::kAggressive);
  bool ok = true;
  char row[256];
  std::snprintf(row, sizeof row, "%-58s %-16s %9s %11s %9s\n", "scenario", "client",
                "normal", "aggressive", "accepted");
  *table = row;
  std::map<std::wstring, bool> known;
  for (const CorpusScenario& s : CorpusScenarios()) {
    const std::wstring key = *warden::BlockKeyOf(platform::Utf8ToWide(s.client), 128);
    known[key] = true;
    const CorpusCount n = normal.count(key) ? normal.at(key) : CorpusCount();
    const CorpusCount a = aggressive.count(key) ? aggressive.at(key) : CorpusCount();
    const bool same = n.failures == s.normal && a.failures == s.aggressive &&
                      n.successes == s.successes && n.parsed == n.failures &&
                      a.parsed == a.failures;
    ok = ok && same;
    std::snprintf(row, sizeof row, "%-58s %-16s %4llu/%-4u %5llu/%-5u %4llu/%-4u%s\n", s.name,
                  s.client, static_cast<unsigned long long>(n.failures), s.normal,
                  static_cast<unsigned long long>(a.failures), s.aggressive,
                  static_cast<unsigned long long>(n.successes), s.successes,
                  same ? "" : "   <-- differs");
    *table += row;
  }
  for (const auto* counted : {&normal, &aggressive}) {
    for (const auto& [key, count] : *counted) {
      if (known.count(key) == 0 && (count.failures > 0 || count.parsed > 0)) {
        ok = false;
        *table += "counted, but no scenario's: " + platform::WideToUtf8(key) + "\n";
      }
    }
  }
  return ok;
}

}  // namespace testing_support
