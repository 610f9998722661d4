// Console messages of the service layer: wide printf formats printed through a 1024-character
// buffer, flushed at once so they interleave correctly with the dots of a pending state.
#pragma once

namespace host {

void ConsolePrint(const wchar_t* format, ...);

}  // namespace host
