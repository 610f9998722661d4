/*
 * Forwards each exported call to the one controller, which TheAgentController builds on the first
 * such call.
 */
#include "corvane/agent/agent.h"

#include "corvane/agent/agentcontroller.h"

AGENT_API int InitAgent() { return TheAgentController().Init(); }

AGENT_API int StartAgent() { return TheAgentController().Start(); }

AGENT_API void StopAgent() { TheAgentController().Stop(); }

AGENT_API const wchar_t* GetUserID() { return TheAgentController().UserId(); }
