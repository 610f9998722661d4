// libFuzzer target over the updater's two downloaded XML files, read from disk as the updater
// reads them (any encoding the document declares): the versions manifest with the choice of
// the target version, and the file list of a version, whose every accepted destination must
// stay inside the installation folder. The first byte picks the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "upgrade/upgrade/version_data.h"
#include "upgrade/upgrade/version_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const bool manifest = input.Byte() % 2 == 0;
  const std::string name = manifest ? "Corvane.xml" : "files.xml";
  fuzz::WriteWorkFile(name, input.Rest());
  if (manifest) {
    std::vector<upgrade::VersionEntry> entries;
    upgrade::UpdateTarget target;
    if (upgrade::ParseVersions(fuzz::WideWorkPath(name), &entries)) {
      for (const wchar_t* installed : {L"0.0.0.0", L"1.0.0.1"}) {
        upgrade::SelectTarget(entries, installed, {L"10.0.0.5", L"192.168.1.20"}, &target);
      }
    }
  } else {
    std::vector<upgrade::FileEntry> entries;
    if (upgrade::ParseVersionData(fuzz::WideWorkPath(name), &entries)) {
      for (const upgrade::FileEntry& entry : entries) {
        if (!upgrade::IsSafeDest(entry.dest)) __builtin_trap();  // a file outside the folder
      }
    }
  }
  return 0;
}
