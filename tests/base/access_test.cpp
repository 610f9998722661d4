// Access rights on POSIX ACLs, the firewall exception, shortcuts and automatic start on
// desktop entries, and the special folders behind them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/include/platform/acl.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/xdg.h"
#include "common/common/base/access_mask.h"
#include "common/common/base/base.h"
#include "common/common/base/environment_special_dirs.h"
#include "common/common/base/shortcut.h"
#include "common/common/base/shortcut_desktop_entry.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/logged_install.h"
#include "tests/support/temp_install.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::LogMessages;
using testing_support::TempInstall;

// Paths in these tests are UTF-8 strings while the calls under test take wide ones. The result is
// a temporary, so W(...).c_str() holds only until the end of the statement; a pointer used over
// several calls needs a named string.
std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

class AccessTest : public testing_support::LoggedInstallTest {
 protected:
  // Gives the whole list as one comma-separated line, so a test can compare it exactly or search
  // for a single entry. With defaults set it reads the list a folder hands to new contents, not
  // the one that guards the folder itself.
  std::string Acl(const std::string& relative, bool defaults = false) const {
    return platform::AclText(W(install_.Path(relative)), defaults);
  }

};

TEST(AccessMask, WindowsMasksBecomePermissions) {
  constexpr int r = platform::kAclRead, w = platform::kAclWrite, x = platform::kAclExecute;
  struct Case {
    uint32_t mask;
    // The same mask can mean different permissions for a file and a folder: 0x00120089 gives r for
    // a file but r | x for a folder.
    bool folder;
    int perms;
  } cases[] = {
      {0x10000000, false, r | w | x},  // GENERIC_ALL
      {0x001F01FF, false, r | w | x},  // FILE_ALL_ACCESS
      {0x80000000, false, r},          // GENERIC_READ
      {0x00120089, false, r},          // FILE_GENERIC_READ
      {0x00120089, true, r | x},       // read on a folder lets one enter it
      {0x00120116, false, w},          // FILE_GENERIC_WRITE
      {0x001200A0, false, x},          // FILE_GENERIC_EXECUTE
      {0x00010000, false, 0},          // DELETE alone: nothing here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_access::PermissionsOfAccessMask(c.mask, c.folder), c.perms)
        << std::hex << c.mask;
  }
}

// The expected texts hold numeric ids, so this test relies on the system's account database giving
// daemon the user id 1, bin the user id 2 and adm the group id 4.
TEST_F(AccessTest, GrantReplacesTheAccountsEntryAndKeepsOthers) {
  install_.WriteFile("f", "x");
  const std::wstring f = W(install_.Path("f"));
  ::chmod(install_.Path("f").c_str(), 0640);
  ASSERT_EQ(AddAccessRights(f.c_str(), L"daemon", 0x80000000), 1);  // read
  ASSERT_EQ(AddAccessRights(f.c_str(), L"bin", 0x40000000), 1);     // write
  // Mode 0640 supplies u::rw-, g::r-- and o::---. The mask entry is the union of the named entries
  // and the owning group: r-- with -w- and r-- gives rw-. The owner's own entry does not count
  // towards it.
  EXPECT_EQ(Acl("f"), "u::rw-,u:1:r--,u:2:-w-,g::r--,m::rw-,o::---");
  // The same account again: its entry is replaced, not added beside the old one.
  ASSERT_EQ(AddAccessRights(f.c_str(), L"daemon", 0x10000000), 1);  // all
  // Only u:1 and the mask change. The mask has to grow from rw- to rwx with the new entry,
  // otherwise it would cut daemon's execute right off again; bin keeps its -w-.
  EXPECT_EQ(Acl("f"), "u::rw-,u:1:rwx,u:2:-w-,g::r--,m::rwx,o::---");
  // A group is an account too.
  ASSERT_EQ(AddAccessRights(f.c_str(), L"adm", 0x80000000), 1);
  EXPECT_THAT(Acl("f"), HasSubstr("g:4:r--"));
}

