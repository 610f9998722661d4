// test-labels: integration
// The updater killed (SIGKILL) at every change it makes to the installation during a real
// update from the reference server: each rename, second name and removal, and in the middle
// of each file it writes. After each kill
//   (a) a second run, with the server there, finishes the update: the new version, whole,
//       nothing left behind;
//   (b) with the server gone, the host started on a copy of the killed installation has the
//       updater roll the update back first and starts: the old version whole (the new one
//       once the replacement was complete) and no journal left; old backups and work files
//       that no journal names wait for the next updater run, which (a) shows removing them.
// The host starts only when int.dat, sealed per version, matches the files: an installation
// with old and new files mixed would not start. Every kill point is one row; the dry run
// checks that the table has a row for every change the updater makes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

#include "tests/upgrade/update_site.h"
#include "upgrade/upgrade/version_match.h"

namespace {

using upgrade_test::ExitCodeOf;
using upgrade_test::UpdateSite;
using upgrade_test::VersionName;

struct KillPoint {
  const char* what;   // the change the run dies at (before it, or halfway for a write)
  const char* op;     // rename, link, unlink or write
  const char* match;  // write: a text of the file's path; otherwise the count is over all
  int nth;            // the how-many-th such change
  bool replaced;      // the replacement was complete: a rollback no longer applies
};

// The update: Corvane, config/int.dat and libmem.so replaced, data/new.txt new, in list order.
const KillPoint kKillPoints[] = {
    {"the manifest's download, half written", "write", "update/corvane.xml.", 1, false},
    {"the manifest put in place", "rename", "", 1, false},
    {"the file list's download, half written", "write", "update/corvane_versiondata.xml.", 1,
     false},
    {"the file list put in place", "rename", "", 2, false},
    {"the journal of the downloads, half written", "write", "replace.journal.tmp", 1, false},
    {"the journal of the downloads put in place", "rename", "", 3, false},
    {"Corvane's download, halfway through", "write", "/Corvane.", 100, false},
    {"Corvane's download put under its temporary name", "rename", "", 4, false},
    {"int.dat's download, half written", "write", "/config/int.dat.", 1, false},
    {"int.dat's download put under its temporary name", "rename", "", 5, false},
    {"libmem.so's download, halfway through", "write", "/libmem.so.", 5, false},
    {"libmem.so's download put under its temporary name", "rename", "", 6, false},
    {"the new data file's download, half written", "write", "/data/new.txt.", 1, false},
    {"the new data file's download put under its temporary name", "rename", "", 7, false},
    {"the replacement plan, half written", "write", "replace.journal.tmp", 2, false},
    {"the replacement plan put in place", "rename", "", 8, false},
    {"Corvane's backup name", "link", "", 1, false},
    {"the new Corvane renamed over the old", "rename", "", 9, false},
    {"int.dat's backup name", "link", "", 2, false},
    {"the new int.dat renamed over the old", "rename", "", 10, false},
    {"libmem.so's backup name", "link", "", 3, false},
    {"the new libmem.so renamed over the old", "rename", "", 11, false},
    {"the new data file renamed into place", "rename", "", 12, false},
    {"the end of the replacement plan", "unlink", "", 1, false},
    {"Corvane's backup removed", "unlink", "", 2, true},
    {"int.dat's backup removed", "unlink", "", 3, true},
    {"libmem.so's backup removed", "unlink", "", 4, true},
    {"version.ini, half written", "write", "version.ini.tmp", 1, true},
    {"version.ini put in place", "rename", "", 13, true},
    {"version.ini's update time, half written", "write", "version.ini.tmp", 2, true},
    {"version.ini's update time put in place", "rename", "", 14, true},
    {"the end of the run", "unlink", "", 5, true},
};

class KillPointsTest : public ::testing::TestWithParam<KillPoint> {
 protected:
  void SetUp() override {
    std::vector<std::wstring> locals;
    if (!upgrade::GetLocalIpList(&locals) || locals.empty()) {
      GTEST_SKIP() << "this machine has no address besides loopback and link-local ones";
    }
    std::string error;
    ASSERT_TRUE(site_.Prepare({"Corvane", "libmem.so"}, {{"data/new.txt", "new data\n"}}, &error))
        << error;
  }
  std::vector<std::string> ShimEnvironment(const std::string& op, const std::string& match,
                                           int nth, const std::string& trace = "") {
    return {"LD_PRELOAD=" CORVANE_KILL_SHIM, "CORVANE_KILL_DIR=" + site_.install().dir(),
            "CORVANE_KILL_OP=" + op, "CORVANE_KILL_MATCH=" + match,
            "CORVANE_KILL_NTH=" + std::to_string(nth), "CORVANE_KILL_TRACE=" + trace};
  }
  void ExpectModes(const testing_support::TempInstall& at) {
    struct stat st;
    for (const auto& [name, mode] : std::map<std::string, unsigned>{
             {"Corvane", 0755}, {"libmem.so", 0755}, {"config/int.dat", 0644},
             {"data/new.txt", 0644}}) {
      if (::stat(at.Path(name).c_str(), &st) != 0) continue;  // new.txt after a rollback
      EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
  }

  UpdateSite site_;
};

TEST_P(KillPointsTest, KilledRunIsFinishedByTheNextOrRolledBackByTheHost) {
  const KillPoint& k = GetParam();
  testing_support::TempInstall& install = site_.install();
  const int killed = site_.RunUpgrade(install, ShimEnvironment(k.op, k.match, k.nth));
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL)
      << "the kill point was not reached (status " << killed << ")\n"
      << install.ReadFile("log/update.log");
  auto copy = site_.Copy(install);

