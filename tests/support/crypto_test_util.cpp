/*
 * Starts outside programs with redirected standard streams and turns the outcome into exit codes
 * and strings, so a test can set results made by openssl beside its own. The two openssl helpers
 * work alike: input goes to a scratch file, RunTool blocks until the child ends, and the output
 * file is read back. Scratch names are fixed, so calls that overlap in time need different work
 * folders. The log readers are separate: one splits a log file into entries, the other filters
 * those by level.
 */
#include "tests/support/crypto_test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/support/temp_install.h"

extern char** environ;

namespace testing_support {

std::string TestKeyPath(const std::string& name) {
  return std::string(CORVANE_SOURCE_DIR) + "tests/support/keys/" + name;
}

std::string TestKeyText(const std::string& name) { return ReadFileOrEmpty(TestKeyPath(name)); }

int RunTool(const std::vector<std::string>& argv, const std::string& stdinPath,
            const std::string& stdoutPath) {
  // The pointers borrow the strings of argv, which outlive the spawn, and the null entry marks the
  // end of the list. argv must hold at least the program name, since args[0] is what gets looked
  // up.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1,
                                   stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A child ended by a signal fails WIFEXITED and gives -1, which no real exit code (0 to 255) can
  // equal.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string OpensslPrivateKeyEnvelope(const std::string& plain, const std::string& privateKeyPath,
                                      const std::string& workDir) {
  const uint32_t n = static_cast<uint32_t>(plain.size());
  // Low byte first: a length of 300 (0x12C) becomes 2C 01 00 00.
  std::string envelope = {static_cast<char>(n), static_cast<char>(n >> 8),
                          static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  // PKCS#1 v1.5 padding needs at least 11 bytes of a 256-byte block, which leaves 245. A plain
  // text of 500 bytes is cut into 245, 245 and 10, giving an envelope of 4 + 3 * 256 = 772 bytes.
  // An empty one gives just the four length bytes.
  for (size_t at = 0; at < plain.size(); at += 245) {
    WriteBytes(workDir + "chunk.bin", plain.substr(at, 245));
    // pkeyutl signs only digest-sized input; rsautl takes any chunk that fits the padding.
    if (RunTool({"openssl", "rsautl", "-sign", "-pkcs", "-inkey", privateKeyPath, "-in",
                 workDir + "chunk.bin", "-out", workDir + "block.bin"}) != 0) {
      return std::string();
    }
    const std::string block = ReadFileOrEmpty(workDir + "block.bin");
    // A block is as long as the key's modulus, so a key that is not 2048 bits ends here.
    if (block.size() != 256) return std::string();
    envelope += block;
  }
  return envelope;
}

std::string OpensslPrivateKeyDecrypt(const std::string& block, const std::string& privateKeyPath,
                                     const std::string& workDir) {
  WriteBytes(workDir + "cipher.bin", block);
  if (RunTool({"openssl", "pkeyutl", "-decrypt", "-inkey", privateKeyPath, "-pkeyopt",
               "rsa_padding_mode:pkcs1", "-in", workDir + "cipher.bin", "-out",
               workDir + "plain.bin"}) != 0) {
    return std::string();
  }
  return ReadFileOrEmpty(workDir + "plain.bin");
}

std::vector<LogEntry> ReadLogEntries(const std::string& binDir) {
  std::vector<LogEntry> entries;
  for (const std::string& line : ReadCrlfLines(binDir + "log/mylog.log")) {
    // "MMDD HHMMSS LEVEL [module:file:line] tid message"
    if (line.size() < 19) continue;
    LogEntry e;
    // The date (4), the time (6) and a blank after each put the level at column 12. It is padded
    // to five characters, so "INFO " is trimmed to "INFO".
    e.level = line.substr(12, 5);
    while (!e.level.empty() && e.level.back() == ' ') e.level.pop_back();
    const size_t open = line.find('[', 17);
    const size_t close = line.find("] ", 17);
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string where = line.substr(open + 1, close - open - 1);
    // Two colons mean a module: "core:main.cpp:12" gives "core", while "main.cpp:12" leaves the
    // module empty.
    const size_t colon = where.find(':');
    // Only merged logs name the module; an unmerged one starts with the file name.
    if (colon != std::string::npos && where.find(':', colon + 1) != std::string::npos) {
      e.module = where.substr(0, colon);
    }
    // The tid starts two past the "]" and ends at the next blank; the rest is the message, blanks
    // included.
    const size_t afterTid = line.find(' ', close + 2);
    if (afterTid == std::string::npos) continue;
    e.message = line.substr(afterTid + 1);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::string> LogMessages(const std::string& binDir, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& e : ReadLogEntries(binDir)) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

}  // namespace testing_support
