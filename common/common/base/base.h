// Public contract of libbase.so: scheduler, threads and utilities shared by all deliverables.
// Each group below is one facility; BOOL results are 1 (success) or 0.
#pragma once

#include <cstdint>

#include "base/include/platform/named_objects.h"
#include "common/common/export.h"
#include "common/common/mem/arraydata.h"
#include "common/common/mem/mystring.h"

#if defined(CORVANE_BUILDING_BASE)
#define BASE_API CORVANE_EXPORT_SYMBOL
#else
#define BASE_API CORVANE_IMPORT_SYMBOL
#endif

// The shape of every routine handed to base: one pointer-sized parameter, a 32-bit result.
typedef uint32_t (*BThreadRoutine)(void* param);

// ---------------------------------------------------------------------------------------------
// Task manager
// ---------------------------------------------------------------------------------------------

enum TaskType : int { TaskOnce = 0, TaskPeriodic = 1, TaskWeekly = 2, TaskMonthly = 3 };

// The schedule block: ten 32-bit words passed by value. See the Make*Condition helpers.
struct TaskCondition {
  uint32_t words[10];
};

// Once / periodic: countdown and period in scheduler passes (about one a second).
inline TaskCondition MakePeriodicCondition(int64_t countdown, int64_t period, bool runInPool,
                                           bool allowOverlap) {
  TaskCondition c{};
  c.words[0] = static_cast<uint32_t>(static_cast<uint64_t>(countdown));
  c.words[1] = static_cast<uint32_t>(static_cast<uint64_t>(countdown) >> 32);
  c.words[2] = static_cast<uint32_t>(static_cast<uint64_t>(period));
  c.words[3] = static_cast<uint32_t>(static_cast<uint64_t>(period) >> 32);
  c.words[8] = runInPool ? 1 : 0;
  c.words[9] = allowOverlap ? 1 : 0;
  return c;
}
// Weekly: weekdays[0] is Sunday; non-zero = run that day at hour:minute:second local time.
inline TaskCondition MakeWeeklyCondition(int hour, int minute, int second,
                                         const uint32_t weekdays[7], bool runInPool,
                                         bool allowOverlap) {
  TaskCondition c{};
  c.words[0] = static_cast<uint32_t>(hour & 0xFF) | (static_cast<uint32_t>(minute & 0xFF) << 8) |
               (static_cast<uint32_t>(second & 0xFF) << 16);
  for (int i = 0; i < 7; ++i) c.words[1 + i] = weekdays[i];
  c.words[8] = runInPool ? 1 : 0;
  c.words[9] = allowOverlap ? 1 : 0;
  return c;
}
// Monthly: dayOfMonth 0 = every day.
inline TaskCondition MakeMonthlyCondition(int dayOfMonth, int hour, int minute, int second,
                                          bool runInPool, bool allowOverlap) {
  TaskCondition c{};
  c.words[0] = static_cast<uint32_t>(dayOfMonth & 0xFF) |
               (static_cast<uint32_t>(hour & 0xFF) << 8) |
               (static_cast<uint32_t>(minute & 0xFF) << 16) |
               (static_cast<uint32_t>(second & 0xFF) << 24);
  c.words[8] = runInPool ? 1 : 0;
  c.words[9] = allowOverlap ? 1 : 0;
  return c;
}

BASE_API int InitBaseTask();
BASE_API void DeinitBaseTask();
// Returns the new task id, or 0.
BASE_API uint32_t BaseRegisterTask(int type, TaskCondition condition, BThreadRoutine routine,
                                   void* param, const wchar_t* name);
BASE_API void BaseUnregisterTask(uint32_t id);
BASE_API int BasePauseTask(uint32_t id);
BASE_API int BaseResumeTask(uint32_t id);
BASE_API int BaseSetTaskCondition(uint32_t id, int type, TaskCondition condition);

