/*
 * Gathers the files matching a list of patterns in a temporary folder, has 7z pack that folder
 * into a zip and deletes it again. Secret values are replaced in the copies before packing, so the
 * installed files stay untouched, and a copy that cannot be cleaned is deleted instead of packed.
 * RunTool carries the time limit and exit code handling for any external tool, while Collect
 * decides what its failure means.
 */
#include "corvane/agent/infocollector.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "base/include/platform/codec.h"
#include "base/include/platform/dir_files.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/process.h"
#include "base/include/platform/profile.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"

namespace {
constexpr uint32_t kNoExitCode = 0xFFFFFFFFu;
constexpr uint32_t kPackLimitSeconds = 60;

// Settings that are secrets: a diagnosis archive carries every line of such a key (in any
// section, duplicates too, any case) with kRemoved as its value, so that the archive, wherever
// it is posted and kept, holds no password.
struct IniSecret {
  const wchar_t* file;
  const char* key;
};
constexpr IniSecret kSecrets[] = {{L"SystemConfig.ini", "policypwd"}};
constexpr std::string_view kRemoved = "(removed)";
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// Compares the text before the first '=' without case and without surrounding spaces, so "
// PolicyPwd = x" matches "policypwd". A line without '=' is no key line, and a longer key that
// merely contains the name does not match.
bool IsKeyLine(std::string_view line, std::string_view key) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = line.substr(0, eq);
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return platform::EqualsNoCase(platform::Utf8ToWide(name), platform::Utf8ToWide(key));
}

// False (logged) when the copy could not be cleaned.
bool RedactSecrets(const std::wstring& name, const std::wstring& copy) {
  for (const IniSecret& secret : kSecrets) {
    // A file with no entry in kSecrets skips every pass and returns true with its copy unread.
    if (!platform::EqualsNoCase(name, secret.file)) continue;
    std::string text;
    if (!platform::ReadWholeFile(copy, &text, kMaxConfigBytes)) {
      LOG_ERROR_CODE(platform::LastError(), L"read [%ls] failed.", copy.c_str());
      return false;
    }
    std::string cleaned;
    bool changed = false;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      // The line keeps its newline, and a last line without one ends at text.size(). Each pass
      // therefore takes at least one character, which ends the loop and makes line.back() valid
      // below.
      end = end == std::string::npos ? text.size() : end + 1;
      std::string_view line(text.data() + at, end - at);
      if (IsKeyLine(line, secret.key)) {
        const size_t eq = line.find('=');
        const bool crlf = line.size() >= 2 && line.substr(line.size() - 2) == "\r\n";
        const std::string_view ending = crlf ? "\r\n" : line.back() == '\n' ? "\n" : "";
        // Keeps the key as written and the line's own ending: "policypwd=abc\r\n" becomes
        // "policypwd=(removed)\r\n". A value that itself contains '=' is dropped whole, because
        // the cut is at the first one.
        cleaned.append(line.substr(0, eq + 1)).append(kRemoved).append(ending);
        changed = true;
      } else {
        cleaned.append(line);
      }
      at = end;
    }
    // A copy without a secret is not rewritten. When writing fails the copy may still hold the
    // secret, so false makes Collect delete it.
    if (changed && !platform::WriteFileAtomically(copy, cleaned)) {
      LOG_ERROR_CODE(platform::LastError(), L"remove [%s] from [%ls] failed.", secret.key,
                     copy.c_str());
      return false;
    }
  }
  return true;
}
}  // namespace

bool RunTool(const std::wstring& program, const std::vector<std::wstring>& args,
             uint32_t limitSeconds, uint32_t* exitCode) {
  *exitCode = kNoExitCode;
  std::vector<std::wstring> argv;
  argv.reserve(args.size() + 1);
  // By convention argv[0] is the program itself; the caller's arguments start at index 1.
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions options;
  options.hidden = true;
  options.searchPath = false;
  platform::ChildProcess child;
  if (!platform::SpawnProcess(program, argv, options, &child)) return false;
  uint32_t code = 0;
  // The cast comes before the multiplication so that a large limit does not wrap in 32 bits. Every
  // result but kSignaled ends the child, and *exitCode keeps kNoExitCode.
  if (child.Wait(static_cast<int64_t>(limitSeconds) * 1000, &code) !=
      platform::WaitResult::kSignaled) {
    child.Kill();
    return false;
  }
  *exitCode = code;
  return true;
}

