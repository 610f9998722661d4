// Folder and file helpers on real trees, file-name patterns, and the trash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/include/file/wildcard.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/trash.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::LogMessages;
using testing_support::TempInstall;

// Runs the file helpers against a throw-away install directory and checks the outcome on disk
// through std::filesystem and in the log. FileTest makes a folder named tree in that install;
// Touch, Tree and Exists take paths relative to it, and Errors reads back the ERROR lines.
// TrashTest builds on it by pointing XDG_DATA_HOME into the same install, so the base set-up runs
// first there and the variable is restored before the base clean-up. Wildcard matching and the
// trash info text are tested without a fixture.
std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

// "YYYY-MM-DDThh:mm:ss\n"
bool IsLocalDateTimeLine(const std::string& s) {
  // A d in the shape accepts any digit and every other character has to match itself.
  // "2026-03-07T09:05:04\n" passes with its 20 characters; without the newline it fails on size.
  // Values are not checked, so month 99 would pass.
  const std::string shape = "dddd-dd-ddTdd:dd:dd\n";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // isdigit is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
    root_ = install_.Path("tree");
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Read-only folders left by a test must not stop the clean-up.
    std::error_code ec;
    // The body runs before increment() descends, so a folder gets its owner bits back before it is
    // opened. With the error_code overloads a failure ends the walk instead of throwing out of the
    // clean-up.
    for (auto it = fs::recursive_directory_iterator(install_.dir(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    logger::ResetForTesting();
  }
  std::vector<std::string> Errors() const { return LogMessages(install_.dir(), "ERROR"); }
  void Touch(const std::string& relative, const std::string& content = "x") const {
    install_.WriteFile("tree/" + relative, content);
  }
  std::wstring Tree(const std::string& relative = "") const { return W(root_ + "/" + relative); }
  // Looks at the entry itself without following a link in the last position, so a link whose
  // target is gone still counts as present.
  bool Exists(const std::string& relative) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(root_ + "/" + relative, ec));
  }

  TempInstall install_;
  std::string root_;
};

TEST_F(FileTest, MakeUpDirsCreatesEveryMissingLevel) {
  EXPECT_EQ(MakeUpDirs(Tree("a/b/c/d").c_str()), 1);
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c/d"));
  EXPECT_EQ(MakeUpDirs(Tree("a/b/c/d/").c_str()), 1);  // existing, trailing '/': true, no line
  EXPECT_THAT(Errors(), IsEmpty());

  // A file where a folder should be: false, with the partial path that failed.
  Touch("file");
  EXPECT_EQ(MakeUpDirs(Tree("file/sub").c_str()), 0);
  EXPECT_EQ(MakeUpDirs(Tree("file").c_str()), 0);
  EXPECT_EQ(MakeUpDirs(nullptr), 0);
  EXPECT_EQ(MakeUpDirs(L""), 0);
  const auto errors = Errors();
  // Contains asks for these lines but tolerates others, so whatever the null and empty calls log
  // is not pinned down here.
  EXPECT_THAT(errors, Contains("create dir [" + root_ + "/file/sub] failed. E20"));
  EXPECT_THAT(errors, Contains("create dir [" + root_ + "/file] failed. E20"));
}

TEST_F(FileTest, DeleteFileIgnoresReadOnlyAndMissingFiles) {
  Touch("ro");
  ::chmod((root_ + "/ro").c_str(), 0444);
  EXPECT_EQ(DeleteFileIgnoreReadonly(Tree("ro").c_str()), 1);
  EXPECT_FALSE(Exists("ro"));
  EXPECT_EQ(DeleteFileIgnoreReadonly(Tree("never-there").c_str()), 1);
  fs::create_directories(root_ + "/dir");
  EXPECT_EQ(DeleteFileIgnoreReadonly(Tree("dir").c_str()), 0);  // a folder is not a file
  EXPECT_TRUE(Exists("dir"));
  EXPECT_EQ(DeleteFileIgnoreReadonly(nullptr), 0);
}

