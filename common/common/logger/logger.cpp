// liblogger.so: levelled per-name log files under <bin dir>log/.
#include "common/common/logger/logger.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>
#include <unistd.h>

#include "base/include/platform/clock.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/paths.h"
#include "base/include/platform/profile.h"
#include "base/include/platform/self.h"
#include "base/include/platform/wide_format.h"
#include "common/common/logger/line_site.h"
#include "common/common/logger/log_line.h"
#include "common/common/logger/logger_state.h"

namespace logger {
namespace {

class Logger {
 public:
  static Logger& Instance() {
    // Never destroyed: threads may still log while the process exits; the exit handler only
    // closes the files and stops further writes.
    static Logger* instance = [] {
      auto* l = new Logger();
      std::atexit([] { Instance().OnProcessExit(); });
      return l;
    }();
    return *instance;
  }

  void Init(const wchar_t* logName, const wchar_t* moduleName) {
    std::lock_guard<std::mutex> lock(mu_);
    if (logName != nullptr) defaultLogName_ = logName;
    if (moduleName != nullptr) moduleName_ = moduleName;
  }

  // Computed once; later calls take no lock. A published string is never changed or freed
  // (a test reset publishes a new one), so a pointer handed out stays valid.
  const wchar_t* BinDir() {
    if (const std::wstring* dir = binDir_.load(std::memory_order_acquire)) return dir->c_str();
    std::wstring module;
    {
      std::lock_guard<std::mutex> l(mu_);
      module = moduleName_;
    }
    std::lock_guard<std::mutex> lock(binDirMu_);
    if (const std::wstring* dir = binDir_.load(std::memory_order_relaxed)) return dir->c_str();
    std::wstring computed;
    if (!module.empty()) computed = platform::LoadedModuleDir(module);
    if (computed.empty()) computed = platform::BinDir();
    binDirs_.push_back(std::make_unique<const std::wstring>(std::move(computed)));
    const std::wstring* dir = binDirs_.back().get();
    binDir_.store(dir, std::memory_order_release);
    return dir->c_str();
  }

  void SetConsole(bool on) { console_ = on; }

  void SetPrefix(const wchar_t* prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    prefix_ = prefix ? prefix : L"";
  }

  int Write(int level, const char* moduleArg, const char* sourcePath, int sourceLine,
            uint32_t errorCode, const wchar_t* format, va_list args) {
    EnsureConfig();
    if (level < threshold_.load(std::memory_order_relaxed)) return 1;

    // Per-thread scratch space: the hot path allocates nothing once warmed up. Trivially
    // destructible, so lines logged while the process exits still have it.
    thread_local LineBuffer line;

    if (sourcePath == nullptr) sourceLine = 0;
    const bool merged = merge_.load(std::memory_order_relaxed);
    const uint32_t threadId = platform::CurrentThreadId();
    LineSource unremembered;  // only for a site too long to remember
    std::string_view module;
    if (const LineSite* site = SiteFor(moduleArg, sourcePath, sourceLine, level, merged, threadId)) {
      line.Clear();
      line.Append(std::string_view(CachedLineTime().text, kTimeTextBytes));
      line.Append(site->head());
      module = site->module();
    } else {
      unremembered = SourceOf(moduleArg, sourcePath);
      module = unremembered.module;
      const LineFields fields{CachedLineTime().local, level, module, unremembered.fileName,
                              sourceLine, threadId, {}, errorCode};
      if (!BeginLine(fields, merged, &line)) return 0;
    }
    if (format != nullptr) {
      // Straight into the line: a message longer than 1023 characters is cut there, and a
      // bad format keeps what was formatted. One that does not fit the line is not written.
      const platform::Utf8Result message =
          platform::FormatUtf8V(line.tail(), line.room(), kMaxMessageChars, format, args);
      if (message.outOfRoom) return 0;
      line.Advance(message.bytes);
    }
    if (!EndLine(errorCode, &line)) return 0;

    const bool byModule = !merged && !module.empty();
    if (FilterLogFn filter = filterFn_.load(std::memory_order_acquire)) {
      std::wstring name = byModule ? LogNameOf(module) : DefaultLogName();
      if (filter(level, line.c_str(), name.c_str(), sourcePath, sourceLine) == 0) return 1;
    }

    LogFile* file = byModule ? FileForModule(module) : FileFor(std::wstring());
    if (file == nullptr || !file->Append(line.view())) return 0;
    if (console_) {
      ssize_t ignored = ::write(STDOUT_FILENO, line.data, line.size);
      (void)ignored;
    }
    return 1;
  }

