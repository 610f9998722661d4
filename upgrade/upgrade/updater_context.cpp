/*
 * Builds the one process-wide record on the first call and hands out a reference to it, so a field
 * changed through Context() is seen by every later caller.
 */
#include "upgrade/upgrade/updater_context.h"

#include "base/include/platform/paths.h"
#include "upgrade/upgrade/server_address.h"
#include "upgrade/upgrade/text_util.h"

namespace upgrade {

UpdaterContext& Context() {
  static UpdaterContext* context = [] {
    // Allocated and not deleted, so the record stays usable while static objects are being
    // destroyed.
    auto* c = new UpdaterContext();
    c->installDir = platform::BinDir();
    c->clock = &platform::SystemClock();
    c->hostFacts = &platform::SystemHostFacts();
    c->queryServerAddress = QueryServerAddressFromMetadata;
    c->control = new RunControl();
    c->messageBox = [](const std::wstring&, const std::wstring&, unsigned) { return true; };
    c->registerCommand = Trim(platform::PlatformSetting(L"com_register_command", L""));
    return c;
  }();
  return *context;
}

std::wstring InstallDirNoSlash() { return WithoutTrailingSlash(Context().installDir); }

}  // namespace upgrade