TEST_F(AccessTest, EveryoneIsTheOtherClass) {
  install_.WriteFile("e", "x");
  ::chmod(install_.Path("e").c_str(), 0600);
  // The full-access mask becomes rwx for the other class, so mode 0600 turns into 0607 while the
  // owner and group digits stay as they were.
  ASSERT_EQ(AddAccessRights(W(install_.Path("e")).c_str(), L"Everyone", 0x001F01FF), 1);
  struct stat st;
  ASSERT_EQ(::stat(install_.Path("e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0607u);  // a plain mode: no ACL needed for it
}

TEST_F(AccessTest, FolderGrantsAreInheritedAndTheWalkClearsReadOnly) {
  install_.WriteFile("logs/a.log", "x");
  // A second level below logs shows that the walk goes down through subfolders and treats their
  // files as well.
  install_.WriteFile("logs/sub/b.log", "x");
  ::chmod(install_.Path("logs/a.log").c_str(), 0444);
  install_.WriteFile("outside", "x");
  ::chmod(install_.Path("outside").c_str(), 0600);
  // The target is a 0600 file outside logs. A walk that followed the link would leave a u:1 entry
  // there, which the exact comparison further down would show.
  fs::create_symlink(install_.Path("outside"), install_.Path("logs/link"));
  // The current folder belongs to the whole process, so a walk that changed it would also disturb
  // relative paths in other code. It is noted here and compared after the walk.
  const std::string cwd = fs::current_path().string();

  AddDirAccessRights(W(install_.Path("logs")).c_str(), L"daemon", 0x80000000);
  // The read mask turns into r-x on folders and r-- on files, because a folder needs the search
  // bit before its contents can be reached.
  EXPECT_THAT(Acl("logs"), HasSubstr("u:1:r-x"));
  EXPECT_THAT(Acl("logs", true), HasSubstr("u:1:r-x"));  // new contents inherit the grant
  // The subfolder needs a default list of its own, since new files take their entries from the
  // folder they are created in, not from one further up.
  EXPECT_THAT(Acl("logs/sub", true), HasSubstr("u:1:r-x"));
  EXPECT_THAT(Acl("logs/a.log"), HasSubstr("u:1:r--"));
  EXPECT_THAT(Acl("logs/sub/b.log"), HasSubstr("u:1:r--"));
  struct stat st;
  ASSERT_EQ(::stat(install_.Path("logs/a.log").c_str(), &st), 0);
  // The file started as 0444 with the owner's write bit off, so only the walk can have set it.
  EXPECT_TRUE(st.st_mode & S_IWUSR);  // the read-only file became writable for its owner
  // The link was not followed out of the folder, and the current folder never moved.
  EXPECT_EQ(Acl("outside"), "u::rw-,g::---,o::---");
  EXPECT_EQ(fs::current_path().string(), cwd);

  // A file created afterwards gets the entry from the folder's default list (its creation
  // mode masks the search bit off).
  install_.WriteFile("logs/new.log", "x");
  // Only the first letter is checked, because the inherited entry may still read r-x in the text.
  // What daemon may really do is that entry cut down by the mask.
  EXPECT_THAT(Acl("logs/new.log"), HasSubstr("u:1:r"));
  // On creation the default mask is combined with the group bits of the creation mode: r-x and rw-
  // leave r--.
  EXPECT_THAT(Acl("logs/new.log"), HasSubstr("m::r--"));
}

TEST_F(AccessTest, FailuresArePrintedWithTheirStep) {
  ::testing::internal::CaptureStdout();
  // This test never creates f, so the LookupAccountName line can appear only if the account is
  // looked up before the file is touched.
  EXPECT_EQ(AddAccessRights(W(install_.Path("f")).c_str(), L"no-such-account-x", 0x1), 0);
  EXPECT_EQ(AddAccessRights(W(install_.Path("missing")).c_str(), L"daemon", 0x1), 0);
  EXPECT_EQ(AddAccessRights(nullptr, L"daemon", 0x1), 0);
  // The outcome of the folder call is read from its printed line alone, which names the folder.
  AddDirAccessRights(W(install_.Path("missing-dir")).c_str(), L"daemon", 0x1);
  // Fetching the text also ends the capture, so all the calls whose output matters have to come
  // before this line.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("LookupAccountName() failed. Error 2\n"));
  EXPECT_THAT(out, HasSubstr("GetFileSecurity() failed. Error 2\n"));
  EXPECT_THAT(out, HasSubstr("Can't find dir " + install_.Path("missing-dir") + ".\r\n"));
}

TEST_F(AccessTest, FirewallExceptionIsNotNeededHere) {
  EXPECT_EQ(AddFirewallException(L"/opt/corvane/Corvane", L"Corvane"), 1);
  // A null program path still fails, so the result 1 above does depend on the arguments.
  EXPECT_EQ(AddFirewallException(nullptr, L"Corvane"), 0);
  EXPECT_THAT(Log("DEBUG"), Contains(HasSubstr("Corvane_in/Corvane_out")));
}

TEST(DesktopEntry, ExecQuotesWhatTheSessionWouldReadOtherwise) {
  // A space in the target puts the whole path in quotes. A percent sign is doubled, because a
  // single one starts a field code in an Exec line. A dollar sign or a backtick gets both quotes
  // and a backslash, so $HOME is passed on as text instead of being expanded.
  struct Case {
    const wchar_t* target;
    const wchar_t* arguments;
    const char* exec;
  } cases[] = {
      {L"/opt/corvane/Corvane", L"", "/opt/corvane/Corvane"},
      {L"/opt/my app/run", L"-s \"a b\" 100%", "\"/opt/my app/run\" -s \"a b\" 100%%"},
      {L"/bin/x", L"$HOME `id` \"q\\\"x\"", "/bin/x \"\\$HOME\" \"\\`id\\`\" \"q\\\"x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_shortcut::ExecCommand(c.target, c.arguments), c.exec) << c.exec;
  }
  // Target and arguments come back exactly, escapes and all.
  const base_shortcut::DesktopLink link{L"n", L"/opt/a\\b", L" lead\ttab\nline"};
  base_shortcut::DesktopLink back;
  // The link holds a backslash, a leading space, a tab and a line break. Written raw, the line
  // break would end the entry's line early and the leading space could be dropped, so equality
  // here proves that formatting and parsing undo each other.
  ASSERT_TRUE(base_shortcut::ParseDesktopEntry(base_shortcut::FormatDesktopEntry(link), &back));
  EXPECT_EQ(back.target, link.target);
  EXPECT_EQ(back.arguments, link.arguments);
  EXPECT_EQ(back.name, L"n");
  // An Exec line alone is not enough: without its group header the text is rejected.
  EXPECT_FALSE(base_shortcut::ParseDesktopEntry("no group here\nExec=x\n", &back));
}

TEST_F(AccessTest, AutoStartWritesOnlyWhatDiffers) {
  const std::wstring folder = W(install_.Path("autostart"));
  const std::string file = install_.Path("autostart/agent.desktop");
  // The test never makes the autostart folder itself, so this first call has to cope with its
  // absence. The file name comes from the entry name plus .desktop.
  ASSERT_TRUE(base_shortcut::SetAutoStartIn(folder, L"agent", L"/opt/c/Corvane", true, L"-d"));
  EXPECT_THAT(testing_support::ReadFileOrEmpty(file), HasSubstr("Exec=/opt/c/Corvane -d\n"));

  // Already right: nothing is written (a line added by hand survives).
  install_.WriteFile("autostart/agent.desktop",
                     testing_support::ReadFileOrEmpty(file) + "# kept by hand\n");
  ASSERT_TRUE(base_shortcut::SetAutoStartIn(folder, L"agent", L"/opt/c/Corvane", true, L"-d"));
  EXPECT_THAT(testing_support::ReadFileOrEmpty(file), HasSubstr("# kept by hand"));
  // This covers both calls so far: neither the first creation nor the unchanged repeat logs a
  // difference.
  EXPECT_THAT(Log("DEBUG"), IsEmpty());

  // Other arguments: logged and rewritten.
  ASSERT_TRUE(base_shortcut::SetAutoStartIn(folder, L"agent", L"/opt/c/Corvane", true, L"-s"));
  EXPECT_THAT(testing_support::ReadFileOrEmpty(file), HasSubstr("Exec=/opt/c/Corvane -s\n"));
  // The old value stands in the first brackets and the new one in the second.
  EXPECT_THAT(Log("DEBUG"), Contains("lnk argument diff[-d][-s]"));
  // Only the target changes now and -s stays, so the path comparison is tested apart from the
  // argument comparison.
  ASSERT_TRUE(base_shortcut::SetAutoStartIn(folder, L"agent", L"/opt/d/Corvane", true, L"-s"));
  EXPECT_THAT(Log("DEBUG"), Contains("lnk filepath diff[/opt/c/Corvane][/opt/d/Corvane]"));

  // Disable deletes it; a name that leaves the folder is refused.
  ASSERT_TRUE(base_shortcut::SetAutoStartIn(folder, L"agent", L"", false, L""));
  // Disabling needs just the folder and the entry name; target and arguments were passed empty.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(base_shortcut::SetAutoStartIn(folder, L"../evil", L"/x", true, L""));
  EXPECT_THAT(Log("ERROR"), Contains("invalid shortcut name [../evil]"));
  // Joined to the folder, ../evil would have landed here, one level above autostart.
  EXPECT_FALSE(fs::exists(install_.Path("evil.desktop")));
}

TEST_F(AccessTest, CreateLinkWritesADesktopEntry) {
  const std::string link = install_.Path("Corvane Agent.desktop");
  // A null argument string is accepted and means no arguments. The entry's Name is the link's file
  // name without .desktop.
  ASSERT_EQ(CreateLink(L"/opt/c/Corvane", W(link).c_str(), nullptr), 1);
  const std::string text = testing_support::ReadFileOrEmpty(link);
  EXPECT_THAT(text, HasSubstr("[Desktop Entry]\nType=Application\nName=Corvane Agent\n"));
  // CreateLink does not make missing parent folders, unlike SetAutoStartIn.
  EXPECT_EQ(CreateLink(L"/x", W(install_.Path("no/such/dir/x.desktop")).c_str(), L""), 0);
  EXPECT_EQ(CreateLink(nullptr, W(link).c_str(), L""), 0);
}

TEST(SpecialDirs, XdgLocations) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The text is copied because setenv may invalidate the string getenv returned. After this, old
  // serves only to tell whether the variable was set at all.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg/home/", 1);
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  ::setenv("XDG_CONFIG_DIRS", "relative/ignored:/etc/xdg-a:/etc/xdg-b", 1);
  // The slash at the end of the variable is not doubled in the result.
  EXPECT_EQ(base_env::SpecialFolderPath(0x07), L"/cfg/home/autostart");
  // Relative entries in the list are skipped and the first absolute one is taken, so /etc/xdg-b is
  // not reached.
  EXPECT_EQ(base_env::SpecialFolderPath(0x18), L"/etc/xdg-a/autostart");
  EXPECT_EQ(base_env::SpecialFolderPath(0x1a), L"/data/home");
  EXPECT_EQ(base_env::SpecialFolderPath(0x02), L"/data/home/applications");
  EXPECT_EQ(base_env::SpecialFolderPath(0x06), L"");  // no Favorites here
  EXPECT_EQ(base_env::CsidlOfFolderType(6), 0x07);
  EXPECT_EQ(base_env::CsidlOfFolderType(13), -1);
  // Through the exports: cached, and none gives null.
  EXPECT_STREQ(GetSpecialDir(11), L"/data/home/Microsoft/Internet Explorer/Quick Launch");
  EXPECT_EQ(GetSpecialDir(8), nullptr);
  EXPECT_EQ(GetSpecialDir(99), nullptr);
  // The cache lasts as long as the process, so an earlier lookup of this folder in the same
  // process, under other variables, would make the expectations here fail.
  const wchar_t* startup = GetSpecialDir(6);
  ::setenv("XDG_CONFIG_HOME", "/elsewhere", 1);
  // Both sides are pointers, so this compares addresses: the caller gets the very same buffer, not
  // just equal text.
  EXPECT_EQ(GetSpecialDir(6), startup);  // looked up once for the life of the process
  // This is the first request by folder number, made after the variable changed, yet it gives the
  // old path. Both exports therefore draw on the same cached value.
  EXPECT_STREQ(GetCSidlDir(0x07), L"/cfg/home/autostart");
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_DIRS");

  std::wstring dir;
  const std::string dirs =
      "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "XDG_MUSIC_DIR=\"/srv/music\"\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n";
  // The key is passed without its XDG_ prefix and _DIR suffix, and $HOME is replaced by the folder
  // given as the third argument, not by the environment's.
  ASSERT_TRUE(platform::ParseUserDir(dirs, "DESKTOP", L"/home/u", &dir));
  EXPECT_EQ(dir, L"/home/u/Desk");  // the later line wins, as in the shell
  ASSERT_TRUE(platform::ParseUserDir(dirs, "MUSIC", L"/home/u", &dir));
  EXPECT_EQ(dir, L"/srv/music");
  EXPECT_FALSE(platform::ParseUserDir(dirs, "VIDEOS", L"/home/u", &dir));
}

}  // namespace