TEST_F(FileTest, DeleteDirRemovesTheTreeButNotWhatLinksPointAt) {
  Touch("victim/a");
  Touch("victim/sub/b");
  ::chmod((root_ + "/victim/sub/b").c_str(), 0444);
  Touch("outside/keep");
  // A removal that followed this link would delete outside/keep, which lies next to the victim and
  // not in it.
  fs::create_directory_symlink(root_ + "/outside", root_ + "/victim/link");
  EXPECT_EQ(DeleteDir(Tree("victim").c_str()), 1);
  EXPECT_FALSE(Exists("victim"));
  EXPECT_TRUE(Exists("outside/keep"));  // the link went, its target stayed

  // A missing folder counts as success because nothing is left to remove, while a plain file in
  // its place is an error.
  EXPECT_EQ(DeleteDir(Tree("no-such-folder").c_str()), 1);
  Touch("plain");
  EXPECT_EQ(DeleteDir(Tree("plain").c_str()), 0);
  EXPECT_THAT(Errors(), Contains("remove dir [" + root_ + "/plain] failed.E20"));
}

TEST_F(FileTest, CleanDirWithoutRecursionLeavesSubFolders) {
  Touch("d/f1");
  Touch("d/f2");
  Touch("d/sub/inner");
  // The two numbers are recurse and removeFolder. With both 0 the direct files go and the folder
  // and its sub-folders stay; the doubled slash must not disturb the path.
  EXPECT_EQ(CleanDir(Tree("d//").c_str(), 0, 0), 1);
  EXPECT_FALSE(Exists("d/f1"));
  EXPECT_FALSE(Exists("d/f2"));
  EXPECT_TRUE(Exists("d/sub/inner"));
  EXPECT_TRUE(Exists("d"));

  // Removing a folder that still has a sub-folder fails with its line.
  EXPECT_EQ(CleanDir(Tree("d").c_str(), 0, 1), 0);
  // The failed call has to leave d/sub in place, since the recursive calls below start from it.
  EXPECT_THAT(Errors(), Contains("remove dir [" + root_ + "/d] failed. E39"));

  // With recursion everything goes, the folder too when asked.
  EXPECT_EQ(CleanDir(Tree("d").c_str(), 1, 0), 1);
  EXPECT_FALSE(Exists("d/sub"));
  EXPECT_TRUE(Exists("d"));
  EXPECT_EQ(CleanDir(Tree("d").c_str(), 1, 1), 1);
  EXPECT_FALSE(Exists("d"));
  EXPECT_EQ(CleanDir(Tree("gone").c_str(), 1, 1), 1);  // nothing to enumerate
  EXPECT_EQ(CleanDir(nullptr, 1, 1), 0);
}

