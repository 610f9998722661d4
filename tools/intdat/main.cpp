// intdat: writes config/int.dat, the maker-sealed list of program files and their digests
// (closed by its end line) that the host checks at start-up.
//
//   intdat --key <private key PEM> --bin-dir <installation> [--out <file>]
//          [--list <file of names>] [<name>...]
//
// Names are paths relative to the installation; --list reads more of them, one per line
// (blank lines and lines starting with '#' are skipped). The default output is
// <installation>/config/int.dat.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/intdat/intdat_writer.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: intdat --key <private key PEM> --bin-dir <installation> [--out <file>]\n"
               "              [--list <file of names>] [<name>...]\n");
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "intdat: %s\n", message.c_str());
  return 1;
}

bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool ReadNames(const std::string& path, std::vector<std::string>* names) {
  std::string text;
  if (!ReadText(path, &text)) return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') names->push_back(line);
    start = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyPath, binDir, outPath;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    if (arg == "--key") {
      if (!value(&keyPath)) return Usage();
    } else if (arg == "--bin-dir") {
      if (!value(&binDir)) return Usage();
    } else if (arg == "--out") {
      if (!value(&outPath)) return Usage();
    } else if (arg == "--list") {
      std::string listPath;
      if (!value(&listPath)) return Usage();
      if (!ReadNames(listPath, &names)) return Fail("cannot read " + listPath);
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (arg.rfind("--", 0) == 0) {
      return Usage();
    } else {
      names.push_back(arg);
    }
  }
  if (keyPath.empty() || binDir.empty()) return Usage();
  if (binDir.back() != '/') binDir += '/';
  if (outPath.empty()) outPath = binDir + "config/int.dat";

  std::string keyText;
  if (!ReadText(keyPath, &keyText)) return Fail("cannot read the key file " + keyPath);
  std::string list, error;
  if (!intdat::BuildList(binDir, names, &list, &error)) return Fail(error);
  if (!intdat::WriteIntDat(outPath, list, keyText, &error)) return Fail(error);
  std::printf("intdat: %zu files listed in %s\n", names.size(), outPath.c_str());
  return 0;
}
