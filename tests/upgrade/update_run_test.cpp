// The update run against a staged installation and a loopback server: manifest, file list,
// downloads with MD5, replacement with backups and rollback, actions and version.ini.
// test-labels: integration
#include "upgrade/upgrade/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/include/platform/profile.h"
#include "tests/upgrade/updater_test_env.h"
#include "upgrade/upgrade/server_address.h"
#include "upgrade/upgrade/update_config.h"
#include "upgrade/upgrade/version_data.h"

namespace upgrade {
namespace {

using upgrade_test::UpdaterTestEnv;

// Every file below dir, relative, sorted.
std::vector<std::string> FilesUnder(const std::string& dir, const std::string& skipPrefix) {
  // Paths come back relative to dir with forward slashes, so the folder prefixes below are matched
  // as text.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    // rfind(prefix, 0) == 0 is a starts-with test, and an empty skipPrefix would match every path
    // and give an empty result. The log, run and config folders are left out because their
    // contents do not tell whether a run left files behind.
    if (rel.rfind(skipPrefix, 0) == 0 || rel.rfind("log/", 0) == 0 ||
        rel.rfind("run/", 0) == 0 || rel.rfind("config/", 0) == 0) {
      continue;
    }
    out.push_back(rel);
  }
  // The directory iterator promises no order, so sorting is what lets callers compare the result
  // with a literal list. Expected lists must be written in byte order, for example "post.done"
  // before "same.txt".
  std::sort(out.begin(), out.end());
  return out;
}

// The && keeps the order: the configuration is read only after InitUpdater has succeeded, and
// either failure gives false. Callers create the UpdaterTestEnv first, since the configuration
// file is read from its staged installation.
bool Load(UpdaterTestEnv& env, UpdateConfig* config) {
  return InitUpdater(config) && LoadUpdateConfig(DefaultUpdateConfigPath(), config);
}

// The default is an empty string, so a missing value shows up as a failed comparison with the
// expected text.
std::wstring IniValue(UpdaterTestEnv& env, const wchar_t* key) {
  return platform::GetProfileString(env.install().wdir() + L"version.ini", L"corvane", key, L"");
}

// The three list entries take different paths: a.txt is present with other content, sub/b.txt is
// new and its folder does not exist yet, and same.txt already has the listed MD5.
TEST(UpdateRun, UpdatesFilesRunsPostActionsAndRecordsTheVersion) {
  UpdaterTestEnv env;
  env.install().WriteFile("a.txt", "old a");
  env.install().WriteFile("same.txt", "unchanged");
  // post.done is looked for in the installation folder afterwards, so this also checks that
  // $exepath is expanded there. With waitfor="true" the run waits for the command; without it the
  // Exists check below could come too early.
  env.WriteUpdateXml(
      "<postactions><action name=\"hiddenexecute\" cmdline=\"/bin/touch $exepath/post.done\" "
      "waitfor=\"true\"/></postactions>");
  env.ServeManifest("2.0.0.1");
  env.ServeList(env.FileLine("a.txt", "new a") + env.FileLine("sub/b.txt", "new b") +
                env.FileLine("same.txt", "unchanged"));
  UpdateConfig config;
  ASSERT_TRUE(Load(env, &config));

  ASSERT_TRUE(RunUpdate(nullptr, config, nullptr)) << env.Log();
  EXPECT_EQ(env.install().ReadFile("a.txt"), "new a");
  EXPECT_EQ(env.install().ReadFile("sub/b.txt"), "new b");
  EXPECT_TRUE(env.install().Exists("post.done"));
  EXPECT_EQ(IniValue(env, L"version"), L"2.0.0.1");
  // The time depends on the clock, so only its shape is checked, for example "2024-01-31
  // 08:05:09". regex_match must cover the whole value, so an empty or longer one fails.
  EXPECT_TRUE(std::regex_match(platform::WideToUtf8(IniValue(env, L"updatetime")),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // No temporary file, no backup left; the lists stay in the download folder.
  EXPECT_EQ(FilesUnder(env.install().dir(), "update/"),
            (std::vector<std::string>{"a.txt", "post.done", "same.txt", "sub/b.txt",
                                      "version.ini"}));
  EXPECT_TRUE(env.install().Exists("update/corvane.xml"));
  EXPECT_TRUE(env.install().Exists("update/corvane_versiondata.xml"));
  EXPECT_TRUE(env.LogHas("update finished. now version:[2.0.0.1]"));
  // same.txt was current by MD5: never downloaded.
  EXPECT_FALSE(env.LogHas("same.txt."));

  // A second run finds the installed version current.
  EXPECT_FALSE(RunUpdate(nullptr, config, nullptr));
  EXPECT_TRUE(env.LogHas("do not need to update"));
}

// The only listed file already has the right MD5, so filtering leaves nothing to fetch. The run
// still has to succeed and write the version, or the same update would be offered again on the
// next run.
TEST(UpdateRun, EmptyListAfterFilteringStillRecordsTheVersion) {
  UpdaterTestEnv env;
  env.install().WriteFile("a.txt", "same");
  env.WriteUpdateXml("");
  env.ServeManifest("3.0");
  env.ServeList(env.FileLine("a.txt", "same"));
  UpdateConfig config;
  ASSERT_TRUE(Load(env, &config));
  ASSERT_TRUE(RunUpdate(nullptr, config, nullptr));
  EXPECT_TRUE(env.LogHas("no files need to download"));
  EXPECT_EQ(IniValue(env, L"version"), L"3.0");
}

TEST(UpdateRun, FailedDownloadTouchesNoTargetAndLeavesNoTemporaryFile) {
  UpdaterTestEnv env;
  env.install().WriteFile("a.txt", "old a");
  env.install().WriteFile("b.txt", "old b");
  env.WriteUpdateXml(
      "<preactions><action name=\"hiddenexecute\" cmdline=\"/bin/touch $exepath/pre.ran\" "
      "waitfor=\"true\"/></preactions>"
      "<failedactions><action name=\"hiddenexecute\" cmdline=\"/bin/touch $exepath/failed.ran\" "
      "waitfor=\"true\"/></failedactions>");
  env.ServeManifest("2.0");
  std::string badB = env.FileLine("b.txt", "new b");
  // The text md5=" is 5 characters long, so the offset lands on the first hash digit, and exactly
  // 32 digits are exchanged for 32 others. The line stays well formed and only the comparison
  // after the download can fail.
  badB.replace(badB.find("md5=\"") + 5, 32, std::string(32, '0'));  // checksum mismatch
  // The good entry comes first, so a.txt can be downloaded correctly before b.txt fails. It must
  // still keep its old content, because replacement starts only once the whole list has been
  // downloaded.
  env.ServeList(env.FileLine("a.txt", "new a") + badB);
  UpdateConfig config;
  ASSERT_TRUE(Load(env, &config));

  EXPECT_FALSE(RunUpdate(nullptr, config, nullptr));
  EXPECT_EQ(env.install().ReadFile("a.txt"), "old a");
  EXPECT_EQ(env.install().ReadFile("b.txt"), "old b");
  // The exact list also shows that neither pre.ran nor failed.ran was created: a failed download
  // ends the run before the pre-actions and does not trigger the failed actions.
  EXPECT_EQ(FilesUnder(env.install().dir(), "update/"),
            (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(env.LogHas("download new file failed"));
}

TEST(UpdateRun, FailingPostActionKeepsNewFilesRunsFailedActionsAndLeavesVersionIni) {
  UpdaterTestEnv env;
  env.install().WriteFile("a.txt", "old a");
  // /bin/false exits with a non-zero status, which the run can notice only because waitfor is
  // "true". The second action is there to show that the first failure stops the remaining ones.
  env.WriteUpdateXml(
      "<postactions><action name=\"hiddenexecute\" cmdline=\"/bin/false\" waitfor=\"true\"/>"
      "<action name=\"hiddenexecute\" cmdline=\"/bin/touch $exepath/second.ran\" "
      "waitfor=\"true\"/></postactions>"
      "<failedactions><action name=\"hiddenexecute\" cmdline=\"/bin/touch $exepath/failed.ran\" "
      "waitfor=\"true\"/></failedactions>");
  env.ServeManifest("2.0");
  env.ServeList(env.FileLine("a.txt", "new a"));
  UpdateConfig config;
  ASSERT_TRUE(Load(env, &config));

  EXPECT_FALSE(RunUpdate(nullptr, config, nullptr));
  // Post-actions run after the files have been replaced, and their failure does not roll the
  // replacement back.
  EXPECT_EQ(env.install().ReadFile("a.txt"), "new a");
  EXPECT_TRUE(env.install().Exists("failed.ran"));
  EXPECT_FALSE(env.install().Exists("second.ran"));
  // The version is recorded only after the post-actions succeed, so a run that fails here does not
  // count as installed.
  EXPECT_FALSE(env.install().Exists("version.ini"));
  EXPECT_TRUE(env.LogHas("postaction [hiddenexecuteaction] failed"));
}

TEST(UpdateRun, ProductNotRunningSkipsActionsButStillUpdates) {
  UpdaterTestEnv env;
  env.WriteUpdateXml(
      "<running processpath=\" $exepath/not-running-program \"/>"
      "<postactions><action name=\"hiddenexecute\" cmdline=\"/bin/touch $exepath/post.done\" "
      "waitfor=\"true\"/></postactions>");
  // The running_then_action attribute ties the actions to the program named in the running
  // element. That program does not exist here, so post.done must not appear although the files and
  // the version are updated.
  env.ServeManifest("2.0", "running_then_action=\"true\"");
  env.ServeList(env.FileLine("a.txt", "new a"));
  UpdateConfig config;
  ASSERT_TRUE(Load(env, &config));
  // Loading trims the spaces around the path but leaves $exepath unexpanded in the configuration.
  EXPECT_EQ(config.processPath, L"$exepath/not-running-program");
  ASSERT_TRUE(RunUpdate(nullptr, config, nullptr));
  EXPECT_EQ(env.install().ReadFile("a.txt"), "new a");
  EXPECT_FALSE(env.install().Exists("post.done"));
  EXPECT_EQ(IniValue(env, L"version"), L"2.0");
}

TEST(ReplaceFiles, ThirdRenameFailingRestoresTheFirstTwo) {
  UpdaterTestEnv env;
  std::vector<DownloadedFile> files;
  for (const char* name : {"a", "b", "c"}) {
    env.install().WriteFile(name, std::string("old ") + name);
    const std::wstring target = env.install().wdir() + platform::Utf8ToWide(name);
    // The order is temporary file, target, action. The target is an existing file, so each
    // replacement has something to back up and, on failure, to restore.
    files.push_back({target + L".100", target, FileAction::kUpdate});
  }
  env.install().WriteFile("a.100", "new a");
  env.install().WriteFile("b.100", "new b");  // c's temporary file is missing: its move fails

  ReplacedFiles replaced;
  EXPECT_FALSE(ReplaceFiles(files, &replaced));
  EXPECT_EQ(env.install().ReadFile("a"), "old a");
  EXPECT_EQ(env.install().ReadFile("b"), "old b");
  EXPECT_EQ(env.install().ReadFile("c"), "old c");
  // The index counts from 0: a (0) and b (1) have been replaced when c (2) fails, and those two
  // are then undone. For c itself the old content must be back as well.
  EXPECT_TRUE(env.LogHas("index:2  updateLength:3  rollback"));
  // The text stops after "by [" because the backup's name is not fixed, as the one in the
  // CleanOlderFiles test with a number before .older shows.
  EXPECT_TRUE(env.LogHas("rollback [" + env.install().Path("a") + "] by ["));
  // No backup is left, and the end of the run removes what remains with the journal.
  DeleteDownloadedFiles(&files);
  EXPECT_EQ(FilesUnder(env.install().dir(), "update/"),
            (std::vector<std::string>{"a", "b", "c"}));
  // FilesUnder was told to skip update/, so a journal left there would not show in the list above
  // and needs its own check.
  EXPECT_FALSE(env.install().Exists("update/replace.journal"));
}

TEST(ReplaceFiles, NewFilesAndDeleteEntries) {
  UpdaterTestEnv env;
  const std::wstring dir = env.install().wdir();
  env.install().WriteFile("new.txt.7", "fresh");
  env.install().WriteFile("gone.txt.7", "downloaded");
  env.install().WriteFile("gone.txt", "kept");
  std::vector<DownloadedFile> files = {
      {dir + L"new.txt.7", dir + L"new.txt", FileAction::kUpdate},
      {dir + L"gone.txt.7", dir + L"gone.txt", FileAction::kDelete},
  };
  ReplacedFiles replaced;
  ASSERT_TRUE(ReplaceFiles(files, &replaced));
  // Only the kUpdate target is reported as replaced. The kDelete entry is passed over: gone.txt
  // keeps its content, and its temporary file stays until DeleteDownloadedFiles removes it.
  EXPECT_EQ(replaced, ReplacedFiles{dir + L"new.txt"});
  EXPECT_EQ(env.install().ReadFile("new.txt"), "fresh");
  EXPECT_EQ(env.install().ReadFile("gone.txt"), "kept");
  DeleteDownloadedFiles(&files);
  EXPECT_FALSE(env.install().Exists("gone.txt.7"));
  // DeleteDownloadedFiles also empties the vector, so the entries cannot be used after it.
  EXPECT_TRUE(files.empty());
}

TEST(BadInput, UpdateXmlWithoutRequiredParts) {
  // Each case lacks one required part, and line is a piece of the log text that tells which check
  // stopped the load.
  struct Case {
    const char* name;
    std::string xml;
    const char* line;
  } cases[] = {
      {"no key", "<update productname='p'><url product_version_url='u'/></update>",
       "get attr [key] failed"},
      {"no productname", "<update key='k'><url product_version_url='u'/></update>",
       "get attr [productname] failed"},
      {"no url", "<update key='k' productname='p'/>", "goto node url"},
      {"no manifest url", "<update key='k' productname='p'><url/></update>",
       "get attr [product_version_url] failed"},
      {"not xml", "<update key=", "loadxmlfile ["},
  };
  for (const auto& c : cases) {
    // A new environment for each case keeps its log apart, so a line from an earlier case cannot
    // satisfy the checks.
    UpdaterTestEnv env;
    env.install().WriteFile("config/update.xml", c.xml);
    UpdateConfig config;
    EXPECT_FALSE(Load(env, &config)) << c.name;
    EXPECT_TRUE(env.LogHas(c.line)) << c.name << "\n" << env.Log();
    // The product name line is logged even when loading fails, including for text that is not XML
    // at all.
    EXPECT_TRUE(env.LogHas("Product name : ")) << c.name;
  }
}

TEST(BadInput, OptionalPartsMayBeAbsentAndActionsAreChecked) {
  UpdaterTestEnv env;
  // The first action differs from the working "hiddenexecute" in its capitals and fails at
  // creation; the second is created but fails at parsing. Both are dropped without failing the
  // load.
  env.WriteUpdateXml(
      "<preactions><action name=\"HiddenExecute\" cmdline=\"x\"/>"
      "<action name=\"killprocess\" processname=\"x\"/>"
      "<action name=\"setevent\" eventname=\"e\"/></preactions>");
  UpdateConfig config;
  ASSERT_TRUE(Load(env, &config));
  // This must be an ASSERT, since the next line reads element 0. The surviving action was third in
  // the XML but is now first, while the numbers in the log count positions in the XML.
  ASSERT_EQ(config.preActions.size(), 1u);
  EXPECT_EQ(config.preActions[0]->GetName(), L"setevent");
  EXPECT_TRUE(config.postActions.empty());
  EXPECT_TRUE(config.processPath.empty());
  EXPECT_TRUE(env.LogHas("create aciton 0 failed"));
  EXPECT_TRUE(env.LogHas("parse action 1 failed"));
}

TEST(BadInput, ServerPlaceholderTakesTheMetadataAddress) {
  // The answer is cut at the colon, so the port is dropped. With nothing before the colon, as in
  // ":8080", the text is returned unchanged.
  EXPECT_EQ(ServerAddressFromAnswer(L"10.0.0.5:8080"), L"10.0.0.5");
  EXPECT_EQ(ServerAddressFromAnswer(L"10.0.0.5"), L"10.0.0.5");
  EXPECT_EQ(ServerAddressFromAnswer(L":8080"), L":8080");

  UpdaterTestEnv env;
  // The placeholder stands in both host and path to check that every occurrence is replaced, not
  // just the first.
  env.install().WriteFile("config/update.xml",
                          "<update key='k' productname='p'>"
                          "<url product_version_url='http://{SERVER}/v/{SERVER}.xml'/></update>");
  UpdateConfig config;
  ASSERT_TRUE(Load(env, &config));
  EXPECT_EQ(config.productVersionUrl, L"http://127.0.0.1/v/127.0.0.1.xml");

  // The query hook now reports failure. A URL with the placeholder cannot be completed then, so
  // the whole load has to fail.
  Context().queryServerAddress = [](std::wstring*) { return false; };
  UpdateConfig failing;
  EXPECT_FALSE(Load(env, &failing));
  EXPECT_TRUE(env.LogHas("get server addr from meta failed."));
}

TEST(BadInput, ManifestAndFileListsThatCannotBeUsedReplaceNothing) {
  struct Case {
    const char* name;
    std::string manifest;  // empty: the standard one
    std::string list;
    const char* line;
  } cases[] = {
      {"manifest not xml", "<versions><update", "", "parse versions file failed["},
      {"unknown file action", "", "<file src='s' dest='a.txt' version='' md5='' action='remove'/>",
       "invalid file aciton : remove"},
      {"dest with ..", "", "<file src='s' dest='sub/../../evil' version='' md5='' action='update'/>",
       "leaves the installation folder"},
      {"absolute dest", "", "<file src='s' dest='/tmp/evil' version='' md5='' action='update'/>",
       "leaves the installation folder"},
      {"missing md5", "", "<file src='s' dest='a.txt' version='' action='update'/>",
       "get file md5"},
      {"list not xml", "", "<file", "parse version data ["},
      // A served text cannot start a log line of its own.
      {"action forging a line", "",
       "<file src='s' dest='a.txt' version='' md5='' action='x&#13;&#10;0101 000000 INFO  [upgrade:x:1] 1 forged'/>",
       "invalid file aciton : x\\r\\n0101 000000 INFO  [upgrade:x:1] 1 forged"},
  };
  for (const auto& c : cases) {
    UpdaterTestEnv env;
    env.install().WriteFile("a.txt", "old a");
    env.WriteUpdateXml("");
    if (c.manifest.empty()) {
      env.ServeManifest("2.0");
    } else {
      env.Serve("/versions.xml", c.manifest);
    }
    // A good entry beside the bad one: with a refused list it must not be replaced either.
    const std::string good = std::string(c.name) == "dest with .." ||
                                     std::string(c.name) == "absolute dest"
                                 ? env.FileLine("b.txt", "new b")
                                 : "";
    // The bad entry follows the good one, so b.txt has already been read when the list is refused.
    // For "list not xml" the unclosed tag spoils the surrounding document too.
    env.Serve("/list.xml", "<root><files>" + good + c.list + "</files></root>");
    UpdateConfig config;
    ASSERT_TRUE(Load(env, &config)) << c.name;
    // The result is ignored on purpose: a list that is refused fails the run, while one whose only
    // entry is skipped ends as current.
    RunUpdate(nullptr, config, nullptr);
    EXPECT_TRUE(env.LogHas(c.line)) << c.name << "\n" << env.Log();
    EXPECT_EQ(env.install().ReadFile("a.txt"), "old a") << c.name;
    EXPECT_FALSE(env.install().Exists("b.txt")) << c.name;
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil")) << c.name;
    // A skipped entry leaves an empty list, which counts as current; a refused list fails.
    if (std::string(c.name) != "unknown file action" && std::string(c.name) != "missing md5" &&
        std::string(c.name) != "action forging a line") {
      EXPECT_FALSE(env.install().Exists("version.ini")) << c.name;
    }
  }
}

TEST(CleanOlderFiles, RemovesBackupsAnywhereButKeepsOtherFiles) {
  UpdaterTestEnv env;
  // Only names that end in .older with something before the dot count as backups, in upper or
  // lower case and at any depth. The last four names each miss that rule: nothing before the dot,
  // no suffix, no dot, or the suffix in the middle.
  for (const char* f : {"a.dll.1700000000.older", "sub/deep/x.OLDER", ".older", "keep.txt",
                        "older", "sub/keep.older.txt"}) {
    env.install().WriteFile(f, "x");
  }
  CleanOlderFiles(env.install().wdir());
  EXPECT_FALSE(env.install().Exists("a.dll.1700000000.older"));
  EXPECT_FALSE(env.install().Exists("sub/deep/x.OLDER"));
  EXPECT_TRUE(env.install().Exists(".older"));
  EXPECT_TRUE(env.install().Exists("keep.txt"));
  EXPECT_TRUE(env.install().Exists("older"));
  EXPECT_TRUE(env.install().Exists("sub/keep.older.txt"));
}

TEST(IsSafeDest, Table) {
  // Both slash kinds separate folders, and ".." counts only as a whole path part, so "..x/y" is
  // accepted. A leading separator makes a path absolute, and an empty text or a trailing separator
  // names no file.
  struct Case {
    const wchar_t* dest;
    bool safe;
  } cases[] = {
      {L"a.txt", true},        {L"sub/b.txt", true},  {L"sub\\b.txt", true},
      {L"..x/y", true},        {L"../x", false},      {L"sub/../../x", false},
      {L"sub\\..\\..\\x", false}, {L"/etc/x", false}, {L"\\x", false},
      {L"", false},            {L"sub/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeDest(c.dest), c.safe) << platform::WideToUtf8(c.dest);
  }
}

}  // namespace
}  // namespace upgrade