// Neither a link given as the folder nor a link inside it leads the clean-up out of the tree.
TEST_F(FileTest, CleanDirNeverEmptiesWhatALinkPointsAt) {
  Touch("target/keep");
  Touch("target/sub/keep");
  Touch("d/f");
  fs::create_directory_symlink(root_ + "/target", root_ + "/link");
  fs::create_directory_symlink(root_ + "/target", root_ + "/d/inner-link");
  struct Case {
    const char* path;
    int recurse, removeFolder;
  } cases[] = {{"link", 0, 0}, {"link/", 1, 0}, {"d", 1, 0}, {"link", 1, 1}};
  // The cases share one tree, so their order matters: the last one removes the link that the first
  // two need. "link/" is the delicate spelling, because a trailing slash makes the system resolve
  // the link to its target folder.
  for (const auto& c : cases) {
    EXPECT_EQ(CleanDir(Tree(c.path).c_str(), c.recurse, c.removeFolder), 1) << c.path;
    EXPECT_TRUE(Exists("target/keep")) << c.path;
    EXPECT_TRUE(Exists("target/sub/keep")) << c.path;
  }
  // Shows that the clean-up of d did real work and did not pass merely by touching nothing.
  EXPECT_FALSE(Exists("d/f"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/d/inner-link")));  // removed as a link
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/link")));  // removeFolder: the link went
}

TEST_F(FileTest, FileExistsWithPatterns) {
  Touch("p/report.log");
  // In a shell-style glob [1] would be a character class matching a1.txt. Here the name has to be
  // found by its own literal text.
  Touch("p/a[1].txt");
  Touch("p/.hidden");
  struct Case {
    const char* pattern;
    int found;
  } cases[] = {
      {"p/report.log", 1}, {"p/*.log", 1},    {"p/rep?rt.*", 1},
      {"p/*.txt", 1},      {"p/a[1].txt", 1}, {"p/*.*", 1},
      {"p/REPORT.LOG", 0}, {"p/*.dat", 0},    {"p/.h*", 1},
      {"missing/*", 0},    {"p", 1},          {"p/nothing", 0},
  };
  // Wildcards stand in the last path component. Letter case counts, a name without wildcards may
  // also be a folder, and a missing parent folder gives 0 like any other miss.
  for (const auto& c : cases) {
    EXPECT_EQ(FileExists(Tree(c.pattern).c_str()), c.found) << c.pattern;
  }
  EXPECT_EQ(FileExists(nullptr), 0);
}

TEST(Wildcard, MatchesLikeTheFindFunctions) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool match;
  } cases[] = {
      {L"*", L"anything", true},    {L"*.*", L"noext", true},  // "*.*" is every name
      {L"*.log", L"a.log", true},   {L"*.log", L"a.log.1", false},
      {L"a?c", L"abc", true},       {L"a?c", L"ac", false},
      {L"*a", L"*ba", true},        {L"a*b*c", L"axxbyyc", true},
      {L"a*b*c", L"axxbyy", false}, {L"[ab]", L"a", false},  // brackets are plain text
      {L"[ab]", L"[ab]", true},     {L"", L"", true},
  };
  // For "*a" against "*ba" the star has to take "*b", so a star in the name is an ordinary
  // character and must not be paired off with the one in the pattern. For "a*b*c" against "axxbyy"
  // the stars can take "xx" and "yy", but no c is left.
  for (const auto& c : cases) {
    EXPECT_EQ(file::WildcardMatch(c.pattern, c.name), c.match)
        << platform::WideToUtf8(c.pattern) << " ~ " << platform::WideToUtf8(c.name);
  }
}

class TrashTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    const char* old = std::getenv("XDG_DATA_HOME");
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    saved_ = old ? old : "";
    // Kept apart from the value, since an unset variable and an empty one both leave saved_ empty
    // but are restored differently.
    hadOld_ = old != nullptr;
    // The folder is not created here: one test puts a file in its place, and another checks that
    // no trash appeared below it.
    data_ = install_.Path("data");
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_) {
      ::setenv("XDG_DATA_HOME", saved_.c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    FileTest::TearDown();
  }
  std::string data_;
  std::string saved_;
  bool hadOld_ = false;
};

TEST(TrashInfo, PathIsEscapedAndDateIsLocalTime) {
  const platform::LocalTime t{2026, 3, 7, 9, 5, 4, 0, 6};
  // Slashes stay, a blank becomes %20 and a percent sign %25, and ü is escaped byte by byte from
  // its UTF-8 form C3 BC. Single-digit date fields are padded, so month 3 reads 03.
  EXPECT_EQ(platform::TrashInfoText("/tmp/a b/100%/ü.txt", t),
            "[Trash Info]\nPath=/tmp/a%20b/100%25/%C3%BC.txt\nDeletionDate=2026-03-07T09:05:04\n");
}

