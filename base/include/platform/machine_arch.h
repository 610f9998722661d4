// The machine's processor architecture, as far as the x86 family goes.
#pragma once

namespace platform {

enum class MachineArch { kX86, kX64, kOther };

// From uname(2): i386..i686 are kX86, x86_64 is kX64, anything else kOther. False with the
// last error set when uname fails.
bool QueryMachineArch(MachineArch* arch);

}  // namespace platform
