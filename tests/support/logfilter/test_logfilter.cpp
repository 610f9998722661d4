// A filter plug-in for the logger tests: vetoes every line that contains "veto".
#include <cstring>

extern "C" __attribute__((visibility("default"))) int FilterLog(int level, const char* line,
                                                                const wchar_t* logName,
                                                                const char* sourcePath,
                                                                int sourceLine) {
  return std::strstr(line, "veto") == nullptr ? 1 : 0;
}
