// Public contract of libagent.so: the controller that turns a connected comm into a managed
// agent (server commands, heartbeat, policies, modules, log upload).
#pragma once

#include "common/common/export.h"

#if defined(CORVANE_BUILDING_AGENT)
#define AGENT_API CORVANE_EXPORT_SYMBOL
#else
#define AGENT_API CORVANE_IMPORT_SYMBOL
#endif

// Checks the user id, reads the policy server address from the metadata service in zelmode,
// creates the "restartcomm" task and registers the commands 5000, 5003, 5006, 5007, 5008.
// 1 on success, 0 (logged) otherwise. Host start-up thread, after InitComm.
AGENT_API int InitAgent();
// Installs the console control handler, restores the requested features and the stored policy
// (loading and starting its modules), and starts the agent's periodic tasks. 1 on success, 0
// (logged) otherwise. Host start-up thread, after CommStartWorking.
AGENT_API int StartAgent();
// Stops "restartcomm" (waiting for a run in progress), unregisters the periodic tasks, then
// stops and de-initialises every module. Host stop path, after DeinitComm.
AGENT_API void StopAgent();
// The user id of config/user.ini, trimmed; read on first use. Owned by the agent for the life
// of the process.
AGENT_API const wchar_t* GetUserID();
