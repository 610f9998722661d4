// test-labels: integration
// A real update of a staged installation from the reference server: every program file it
// replaces keeps its mode, owner and ACL (so it still runs), files new to the installation get
// the mode they need, the host starts from the result, and the replaced updater runs again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/include/platform/acl.h"
#include "tests/upgrade/update_site.h"
#include "upgrade/upgrade/version_match.h"

namespace {

using upgrade_test::ExitCodeOf;
using upgrade_test::UpdateSite;

unsigned ModeOf(const testing_support::TempInstall& at, const std::string& name) {
  struct stat st;
  return ::stat(at.Path(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(StagedUpdate, ReplacedProgramsKeepWhatTheyHadAndTheHostStarts) {
  std::vector<std::wstring> locals;
  if (!upgrade::GetLocalIpList(&locals) || locals.empty()) {
    GTEST_SKIP() << "this machine has no address besides loopback and link-local ones";
  }
  const std::vector<std::string> programs = {"Corvane", "libagent.so", "libbase.so",
                                             "libcomm.so", "liblogger.so", "libmem.so",
                                             "warden.so", "upgrade"};
  UpdateSite site;
  std::string error;
  ASSERT_TRUE(site.Prepare(programs,
                           {{"tools/helper", testing_support::ReadFileOrEmpty(
                                                 std::string(CORVANE_STAGED_BIN_DIR) + "intdat")},
                            {"tools/run.sh", "#!/bin/sh\necho ran\n", true},
                            {"data/readme.txt", "read me\n"}},
                           &error))
      << error;
  testing_support::TempInstall& install = site.install();
  // What the installed files have beyond the defaults goes over to their new versions.
  ASSERT_EQ(::chmod(install.Path("libmem.so").c_str(), 0750), 0);
  ASSERT_EQ(::chmod(install.Path("config/int.dat").c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  int uid = -1, gid = -1;
  testing_support::UnprivilegedIds(&uid, &gid);
  if (root) {
    ASSERT_EQ(::chown(install.Path("libcomm.so").c_str(), uid, gid), 0);
  }
  platform::AclAccount account;
  platform::AclStep step;
  const bool acl = platform::LookupAclAccount(L"nobody", &account) &&
                   platform::SetAclEntry(install.wdir() + L"warden.so", account, platform::kAclRead,
                                         &step) &&
                   platform::AclText(install.wdir() + L"warden.so", false).find("user:") !=
                       std::string::npos;
  const std::string aclBefore = platform::AclText(install.wdir() + L"warden.so", false);
  std::map<std::string, unsigned> modesBefore;
  for (const std::string& p : programs) modesBefore[p] = ModeOf(install, p);

  ASSERT_EQ(ExitCodeOf(UpdateSite::RunUpgrade(install, {})), 0)
      << install.ReadFile("log/update.log");
  ASSERT_EQ(site.InstalledVersion(install), UpdateSite::Version::kNew);
  EXPECT_EQ(site.Leftovers(install), std::vector<std::string>{});

  for (const std::string& p : programs) {
    EXPECT_EQ(ModeOf(install, p), modesBefore[p]) << p;
    EXPECT_NE(ModeOf(install, p) & 0100, 0u) << p << " can no longer run";
  }
  EXPECT_EQ(ModeOf(install, "config/int.dat"), 0640u);
  if (root) {
    struct stat st;
    ASSERT_EQ(::stat(install.Path("libcomm.so").c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_uid), uid);
    EXPECT_EQ(static_cast<int>(st.st_gid), gid);
  }
  if (acl) {
    EXPECT_EQ(platform::AclText(install.wdir() + L"warden.so", false), aclBefore);
  }
  // New to the installation: a program, a script the list marks executable, a data file.
  EXPECT_EQ(ModeOf(install, "tools/helper"), 0755u);
  EXPECT_EQ(ModeOf(install, "tools/run.sh"), 0755u);
  EXPECT_EQ(ModeOf(install, "data/readme.txt"), 0644u);

  // The replaced updater runs: nothing more to do.
  EXPECT_EQ(ExitCodeOf(UpdateSite::RunUpgrade(install, {})), 0);
  EXPECT_NE(install.ReadFile("log/update.log").find("do not need to update"), std::string::npos);
  // And the host starts from the new version (its integrity list fits the new files).
  std::string log;
  EXPECT_TRUE(UpdateSite::HostStarts(install, &log)) << log;
  EXPECT_EQ(log.find("check integrity failed"), std::string::npos) << log;
}

}  // namespace