// ---------------------------------------------------------------------------------------------
// Threads, repeat tasks, disposable threads, event waiter
// ---------------------------------------------------------------------------------------------

typedef void* HREPEATTASK;
// Called on the event waiter's thread; returning 0 stops the chain for this signal.
typedef int (*EventNotifyCallback)(const wchar_t* eventName, void* userData);

BASE_API int CreateBThread(BThreadRoutine routine, void* param, const wchar_t* name,
                           uint32_t* threadId);
BASE_API int CreateBQueueThread(BThreadRoutine routine, void* param, const wchar_t* name);
BASE_API void WaitForBThread(uint32_t threadId, uint32_t timeoutMs);
BASE_API void SetCacheThreadException(int flag);

// interval in seconds, or -1: run once after firstDelay and then only when triggered.
BASE_API HREPEATTASK InitRepeatTask(BThreadRoutine routine, void* param, const wchar_t* name,
                                    uint32_t firstDelay, int32_t interval,
                                    const wchar_t* eventName,
                                    const platform::SecurityAttributes* eventAttributes);
BASE_API int StartRepeatTask(HREPEATTASK task);
BASE_API uint32_t StopRepeatTask(HREPEATTASK task);
BASE_API void RemoveRepeatTask(HREPEATTASK task);
BASE_API int ExecRepeatTaskImmediately(HREPEATTASK task);
BASE_API int IsRepeatTaskRunning(HREPEATTASK task);

BASE_API int InitDisposableThread();
BASE_API void AddDisposableThread(BThreadRoutine routine, void* param, uint32_t delay,
                                  const wchar_t* memo);
BASE_API int InitEventWaiter();
BASE_API int AddTriggeredEventNotify(const wchar_t* eventName, EventNotifyCallback callback,
                                     void* userData);
BASE_API void DeinitBase();

// ---------------------------------------------------------------------------------------------
// Process, service and system utilities
// ---------------------------------------------------------------------------------------------

// True when this process created the named mutex first; it is held until the process ends.
BASE_API int CheckSingleRunning(const wchar_t* mutexName);
// Attributes that open an object to everyone, or null when they could not be built.
BASE_API const platform::SecurityAttributes* GetSharedSA();

// Runs application (a path) or the program named first on commandLine (Windows quoting rules,
// never through a shell) with standard streams on /dev/null and no terminal. Without wait:
// true once started. With wait: limitSeconds 0 waits without end, n > 0 kills the process
// after n seconds and gives false. When it ended: the code goes to *exitCode (true), or
// without exitCode the result is whether the code was 0.
BASE_API int HiddenExecute(const wchar_t* application, const wchar_t* commandLine, int wait,
                           uint32_t limitSeconds, uint32_t* exitCode);
// Starts a program as this process's account; hide as HiddenExecute, otherwise it shares our
// standard streams. With wait, limitSeconds -1 waits without end, else that many seconds.
BASE_API int CreateProcessAsCurrentUser(const wchar_t* application, const wchar_t* commandLine,
                                        int hide, int wait, int32_t limitSeconds,
                                        uint32_t* exitCode);
// Full image path of a process; *path is written only on success.
BASE_API int GetProcessFilepath(uint32_t pid, MyStringW* path);
// First process other than the caller with that image name (or full path); 0 when none.
BASE_API uint32_t FindProcessIDByFilename(const wchar_t* nameOrPath, int compareFullPath);
// Account name of the process's user ("system" for root).
BASE_API int GetProcessUsername(uint32_t pid, MyStringW* name);

// Service start types (the Windows numbers); see service_control.h for the systemd mapping.
enum ServiceStartType : uint32_t {
  kServiceAutoStart = 2,
  kServiceDemandStart = 3,
  kServiceDisabled = 4
};
// True when the service is running or starting.
BASE_API int IsServiceRunning(const wchar_t* serviceName);
BASE_API int QueryServiceStartType(const wchar_t* serviceName, uint32_t* startType);
// True when the service already has or now has that start type.
BASE_API int SetServiceStartType(const wchar_t* serviceName, uint32_t startType);
// True when the service runs, already or within 30 s of starting it.
BASE_API int LaunchService(const wchar_t* serviceName);