  void Reset() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++generation_;
      // Files are closed but kept alive: a thread may still be writing through one.
      for (auto& entry : files_) {
        entry.second->Close();
        retired_.push_back(std::move(entry.second));
      }
      files_.clear();
      defaultLogName_ = L"mylog";
      moduleName_.clear();
      prefix_.clear();
      logDir_.clear();
      console_ = false;
      closed_ = false;
    }
    {
      // Separate from mu_: loading the config takes configMu_ and then mu_ (via BinDir).
      std::lock_guard<std::mutex> config(configMu_);
      filterFn_ = nullptr;
      configLoaded_.store(false);
    }
    std::lock_guard<std::mutex> lock(binDirMu_);
    binDir_.store(nullptr);  // the old string stays allocated: others may still hold it
  }

 private:
  // Local time, converted and written out once per wall-clock second per thread.
  struct LineTime {
    platform::LocalTime local;
    char text[kTimeTextBytes];  // "MMDD hhmmss "
  };
  static const LineTime& CachedLineTime() {
    thread_local int64_t cachedSecond = -1;
    thread_local LineTime cached{};
    const int64_t second = platform::CoarseWallMs() / 1000;
    if (second != cachedSecond) {
      cached.local = platform::Clock::ToLocal(second * 1000);
      LineBuffer text;
      BeginLineAt(cached.local, &text);
      std::memcpy(cached.text, text.data, kTimeTextBytes);
      cachedSecond = second;
    }
    return cached;
  }

  static std::wstring LogNameOf(std::string_view moduleName) {
    std::wstring name = platform::Utf8ToWide(moduleName);
    if (!name.empty() && name.front() == 0xFEFF) name.erase(0, 1);
    return name;
  }

  // The file of a module's own log, remembered per thread for the module it logged last.
  LogFile* FileForModule(std::string_view moduleName) {
    // Plain arrays: thread_local state must stay valid while the process exits.
    thread_local char lastModule[64];
    thread_local size_t lastModuleSize = 0;
    thread_local LogFile* lastFile = nullptr;
    thread_local uint64_t lastGeneration = 0;
    const uint64_t generation = generation_.load();
    if (lastFile != nullptr && lastGeneration == generation &&
        std::string_view(lastModule, lastModuleSize) == moduleName)
      return lastFile;
    LogFile* file = FileFor(LogNameOf(moduleName));
    if (file == nullptr || moduleName.size() > sizeof(lastModule)) return file;
    std::memcpy(lastModule, moduleName.data(), moduleName.size());
    lastModuleSize = moduleName.size();
    lastFile = file;
    lastGeneration = generation;
    return file;
  }

  std::wstring DefaultLogName() {
    std::lock_guard<std::mutex> lock(mu_);
    return defaultLogName_;
  }

