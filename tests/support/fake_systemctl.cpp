#include "tests/support/fake_systemctl.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

constexpr char kScript[] = R"SH(#!/bin/sh
state="$(dirname "$0")/systemctl-state"
echo "$*" >> "$state/calls.log"
[ -f "$state/fail" ] && exit 1
verb="$1"
while [ $# -gt 0 ] && [ "$1" != "--" ]; do shift; done
[ $# -gt 0 ] && shift
unit="$1"
f="$state/units/$unit"
set_key() { sed -i "s/^$1=.*/$1=$2/" "$f"; }
case "$verb" in
  show)
    if [ -f "$f" ]; then cat "$f"
    else printf 'LoadState=not-found\nActiveState=inactive\nSubState=dead\nUnitFileState=\n'; fi ;;
  enable)  [ -f "$f" ] || exit 1; set_key UnitFileState enabled ;;
  disable) [ -f "$f" ] || exit 1; set_key UnitFileState disabled ;;
  mask)    [ -f "$f" ] || exit 1; set_key UnitFileState masked ;;
  unmask)  [ -f "$f" ] || exit 1; set_key UnitFileState disabled ;;
  start)
    [ -f "$f" ] || exit 5
    after=active
    [ -f "$f.start" ] && after="$(cat "$f.start")"
    [ "$after" = failed ] && { set_key ActiveState failed; exit 1; }
    set_key ActiveState "$after" ;;
  *) exit 1 ;;
esac
exit 0
)SH";

}  // namespace

FakeSystemctl::FakeSystemctl(const TempInstall& install)
    : state_(install.Path("systemctl-state")), script_(install.Path("fake-systemctl")) {
  std::filesystem::create_directories(state_ + "/units");
  install.WriteFile("fake-systemctl", kScript);
  ::chmod(script_.c_str(), 0755);
  const std::string ini = install.ReadFile("config/platform.ini");
  install.WriteFile("config/platform.ini", ini + "systemctl=" + script_ + "\r\n");
}

void FakeSystemctl::SetUnit(const std::string& unit, const std::string& activeState,
                            const std::string& unitFileState) const {
  std::ofstream(state_ + "/units/" + unit, std::ios::trunc)
      << "LoadState=loaded\nActiveState=" << activeState
      << "\nSubState=x\nUnitFileState=" << unitFileState << "\n";
}

void FakeSystemctl::SetStateAfterStart(const std::string& unit,
                                       const std::string& activeState) const {
  std::ofstream(state_ + "/units/" + unit + ".start", std::ios::trunc) << activeState;
}

void FakeSystemctl::SetFailing(bool failing) const {
  if (failing) {
    std::ofstream(state_ + "/fail") << "1";
  } else {
    std::filesystem::remove(state_ + "/fail");
  }
}

std::string FakeSystemctl::States(const std::string& unit) const {
  std::ifstream in(state_ + "/units/" + unit);
  std::string line, active, file;
  while (std::getline(in, line)) {
    if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
    if (line.rfind("UnitFileState=", 0) == 0) file = line.substr(14);
  }
  return active + "/" + file;
}

std::vector<std::string> FakeSystemctl::Calls() const {
  std::ifstream in(state_ + "/calls.log");
  std::vector<std::string> calls;
  std::string line;
  while (std::getline(in, line)) calls.push_back(line);
  return calls;
}

}  // namespace testing_support