// Only for reading: RunTool hands the vector itself to the process, so this quoting does not
// affect how a tool sees its arguments.
std::wstring ToolCommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = L"\"" + program + L"\"";
  for (const std::wstring& a : args) line += L" \"" + a + L"\"";
  return line;
}

std::vector<std::wstring> LogUploadPatterns() {
  // "*" stands for every file, as "*.*" does in the folder listings of the Windows tools.
  return {L"version.ini", L"dmp/*", L"log/*.log", L"config/*"};
}

InfoCollector::InfoCollector(std::wstring baseDir, std::vector<std::wstring> patterns,
                             std::wstring sevenZip, const platform::Clock& clock)
    : baseDir_(std::move(baseDir)),
      patterns_(std::move(patterns)),
      sevenZip_(std::move(sevenZip)),
      clock_(clock) {}

int InfoCollector::Collect(const std::wstring& archivePath) {
  struct Match {
    std::wstring path;
    std::wstring name;
  };
  std::vector<Match> matches;
  for (const std::wstring& pattern : patterns_) {
    const size_t slash = pattern.rfind(L'/');
    const std::wstring folder =
        baseDir_ + (slash == std::wstring::npos ? L"" : pattern.substr(0, slash + 1));
    const std::wstring namePattern =
        slash == std::wstring::npos ? pattern : pattern.substr(slash + 1);
    std::vector<std::wstring> names;
    platform::ListMatchingFiles(folder, namePattern, &names);  // a missing folder adds nothing
    // The bare name is kept beside the path because all copies land side by side in one flat
    // folder.
    for (const std::wstring& n : names) matches.push_back({folder + n, n});
  }

  const std::wstring tempDir = baseDir_ + L"info_" + std::to_wstring(clock_.WallSeconds());
  if (!platform::MakeDirs(tempDir)) {
    LOG_ERROR_CODE(platform::LastError(), L"createdir [%ls] failed", tempDir.c_str());
    return 0;
  }
  int copied = 0;
  for (const Match& m : matches) {
    const std::wstring target = tempDir + L"/" + m.name;
    // Pattern order decides between equal names: with LogUploadPatterns, log/a.log is copied
    // before config/a.log, whose copy then fails, is logged and is not counted.
    if (platform::CopyFileNoReplace(m.path, target)) {
      if (RedactSecrets(m.name, target)) {
        ++copied;
      } else {
        DeleteFileIgnoreReadonly(target.c_str());
      }
    } else {
      LOG_ERROR_CODE(platform::LastError(), L"copy [%ls] to [%ls] failed.", m.path.c_str(),
                     target.c_str());
    }
  }
  // Without any copy there is nothing to pack, so 7z is not started; the folder is still removed
  // and the result is still 1.
  if (copied == 0) {
    LOG_ERROR(L"no collectfile is copied to tempdir");
  } else {
    // The 7z command "a" adds to an existing archive, so an older file has to go first or its
    // entries would stay in the new zip. If the rename fails, the second delete removes the file
    // under its original name.
    if (platform::PathExists(archivePath)) {
      const std::wstring aside = archivePath + L"." + std::to_wstring(clock_.WallSeconds());
      std::rename(platform::NativePath(archivePath).c_str(), platform::NativePath(aside).c_str());
      DeleteFileIgnoreReadonly(aside.c_str());
      DeleteFileIgnoreReadonly(archivePath.c_str());
    }
    // Every argument is its own argv entry; the archive path is absolute, so 7z never reads it
    // as a switch.
    const std::vector<std::wstring> args = {L"a", L"-tzip", archivePath, tempDir + L"/*"};
    uint32_t code = kNoExitCode;
    // A start failure, a timeout and a nonzero exit code all end here. The first two log
    // 4294967295, the value of kNoExitCode.
    if (!RunTool(sevenZip_, args, kPackLimitSeconds, &code) || code != 0) {
      LOG_ERROR(L"7z collectfile failed [%ls] ret %u", ToolCommandLine(sevenZip_, args).c_str(),
                code);
    }
  }
  DeleteDir(tempDir.c_str());
  return 1;
}
