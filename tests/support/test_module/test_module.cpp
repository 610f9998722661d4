// A plug-in module for the agent's tests. Every call of the module contract is appended as one
// line to "<library path without .so>.calls" beside the library, so one build can be copied
// under several module names. "<library path without .so>.failinit" present: InitModule
// answers 0. "<library path without .so>.crashon" present: StartModule crashes the process
// (SIGSEGV) on a policy text that contains the file's text. Built with TEST_MODULE_NO_STOP it
// lacks StopModule.
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string BasePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&BasePath), &info) == 0 || info.dli_fname == nullptr) {
    return "test_module";
  }
  std::string path = info.dli_fname;
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0) path.resize(path.size() - 3);
  return path;
}

void Record(const std::string& line) {
  if (FILE* f = std::fopen((BasePath() + ".calls").c_str(), "ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (const wchar_t* p = text; p && *p; ++p) {
    // The tests' policies are ASCII; line ends are kept on one record line.
    out += (*p == L'\n') ? ' ' : static_cast<char>(*p < 128 ? *p : '?');
  }
  return out;
}

}  // namespace

#define TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

TEST_MODULE_EXPORT int InitModule() {
  Record("InitModule");
  if (FILE* f = std::fopen((BasePath() + ".failinit").c_str(), "rb")) {
    std::fclose(f);
    return 0;
  }
  return 1;
}

TEST_MODULE_EXPORT int StartModule(const wchar_t* policy) {
  Record("StartModule " + Narrow(policy));
  std::ifstream crashOn(BasePath() + ".crashon");
  const std::string trigger{std::istreambuf_iterator<char>(crashOn),
                            std::istreambuf_iterator<char>()};
  if (crashOn && !trigger.empty() && Narrow(policy).find(trigger) != std::string::npos) {
    ::raise(SIGSEGV);
  }
  return 1;
}

#ifndef TEST_MODULE_NO_STOP
TEST_MODULE_EXPORT int StopModule(int reason) {
  Record("StopModule " + std::to_string(reason));
  return 1;
}
#endif

TEST_MODULE_EXPORT int DeinitModule() {
  Record("DeinitModule");
  return 1;
}
