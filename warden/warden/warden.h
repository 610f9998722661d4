// Public contract of warden.so, the login protection module: the four entry points the agent's
// module manager binds by name after loading the library.
#pragma once

#include <cstdint>

#include "common/common/export.h"

#if defined(CORVANE_BUILDING_WARDEN)
#define WARDEN_API CORVANE_EXPORT_SYMBOL
#else
#define WARDEN_API CORVANE_IMPORT_SYMBOL
#endif

// Sets the default settings and registers the handlers of module messages 101-103. Returns 1.
WARDEN_API int InitModule();
// Starts the module with its policy element (wide XML text): settings, firewall controller,
// features, event log reader, command 5004. 1 on success, 0 (logged) on failure.
WARDEN_API int StartModule(const wchar_t* policy);
// Stops the command, the reader, both features and the timeout check. The reason is ignored.
WARDEN_API int StopModule(int reason);
// Does nothing.
WARDEN_API int DeinitModule();
