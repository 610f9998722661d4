// Helpers of the encoding and cipher tests: the test keys, outside tools run on temp files,
// and the messages of a staged installation's log.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Absolute path of tests/support/keys/<name>.
std::string TestKeyPath(const std::string& name);
// Contents of a test key file (the PEM text).
std::string TestKeyText(const std::string& name);

// Runs argv[0] (looked up in PATH) with the fixed arguments, stdin from stdinPath (or
// /dev/null when empty), stdout into stdoutPath (or /dev/null), stderr to /dev/null. Returns
// the exit status, or -1 when the program could not be started or did not exit normally.
int RunTool(const std::vector<std::string>& argv, const std::string& stdinPath = "",
            const std::string& stdoutPath = "");

void WriteBytes(const std::string& path, const std::string& bytes);

// An RSA envelope (4-byte little-endian length, 256-byte blocks of up to 245 plain bytes)
// made block by block with `openssl rsautl -sign` (PKCS#1 v1.5, no digest) and the private
// key at privateKeyPath; scratch files go to workDir (with a trailing '/'). Empty when a
// block could not be made.
std::string OpensslPrivateKeyEnvelope(const std::string& plain, const std::string& privateKeyPath,
                                      const std::string& workDir);
// Plain bytes of one 256-byte block opened with `openssl pkeyutl -decrypt` (PKCS#1 v1.5).
// Empty when the tool refused the block.
std::string OpensslPrivateKeyDecrypt(const std::string& block, const std::string& privateKeyPath,
                                     const std::string& workDir);

// One line of <bin dir>log/mylog.log: "MMDD HHMMSS LEVEL [module:file:line] tid message".
struct LogEntry {
  std::string level;  // "DEBUG", "INFO", "ERROR"
  std::string module;
  std::string message;  // with the " E<code>" suffix when the line carries a code
};
std::vector<LogEntry> ReadLogEntries(const std::string& binDir);
// Messages of the entries at the given level, in order.
std::vector<std::string> LogMessages(const std::string& binDir, const std::string& level);

}  // namespace testing_support
