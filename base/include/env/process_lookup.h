// Finding running processes and what they run: image path, account, search by name or path.
#pragma once

#include <cstdint>
#include <string>

namespace env {

// Full image path of a process. Id 0 (no process) gives false at once. A process that is
// gone, or whose image this account may not read, gives false with a debug line.
bool GetProcessFilepath(uint32_t pid, std::wstring* path);

// Id of the first process other than the caller whose image name (fullPath false) or full
// image path (fullPath true, trimmed of blanks) equals nameOrPath without regard to case;
// 0 when none matches. The image name is the file name of the image path, or the kernel's
// command name for a process whose image this account may not read. A process whose program
// file an update replaced still runs the old file, now under its backup name (or deleted): it
// is found under the program's own path (see ProgramPathOfImage).
uint32_t FindProcessIDByFilename(const wchar_t* nameOrPath, bool fullPath);

// The path a process's image stands for: the image path without the ".<digits>.older" that the
// updater's backup name adds ("/opt/corvane/Corvane.1700000000.older" is "/opt/corvane/Corvane").
std::wstring ProgramPathOfImage(const std::wstring& imagePath);

// Account name of the process's effective user ("system" for root). False when the process
// is gone or its user has no account.
bool GetProcessUsername(uint32_t pid, std::wstring* name);

}  // namespace env
