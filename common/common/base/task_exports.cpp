// The task manager's exports: thin calls on the process-wide instance, built on first use.
#include "base/include/task/taskmanager.h"
#include "common/common/base/base.h"

// The manager's bool results become 1 or 0 here, as in the other int functions below.
int InitBaseTask() { return task::TaskManager::Instance().Init() ? 1 : 0; }

void DeinitBaseTask() { task::TaskManager::Instance().Deinit(); }

uint32_t BaseRegisterTask(int type, TaskCondition condition, BThreadRoutine routine, void* param,
                          const wchar_t* name) {
  // A missing routine or name yields 0 without reaching the manager. The type, condition and param
  // are passed on unchecked.
  if (routine == nullptr || name == nullptr) return 0;
  return task::TaskManager::Instance().Register(type, condition, routine, param, name);
}

void BaseUnregisterTask(uint32_t id) { task::TaskManager::Instance().Unregister(id); }

int BasePauseTask(uint32_t id) { return task::TaskManager::Instance().Pause(id) ? 1 : 0; }

int BaseResumeTask(uint32_t id) { return task::TaskManager::Instance().Resume(id) ? 1 : 0; }

// Replaces type and condition together, the same pair that BaseRegisterTask takes at the start.
int BaseSetTaskCondition(uint32_t id, int type, TaskCondition condition) {
  return task::TaskManager::Instance().SetCondition(id, type, condition) ? 1 : 0;
}