TEST_F(TrashTest, ItemsGoToFilesWithTheirInfo) {
  Touch("doc.txt", "first");
  ASSERT_EQ(DeleteFileOrDirToRecyle(Tree("doc.txt").c_str(), L"title"), 1);
  EXPECT_FALSE(Exists("doc.txt"));
  const std::string trash = data_ + "/Trash/";
  EXPECT_EQ(testing_support::ReadFileOrEmpty(trash + "files/doc.txt"), "first");
  const std::string info = testing_support::ReadFileOrEmpty(trash + "info/doc.txt.trashinfo");
  // root_ goes in unescaped, so the comparison relies on a temporary path without characters that
  // need escaping.
  const std::string head = "[Trash Info]\nPath=" + root_ + "/doc.txt\nDeletionDate=";
  // Only the part before the date can be predicted. The assertion also protects the substr below,
  // which would throw if the text were shorter than head.
  ASSERT_EQ(info.compare(0, head.size(), head), 0) << info;
  EXPECT_TRUE(IsLocalDateTimeLine(info.substr(head.size()))) << info;

  // The same name again gets a name of its own; a folder goes whole.
  Touch("doc.txt", "second");
  Touch("folder/inside");
  ASSERT_EQ(DeleteFileOrDirToRecyle(Tree("doc.txt").c_str(), L"title"), 1);
  ASSERT_EQ(DeleteFileOrDirToRecyle(Tree("folder").c_str(), L"title"), 1);
  EXPECT_EQ(testing_support::ReadFileOrEmpty(trash + "files/doc.txt.2"), "second");
  // The number belongs to the stored name alone; Path keeps the original name, which is where the
  // item came from.
  EXPECT_THAT(testing_support::ReadFileOrEmpty(trash + "info/doc.txt.2.trashinfo"),
              HasSubstr("Path=" + root_ + "/doc.txt\n"));
  EXPECT_TRUE(fs::exists(trash + "files/folder/inside"));
  EXPECT_TRUE(fs::exists(trash + "info/folder.trashinfo"));
}

TEST_F(TrashTest, MissingPathIsFineMissingArgumentsAreNot) {
  EXPECT_EQ(DeleteFileOrDirToRecyle(Tree("nothing").c_str(), L"title"), 1);
  Touch("f");
  EXPECT_EQ(DeleteFileOrDirToRecyle(Tree("f").c_str(), nullptr), 0);
  EXPECT_EQ(DeleteFileOrDirToRecyle(nullptr, L"title"), 0);
  EXPECT_TRUE(Exists("f"));
  // None of the three calls may create the trash folders, neither for a missing item nor for
  // refused arguments.
  EXPECT_FALSE(fs::exists(data_ + "/Trash"));
}

TEST_F(TrashTest, ATrashThatCannotBeMadeFailsWithItsLine) {
  install_.WriteFile("data", "a file where the data folder should be");
  Touch("f");
  EXPECT_EQ(DeleteFileOrDirToRecyle(Tree("f").c_str(), L"title"), 0);
  // When the trash cannot be used the item has to stay where it is and must not be deleted
  // instead.
  EXPECT_TRUE(Exists("f"));
  EXPECT_THAT(Errors(), Contains("deleteFileOrDirToRecyle failed. ret 20"));
}

TEST_F(TrashTest, AnotherFileSystemHasItsOwnTrash) {
  struct stat a, b;
  // Differing st_dev values prove that the two folders lie on different file systems, without
  // which the case would not arise.
  if (::stat("/dev/shm", &a) != 0 || ::stat(install_.dir().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "needs a writable /dev/shm on another file system";
  }
  // The process id keeps the name unique, so the item should arrive in the trash without a number
  // added.
  const std::string item = "/dev/shm/corvane-trash-" + std::to_string(::getpid());
  testing_support::WriteBytes(item, "shm");
  std::wstring where;
  ASSERT_TRUE(platform::MoveToTrash(W(item), platform::SystemClock(), &where));
  // A rename cannot cross file systems, so the expected trash is a per-user folder at the top of
  // the item's own file system and not the one under XDG_DATA_HOME.
  const std::string top = "/dev/shm/.Trash-" + std::to_string(::geteuid());
  EXPECT_EQ(platform::WideToUtf8(where),
            top + "/files/corvane-trash-" + std::to_string(::getpid()));
  EXPECT_FALSE(fs::exists(item));
  // These entries lie outside the install directory, so the fixture does not clear them. The
  // error_code overload keeps a failed removal from throwing.
  std::error_code ec;
  fs::remove(platform::WideToUtf8(where), ec);
  fs::remove(top + "/info/corvane-trash-" + std::to_string(::getpid()) + ".trashinfo", ec);
}

}  // namespace
