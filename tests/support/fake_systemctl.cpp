/*
 * Stages a shell script in place of systemctl and keeps its state as small files in one folder,
 * which the script and the methods here both read and write. The constructor creates the folder
 * and the script and adds the setting to platform.ini, so it has to run before the program under
 * test reads that file. Neither side caches anything, so a setter takes effect at the script's
 * next call, and States and Calls show what the calls so far have left behind.
 */
#include "tests/support/fake_systemctl.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

// The script finds its state folder beside itself, so the folder name must match the one in the
// constructor. A call is logged before the "fail" check, so refused calls are recorded too. The
// verb must be the first argument and the unit the first one after "--", as in "stop --
// a.service"; without "--" the unit is empty and counts as unknown.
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
  daemon-reload)
    # Units appear and disappear with the files of the unit folder, when one is set.
    if [ -f "$state/unit_dir" ]; then
      dir="$(cat "$state/unit_dir")"
      for u in "$dir"/*.service; do
        [ -f "$u" ] || continue
        n="$(basename "$u")"
        [ -f "$state/units/$n" ] || printf 'LoadState=loaded\nActiveState=inactive\nSubState=dead\nUnitFileState=disabled\n' > "$state/units/$n"
      done
      for s in "$state"/units/*.service; do
        [ -f "$s" ] || continue
        [ -f "$dir/$(basename "$s")" ] || rm -f "$s"
      done
    fi ;;
  stop)
    [ -f "$f" ] || exit 5
    after=inactive
    [ -f "$f.stop" ] && after="$(cat "$f.stop")"
    set_key ActiveState "$after" ;;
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
  // The script appends to calls.log but does not create its folder, so this must exist before the
  // first call.
  std::filesystem::create_directories(state_ + "/units");
  install.WriteFile("fake-systemctl", kScript);
  ::chmod(script_.c_str(), 0755);
  // The setting is appended, so the existing text must end in a line break or the two lines would
  // join.
  const std::string ini = install.ReadFile("config/platform.ini");
  install.WriteFile("config/platform.ini", ini + "systemctl=" + script_ + "\r\n");
}

void FakeSystemctl::SetUnit(const std::string& unit, const std::string& activeState,
                            const std::string& unitFileState) const {
  // The script's set_key replaces existing lines and adds none, so both state keys must be present
  // from the start.
  std::ofstream(state_ + "/units/" + unit, std::ios::trunc)
      << "LoadState=loaded\nActiveState=" << activeState
      << "\nSubState=x\nUnitFileState=" << unitFileState << "\n";
}

void FakeSystemctl::UseUnitDir(const std::string& dir) const {
  // The presence of this file turns on the syncing in "daemon-reload". From then on a "*.service"
  // unit made with SetUnit is dropped at the next reload unless dir holds a file of that name.
  std::ofstream(state_ + "/unit_dir", std::ios::trunc) << dir;
}

void FakeSystemctl::SetStateAfterStop(const std::string& unit,
                                      const std::string& activeState) const {
  // The ".stop" ending keeps this file out of the script's "*.service" loop, so it stays when a
  // reload forgets the unit.
  std::ofstream(state_ + "/units/" + unit + ".stop", std::ios::trunc) << activeState;
}

void FakeSystemctl::SetStateAfterStart(const std::string& unit,
                                       const std::string& activeState) const {
  // "failed" is special: the script stores it and exits with 1, while another state exits with 0.
  std::ofstream(state_ + "/units/" + unit + ".start", std::ios::trunc) << activeState;
}

void FakeSystemctl::SetFailing(bool failing) const {
  if (failing) {
    // The script tests for the file's presence, not its content.
    std::ofstream(state_ + "/fail") << "1";
  } else {
    std::filesystem::remove(state_ + "/fail");
  }
}

std::string FakeSystemctl::States(const std::string& unit) const {
  std::ifstream in(state_ + "/units/" + unit);
  std::string line, active, file;
  // rfind with position 0 is a prefix test; 12 and 14 are the lengths of the two prefixes. An
  // unknown unit yields "/".
  while (std::getline(in, line)) {
    if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
    if (line.rfind("UnitFileState=", 0) == 0) file = line.substr(14);
  }
  return active + "/" + file;
}

std::vector<std::string> FakeSystemctl::Calls() const {
  // Before the first call there is no log, so the read fails at once and the list is empty.
  std::ifstream in(state_ + "/calls.log");
  std::vector<std::string> calls;
  std::string line;
  while (std::getline(in, line)) calls.push_back(line);
  return calls;
}

}  // namespace testing_support