  // (a) The next run, with the server there, finishes the update.
  EXPECT_EQ(ExitCodeOf(site_.RunUpgrade(install, {})), 0) << install.ReadFile("log/update.log");
  EXPECT_EQ(site_.InstalledVersion(install), UpdateSite::Version::kNew)
      << VersionName(site_.InstalledVersion(install));
  EXPECT_EQ(install.ReadFile("data/new.txt"), "new data\n");
  EXPECT_NE(install.ReadFile("version.ini").find("version=2.0.0.0"), std::string::npos);
  EXPECT_EQ(site_.Leftovers(install), std::vector<std::string>{});
  ExpectModes(install);

  // (b) The server is gone; the host starts from the installation as the kill left it.
  site_.server().Stop();
  std::string log;
  EXPECT_TRUE(UpdateSite::HostStarts(*copy, &log)) << log;
  const UpdateSite::Version expected =
      k.replaced ? UpdateSite::Version::kNew : UpdateSite::Version::kOld;
  EXPECT_EQ(site_.InstalledVersion(*copy), expected)
      << VersionName(site_.InstalledVersion(*copy)) << "\n" << copy->ReadFile("log/update.log");
  EXPECT_FALSE(copy->Exists("update/replace.journal")) << copy->ReadFile("log/update.log");
  ExpectModes(*copy);
}

INSTANTIATE_TEST_SUITE_P(EveryChange, KillPointsTest, ::testing::ValuesIn(kKillPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                           return std::to_string(info.index + 1) + "_" + info.param.op;
                         });

// A run without a kill, traced: every change it makes to the installation has its row above.
TEST_F(KillPointsTest, TheTableHasARowForEveryChange) {
  const std::string trace = site_.install().Path("../kill-trace-" + std::to_string(::getpid()));
  const int status = site_.RunUpgrade(site_.install(), ShimEnvironment("", "", 0, trace));
  ASSERT_EQ(ExitCodeOf(status), 0) << site_.install().ReadFile("log/update.log");
  std::istringstream lines(testing_support::ReadFileOrEmpty(trace));
  ::unlink(trace.c_str());
  std::map<std::string, int> ordinal;
  std::string op, path;
  size_t changes = 0;
  while (lines >> op >> path) {
    ++changes;
    const int n = ++ordinal[op];
    bool covered = false;
    for (const KillPoint& k : kKillPoints) {
      if (op != k.op) continue;
      covered = covered || (op == "write" ? ("/" + path).find(k.match) != std::string::npos
                                          : k.nth == n);
    }
    EXPECT_TRUE(covered) << op << " #" << n << " of " << path << " has no kill point";
  }
  EXPECT_GT(changes, 0u) << "the trace is empty: the preloaded library did not work";
  // And the table names no change that does not happen.
  for (const KillPoint& k : kKillPoints) {
    if (std::string(k.op) != "write") {
      EXPECT_LE(k.nth, ordinal[k.op]) << k.what;
    }
  }
}

}  // namespace
