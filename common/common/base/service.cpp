// Exports for the platform's service manager.
#include "common/common/base/base.h"
#include "common/common/base/service_control.h"

// The null test must come first, since building the std::wstring parameter from a null pointer is
// undefined. A result of 0 covers both a stopped service and a failed query.
int IsServiceRunning(const wchar_t* serviceName) {
  if (serviceName == nullptr) return 0;
  return base_service::ConfiguredServiceControl().IsServiceRunning(serviceName) ? 1 : 0;
}

int QueryServiceStartType(const wchar_t* serviceName, uint32_t* startType) {
  if (serviceName == nullptr || startType == nullptr) return 0;
  return base_service::ConfiguredServiceControl().QueryServiceStartType(serviceName, startType) ? 1
                                                                                                : 0;
}

// Accepts 2, 3 and 4; asking for the type already in force succeeds without changing anything.
int SetServiceStartType(const wchar_t* serviceName, uint32_t startType) {
  if (serviceName == nullptr) return 0;
  return base_service::ConfiguredServiceControl().SetServiceStartType(serviceName, startType) ? 1
                                                                                              : 0;
}

// Can block for about 30 seconds while the service starts.
int LaunchService(const wchar_t* serviceName) {
  if (serviceName == nullptr) return 0;
  return base_service::ConfiguredServiceControl().LaunchService(serviceName) ? 1 : 0;
}
