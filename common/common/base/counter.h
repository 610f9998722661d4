// The stopwatch behind BeginCounter/EndCounter, with its clock passed in so tests drive time.
#pragma once

#include <cstdint>
#include <string>

#include "base/include/platform/clock.h"
#include "common/common/base/base.h"

namespace base_counter {

// "[" + file name after its last '\' or '/' + ":" + line + "]"; empty for an empty name.
std::wstring SourcePosition(const char* sourceFile, int sourceLine);

int Begin(const platform::Clock& clock, const char* sourceFile, int sourceLine, Counter* counter);
int64_t End(const platform::Clock& clock, const wchar_t* name, const char* sourceFile,
            int sourceLine, const Counter* counter, bool log);

}  // namespace base_counter