  void EnsureConfig() {
    if (configLoaded_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(configMu_);
    if (configLoaded_.load(std::memory_order_relaxed)) return;
    LoadConfig();
    configLoaded_.store(true, std::memory_order_release);
  }

  // REQUIRES: configMu_ held.
  void LoadConfig() {
    const std::wstring ini = std::wstring(BinDir()) + L"config/log.ini";
    const LoggerConfig config =
        ParseLoggerConfig(platform::GetProfileString(ini, L"logger", L"loglevel", L"info", 260),
                          platform::GetProfileString(ini, L"logger", L"merge", L"true", 260),
                          platform::GetProfileString(ini, L"logger", L"filter", L"false", 260));
    threshold_.store(config.threshold);
    merge_.store(config.merge);
    if (!config.filter) return;
    const std::string path = platform::WideToUtf8(std::wstring(BinDir()) + L"logfilter.so");
    filterLib_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (filterLib_ == nullptr) {
      platform::DebugOutput(L"load [" + platform::Utf8ToWide(path) + L"] failed. E" +
                            platform::Utf8ToWide(::dlerror()));
      return;
    }
    filterFn_.store(reinterpret_cast<FilterLogFn>(::dlsym(filterLib_, "FilterLog")));
    if (filterFn_.load() == nullptr)
      platform::DebugOutput(L"getproc FilterLog failed. E" + platform::Utf8ToWide(::dlerror()));
  }

  // The LogFile of a log name (empty: the default log), created on first use.
  LogFile* FileFor(const std::wstring& logName) {
    const wchar_t* binDir = BinDir();  // before mu_, which BinDir() may take itself
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return nullptr;
    const std::wstring& name = logName.empty() ? defaultLogName_ : logName;
    auto it = files_.find(name);
    if (it != files_.end()) return it->second.get();
    // A new name changes the default log only through InitLogger, which never removes files,
    // so a cached LogFile* stays valid for the life of the process.
    if (logDir_.empty()) {
      logDir_ = std::wstring(binDir) + L"log/";
    }
    platform::MakeDirs(logDir_);
    auto file = std::make_unique<LogFile>(
        logDir_ + prefix_ + name + L".log",
        [this](uint64_t lost, uint32_t error) { return LostLinesNotice(lost, error); });
    LogFile* raw = file.get();
    files_.emplace(name, std::move(file));
    return raw;
  }

  // The line a file gets before the first line written after lines were lost (a full disk):
  // an error line of the logger's own, as WriteLog would write it.
  std::string LostLinesNotice(uint64_t lost, uint32_t error) {
    char message[96];
    const int size = std::snprintf(message, sizeof(message),
                                   "%llu log lines were lost: the log could not be written",
                                   static_cast<unsigned long long>(lost));
    const LineFields fields{CachedLineTime().local,
                            kLogError,
                            "logger",
                            FileNameFromPath(__FILE__),
                            __LINE__,
                            platform::CurrentThreadId(),
                            std::string_view(message, size > 0 ? static_cast<size_t>(size) : 0),
                            error};
    LineBuffer line;
    FormatLine(fields, merge_.load(std::memory_order_relaxed), &line);
    return std::string(line.view());
  }

  void OnProcessExit() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& entry : files_) entry.second->Close();
    if (filterLib_ != nullptr) {
      filterFn_ = nullptr;
      ::dlclose(filterLib_);
      filterLib_ = nullptr;
    }
  }

  std::mutex mu_;  // the map lock
  std::map<std::wstring, std::unique_ptr<LogFile>> files_;  // GUARDED_BY(mu_)
  std::vector<std::unique_ptr<LogFile>> retired_;           // GUARDED_BY(mu_); tests only
  std::wstring defaultLogName_ = L"mylog";                  // GUARDED_BY(mu_)
  std::wstring moduleName_;                                 // GUARDED_BY(mu_)
  std::wstring prefix_;                                     // GUARDED_BY(mu_)
  std::wstring logDir_;                                     // GUARDED_BY(mu_)
  bool closed_ = false;                                     // GUARDED_BY(mu_)

  std::mutex binDirMu_;
  std::atomic<const std::wstring*> binDir_{nullptr};  // published under binDirMu_
  // Every bin dir ever published (more than one only after test resets), never freed early.
  std::vector<std::unique_ptr<const std::wstring>> binDirs_;  // GUARDED_BY(binDirMu_)

  // log.ini is read on the first line of the process (again after a test's reset). The values
  // are atomics so a reset in a test never races a line being written on another thread.
  std::mutex configMu_;
  std::atomic<bool> configLoaded_{false};
  std::atomic<int> threshold_{1};
  std::atomic<bool> merge_{false};
  void* filterLib_ = nullptr;  // GUARDED_BY(configMu_) while loading
  std::atomic<FilterLogFn> filterFn_{nullptr};
  std::atomic<bool> console_{false};
  std::atomic<uint64_t> generation_{1};  // bumped when files are dropped (tests only)
};

}  // namespace

LoggerConfig ParseLoggerConfig(const std::wstring& loglevel, const std::wstring& merge,
                               const std::wstring& filter) {
  LoggerConfig c;
  c.threshold = loglevel == L"debug" ? 0 : loglevel == L"error" ? 2 : 1;
  c.merge = merge == L"true";
  c.filter = filter == L"true";
  return c;
}

void ResetForTesting() { Logger::Instance().Reset(); }

}  // namespace logger

void InitLogger(const wchar_t* logName, const wchar_t* moduleName) {
  logger::Logger::Instance().Init(logName, moduleName);
}

int WriteLog(int level, const char* module, const char* sourcePath, int sourceLine,
             uint32_t errorCode, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = logger::Logger::Instance().Write(level, module, sourcePath, sourceLine, errorCode,
                                            format, args);
  va_end(args);
  return rc;
}

const wchar_t* GetBinFilePath() { return logger::Logger::Instance().BinDir(); }

int SetLoggerConsoleMode(int flag) {
  logger::Logger::Instance().SetConsole(flag != 0);
  return 1;
}

void SetLoggerPrefix(const wchar_t* prefix) { logger::Logger::Instance().SetPrefix(prefix); }