// Windows version code (0 here: none of the Windows versions) and the description of a code.
BASE_API int GetWindowsVersion();
BASE_API const wchar_t* GetWindowsVersionDesc(int code);
BASE_API int IsWow64();
BASE_API int IsX64Process();
// Special folders (types and ids in environment_special_dirs.h); null when there is none.
// The paths are cached and stay valid for the life of the process.
BASE_API const wchar_t* GetSpecialDir(int type);
BASE_API const wchar_t* GetCSidlDir(int csidl);

// ---------------------------------------------------------------------------------------------
// Encoding, hashing and time utilities
// ---------------------------------------------------------------------------------------------

// A file time: 100-ns intervals since 1601-01-01 00:00:00 UTC, in two 32-bit halves.
struct FileTime {
  uint32_t lowDateTime;
  uint32_t highDateTime;
};
inline uint64_t FileTimeToU64(FileTime t) {
  return (static_cast<uint64_t>(t.highDateTime) << 32) | t.lowDateTime;
}
inline FileTime U64ToFileTime(uint64_t v) {
  return FileTime{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

// The stopwatch of BeginCounter/EndCounter. position is "[file:line]" of the start (empty
// for an empty file name); startMs is the wall time of the start in milliseconds.
struct Counter {
  MyStringW position;
  int64_t startMs = 0;
};

// Results are handed back in MyString/ArrayData records allocated with MyAlloc; the caller
// releases them (the record's destructor does). A record is replaced only on success.

// 32 lower-case hex digits of the MD5 of length bytes. False when data or md5 is null.
BASE_API int GetMD5(const void* data, uint32_t length, MyStringW* md5);
// MD5 of a whole file. False when an argument is null or the file cannot be opened or read
// to its end (logged with the system error code).
BASE_API int GetFileMD5(const wchar_t* path, MyStringW* md5);
// Two lower-case hex digits per byte, high half first; does nothing when an argument is null.
BASE_API void Byte2HEX(const void* bytes, uint32_t length, MyStringW* hex);
// Converts min(characters / 2, length) digit pairs into buffer. Returns the bytes written, or
// 0 at the first character that is not a hex digit (or when an argument is null).
BASE_API uint32_t HEX2Byte(const wchar_t* text, uint8_t* buffer, uint32_t length);
// Base64 with a CR LF after every complete 76-character line. False when data or out is null
// or length <= 0.
BASE_API int EncodeBase64(const void* data, int32_t length, MyStringW* out);
// Decodes Base64, skipping every character outside the alphabet, into an array of exactly the
// decoded length. False when an argument is null or decoding fails (out then untouched).
BASE_API int DecodeBase64(const wchar_t* text, ArrayData<uint8_t>* out);
// UTF-8 <-> wide text; invalid sequences become U+FFFD. False when an argument is null.
BASE_API int Utf82Unicode(const char* utf8, MyStringW* out);
BASE_API int Unicode2Utf8(const wchar_t* text, MyStringA* out);
// Whole seconds since 1970-01-01 UTC of a file time (the fraction is dropped). False, logged,
// for moments outside 1970-01-01 .. 3000-12-31 23:59:59 UTC or a null argument.
BASE_API int Filetime2Time(const FileTime* fileTime, int64_t* seconds);
// File time of whole seconds since 1970-01-01 UTC. False for seconds outside the same range or
// a null out.
BASE_API int Time2Filetime(int64_t seconds, FileTime* fileTime);
// Starts a stopwatch at the caller's source position. False when counter is null.
BASE_API int BeginCounter(const char* sourceFile, int sourceLine, Counter* counter);
// Milliseconds since BeginCounter; with log set, logs "TIMECOUNTER: [name] from [start] to
// [here]. N ms" at info level. -1 when counter is null, or log is set and name is null.
BASE_API int64_t EndCounter(const wchar_t* name, const char* sourceFile, int sourceLine,
                            const Counter* counter, int log);

#define BEGIN_COUNTER(counter) BeginCounter(__FILE__, __LINE__, &(counter))
#define END_COUNTER(name, counter) EndCounter((name), __FILE__, __LINE__, &(counter), 1)

// ---------------------------------------------------------------------------------------------
// File and download utilities
// ---------------------------------------------------------------------------------------------

// Paths use '/'; read-only means the owner has no write permission; links inside a tree are
// removed as links, never followed (details in base/include/file/file_manager.h).
// True when the folder exists afterwards (created with all missing parents).
BASE_API int MakeUpDirs(const wchar_t* path);
// True when the file is gone (also when there was none), read-only or not.
BASE_API int DeleteFileIgnoreReadonly(const wchar_t* path);
// True when the folder and its contents are gone.
BASE_API int DeleteDir(const wchar_t* path);
// Deletes the folder's files; recurse: also its sub-folders; removeFolder: then the folder.
// True unless removing the folder itself failed.
BASE_API int CleanDir(const wchar_t* path, int recurse, int removeFolder);
// Moves a file or folder to the user's trash (freedesktop.org: files/ and info/*.trashinfo).
// Both arguments are required; true when it is in the trash or did not exist.
BASE_API int DeleteFileOrDirToRecyle(const wchar_t* path, const wchar_t* title);
// True when at least one file or folder matches ('*' and '?' in the last part of the path).
BASE_API int FileExists(const wchar_t* pattern);
// A field of the version data our binaries carry: 0 Comments, 1 InternalName, 2 ProductName,
// 3 CompanyName, 4 LegalCopyright, 5 ProductVersion, 6 FileDescription, 7 LegalTrademarks,
// 8 PrivateBuild, 9 FileVersion, 10 OriginalFilename, 11 SpecialBuild.
BASE_API int GetFileVersionData(const wchar_t* path, int number, MyStringW* out);
// Downloads url (http or https) to dest, creating its folder; with an expected MD5 of exactly
// 32 characters the file must match it (without regard to case). The file stays on failure.
BASE_API int HttpDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5);
// The same through the bin dir's curl tool, started with an argument vector; backslashes in
// the URL become slashes. limitSeconds 0: no time limit.
BASE_API int CurlDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5,
                              uint32_t limitSeconds);

