/*
 * Prepares a staged installation by swapping in another host program and then running the sealing
 * tool over that host and the libraries beside it. The swap comes first because the tool is given
 * the host by name and works on whichever file is there. On failure both functions return false
 * and write a message to *error, so the pointer must be valid.
 */
#include "tests/support/integrity_install.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "tests/support/crypto_test_util.h"

namespace testing_support {

namespace fs = std::filesystem;

bool UseTestKeyHost(const TempInstall& install, std::string* error) {
  // Through a new file renamed into place: a host program that still runs is never written to.
  std::error_code ec;
  // The copy sits in the installation folder itself because rename works only within one
  // filesystem. A leftover from an earlier run is overwritten.
  const std::string staged = install.Path(".Corvane.testkey");
  fs::copy_file(CORVANE_TESTKEY_HOST, staged, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(staged, install.Path("Corvane"), ec);
  if (ec) {
    *error = std::string("cannot stage ") + CORVANE_TESTKEY_HOST + ": " + ec.message();
    return false;
  }
  return true;
}

bool SealWithTestMakerKey(const TempInstall& install, std::string* error) {
  if (!UseTestKeyHost(install, error)) return false;
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(install.dir(), ec)) {
    const std::string name = entry.path().filename().string();
    // Takes regular files directly in the folder whose names end in ".so"; "libx.so.1" is passed
    // over.
    if (entry.is_regular_file() && name.size() > 3 &&
        name.compare(name.size() - 3, 3, ".so") == 0) {
      names.push_back(name);
    }
  }
  // Directory order is unspecified; sorting gives the tool the same argument order on every run.
  std::sort(names.begin(), names.end());
  std::vector<std::string> argv = {std::string(CORVANE_STAGED_BIN_DIR) + "intdat",
                                   "--key",
                                   TestKeyPath("test_maker_private.pem"),
                                   "--bin-dir",
                                   install.dir(),
                                   "Corvane"};
  argv.insert(argv.end(), names.begin(), names.end());
  // A tool that could not be started returns -1 and fails here too.
  if (RunTool(argv) != 0) {
    *error = "intdat could not seal config/int.dat";
    return false;
  }
  return true;
}

}  // namespace testing_support
