// Every ELF file of the staged installation (and the test host that tests copy into one) finds
// the installation's libraries in its own folder only: RUNPATH exactly $ORIGIN, no RPATH. An
// absolute build folder there would let whoever creates that folder on an installed machine
// supply the libraries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/refserver_process.h"

namespace {

namespace fs = std::filesystem;

bool IsElf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' &&
         magic[3] == 'F';
}

// The values of the dynamic section's entries of one tag ("RUNPATH", "RPATH").
std::vector<std::string> DynamicEntries(const std::string& readelfOutput, const std::string& tag) {
  std::vector<std::string> values;
  const std::string marker = "(" + tag + ")";
  size_t pos = 0;
  while ((pos = readelfOutput.find(marker, pos)) != std::string::npos) {
    const size_t open = readelfOutput.find('[', pos);
    const size_t close = readelfOutput.find(']', open);
    const size_t eol = readelfOutput.find('\n', pos);
    if (open != std::string::npos && close != std::string::npos && open < eol) {
      values.push_back(readelfOutput.substr(open + 1, close - open - 1));
    }
    pos += marker.size();
  }
  return values;
}

TEST(RunpathTest, EveryStagedElfFileLooksOnlyInItsOwnFolder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(CORVANE_STAGED_BIN_DIR)) {
    if (entry.is_regular_file() && !entry.is_symlink() && IsElf(entry.path())) {
      files.push_back(entry.path());
    }
  }
  files.push_back(CORVANE_TESTKEY_HOST);
  ASSERT_GE(files.size(), 8u) << "the staged installation looks incomplete";
  for (const fs::path& file : files) {
    std::string out, err;
    ASSERT_EQ(testing_support::RunAndCapture({"/usr/bin/readelf", "-d", file.string()}, &out, &err),
              0)
        << file << ": " << err;
    EXPECT_EQ(DynamicEntries(out, "RUNPATH"), std::vector<std::string>{"$ORIGIN"}) << file;
    EXPECT_TRUE(DynamicEntries(out, "RPATH").empty()) << file;
  }
}

}  // namespace