// ---------------------------------------------------------------------------------------------
// Access rights, firewall exception and shortcuts
// ---------------------------------------------------------------------------------------------

// Grants an account access to a file or folder through its ACL, replacing the account's own
// entry; on a folder new contents inherit it. "Everyone" is all users (the "other" class);
// the mask mapping is in common/common/base/access_mask.h. Failures are printed on stdout.
BASE_API int AddAccessRights(const wchar_t* path, const wchar_t* account, uint32_t mask);
// The same for a folder and everything below it (links are not followed); read-only files
// become writable for their owner.
BASE_API void AddDirAccessRights(const wchar_t* folder, const wchar_t* account, uint32_t mask);
// Linux firewalls do not filter by program: nothing to add, true for valid arguments.
BASE_API int AddFirewallException(const wchar_t* programPath, const wchar_t* name);
// Writes a shortcut (a desktop entry file) at linkPath that starts target with arguments.
BASE_API int CreateLink(const wchar_t* target, const wchar_t* linkPath, const wchar_t* arguments);
// Keeps "<name>.desktop" in the user's autostart folder starting target with arguments
// (enable), or deletes it (disable). An entry that already matches is not rewritten.
BASE_API int SetAutoStart(const wchar_t* name, const wchar_t* target, int enable,
                          const wchar_t* arguments);
