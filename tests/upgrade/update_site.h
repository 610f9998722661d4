// A real update of a staged installation the host starts from: the staged build with the host
// built with the test maker key, int.dat sealed for it and the settings the host needs, and
// the reference server's update file server on loopback offering version 2.0.0.0. The new
// version's program files are the installed ones with bytes appended (still valid ELF files),
// so an installation can be told old, new or mixed file by file; its int.dat is sealed for them,
// so the host starts only from a whole old or a whole new installation.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/crypto_test_util.h"
#include "tests/support/integrity_install.h"
#include "tests/support/program_runner.h"
#include "tests/support/refserver_process.h"
#include "tests/support/temp_install.h"
#include "tests/upgrade/updater_test_env.h"
#include "tools/intdat/intdat_writer.h"

namespace upgrade_test {

namespace fs = std::filesystem;

class UpdateSite {
 public:
  // One file of the update. newContent empty: the file stays as it is (listed for int.dat
  // only). executable: the list marks it so.
  struct File {
    std::string dest;
    std::string newContent;
    bool executable = false;
  };
  enum class Version { kOld, kNew, kMixed };

  // programs: installed files whose new version is the old one with a marker appended.
  // extra: files new to the installation.
  bool Prepare(const std::vector<std::string>& programs, const std::vector<File>& extra,
               std::string* error) {
    if (!testing_support::SealWithTestMakerKey(install_, error)) return false;
    install_.WriteFile("config/SystemConfig.ini",
                       "[server]\r\nzelmode=0\r\nauthaddr=127.0.0.1\r\ncmdaddr=127.0.0.1\r\n"
                       "commaddr=127.0.0.1\r\n");
    install_.WriteFile("config/user.ini", "[server]\r\nuserid=1001\r\n");
    install_.WriteFile("config/user.key", testing_support::TestKeyText("test_rsa2048_public.pem"));

    // The new version: every sealed file, changed where asked, and its int.dat.
    std::vector<std::string> sealed = {"Corvane"};
    for (const auto& e : fs::directory_iterator(install_.dir())) {
      const std::string name = e.path().filename().string();
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) sealed.push_back(name);
    }
    std::sort(sealed.begin() + 1, sealed.end());
    for (const std::string& name : sealed) {
      const std::string old = install_.ReadFile(name);
      const bool changed = std::find(programs.begin(), programs.end(), name) != programs.end();
      newVersion_.WriteFile(name, changed ? old + "\ncorvane update test: version 2\n" : old);
      if (changed) {
        oldFiles_[name] = old;
        newFiles_[name] = newVersion_.ReadFile(name);
      }
    }
    for (const std::string& name : programs) {
      if (oldFiles_.count(name) == 0) {  // a program outside the sealed set (the updater)
        oldFiles_[name] = install_.ReadFile(name);
        newFiles_[name] = oldFiles_[name] + "\ncorvane update test: version 2\n";
      }
    }
    std::string list;
    if (!intdat::BuildList(newVersion_.dir(), sealed, &list, error) ||
        !intdat::WriteIntDat(newVersion_.Path("config/int.dat"), list,
                             testing_support::TestKeyText("test_maker_private.pem"), error)) {
      return false;
    }
    oldFiles_["config/int.dat"] = install_.ReadFile("config/int.dat");
    newFiles_["config/int.dat"] = newVersion_.ReadFile("config/int.dat");

    // What the update server offers.
    std::string lines;
    auto offer = [&](const std::string& dest, const std::string& content, bool executable) {
      served_.WriteFile("files/" + dest, content);
      lines += "<file src=\"${update_base}/files/" + dest + "\" dest=\"" + dest +
               "\" version=\"\" md5=\"" + Md5Hex(content) + "\" action=\"update\"" +
               (executable ? " executable=\"true\"" : "") + "/>";
    };
    for (const auto& [dest, content] : newFiles_) offer(dest, content, false);
    for (const File& f : extra) {
      offer(f.dest, f.newContent, f.executable);
      extra_[f.dest] = f.newContent;
    }
    served_.WriteFile("list.xml", "<root><files>" + lines + "</files></root>");
    served_.WriteFile("versions.xml",
                      "<versions><update version=\"2.0.0.0\" action=\"upgrade\" iparea=\"all\" "
                      "url=\"${update_base}/list.xml\"/></versions>");
    testing_support::RefServerOptions options;
    options.updateDir = served_.dir();
    server_ = std::make_unique<testing_support::RefServerProcess>(options);
    if (!server_->Start(error)) return false;
    WriteUpdateXml(install_);
    return true;
  }

  testing_support::TempInstall& install() { return install_; }
  testing_support::RefServerProcess& server() { return *server_; }
  const std::map<std::string, std::string>& oldFiles() const { return oldFiles_; }
  const std::map<std::string, std::string>& newFiles() const { return newFiles_; }
  const std::map<std::string, std::string>& extraFiles() const { return extra_; }

  void WriteUpdateXml(const testing_support::TempInstall& at) const {
    at.WriteFile("config/update.xml",
                 "<update key=\"Global\\UpgradeSite" + std::to_string(::getpid()) +
                     "\" productname=\"corvane\"><url product_version_url=\"http://127.0.0.1:" +
                     std::to_string(server_->updatePort()) + "/versions.xml\"/></update>");
  }

  // A copy of the installation as it is now (modes, owners and second names kept), with its
  // own runtime folder.
  std::unique_ptr<testing_support::TempInstall> Copy(const testing_support::TempInstall& from) {
    auto copy = std::make_unique<testing_support::TempInstall>();
    testing_support::RunTool({"cp", "-a", "--", from.dir() + ".", copy->dir()});
    copy->WriteFile("config/platform.ini",
                    "[platform]\r\nruntime_dir=" + copy->dir() + "run\r\n");
    return copy;
  }

  // Runs the installation's updater; env: extra variables ("NAME=value"). The wait status.
  static int RunUpgrade(const testing_support::TempInstall& at, const std::vector<std::string>& env,
                        const std::string& mode = "noui") {
    std::vector<std::string> args = env;
    args.push_back(at.Path("upgrade"));
    args.push_back(mode);
    testing_support::ProgramRunner runner;
    if (!runner.Start("/usr/bin/env", args, {}, at.Path("upgrade-out.txt"))) return -1;
    runner.CloseStdin();
    int status = 0;
    if (!runner.Wait(120000, &status)) return -2;
    return status;
  }

  // Starts the host as an ordinary user until its start-up has run; true when it got through
  // (integrity check included). *log gets its log.
  static bool HostStarts(const testing_support::TempInstall& at, std::string* log) {
    testing_support::ProgramRunner::Options options;
    testing_support::UnprivilegedIds(&options.uid, &options.gid);
    testing_support::GiveTreeTo(at.dir(), options.uid, options.gid);
    options.workingDir = at.dir();
    testing_support::ProgramRunner host;
    if (!host.Start(at.Path("Corvane"), {}, options, at.Path("host-out.txt"))) return false;
    const std::string path = at.Path("log/Corvane.log");
    testing_support::WaitForFileContains(path, "main thread work ret", 60000);
    *log = testing_support::ReadFileOrEmpty(path);
    return log->find("main thread work ret true") != std::string::npos;
  }

  // Which version the changed files of an installation are.
  Version InstalledVersion(const testing_support::TempInstall& at) const {
    size_t olds = 0;
    size_t news = 0;
    for (const auto& [dest, content] : oldFiles_) {
      const std::string now = at.ReadFile(dest);
      if (now == content) ++olds;
      if (now == newFiles_.at(dest)) ++news;
    }
    if (olds == oldFiles_.size()) return Version::kOld;
    if (news == newFiles_.size()) return Version::kNew;
    return Version::kMixed;
  }

  // Files an update run may leave behind: backups, temporary and work files, the journal.
  std::vector<std::string> Leftovers(const testing_support::TempInstall& at) const {
    std::vector<std::string> found;
    std::vector<std::string> dests;
    for (const auto& [dest, content] : newFiles_) dests.push_back(dest);
    for (const auto& [dest, content] : extra_) dests.push_back(dest);
    for (const auto& e : fs::recursive_directory_iterator(at.dir())) {
      const std::string rel = fs::relative(e.path(), at.dir()).string();
      if (rel.rfind("log/", 0) == 0 || rel.rfind("run/", 0) == 0) continue;
      bool left = rel.find(".older") != std::string::npos ||
                  rel.find(".part") != std::string::npos || rel == "update/replace.journal" ||
                  rel.find(".tmp") != std::string::npos;
      for (const std::string& dest : dests) {
        left = left || std::regex_match(rel, std::regex(std::regex_replace(
                                                 dest, std::regex(R"([.])"), R"(\.)") +
                                             R"(\.\d+)"));
      }
      if (left) found.push_back(rel);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  testing_support::TempInstall install_{true};
  testing_support::TempInstall newVersion_;
  testing_support::TempInstall served_;
  std::unique_ptr<testing_support::RefServerProcess> server_;
  std::map<std::string, std::string> oldFiles_;
  std::map<std::string, std::string> newFiles_;
  std::map<std::string, std::string> extra_;
};

inline const char* VersionName(UpdateSite::Version v) {
  switch (v) {
    case UpdateSite::Version::kOld:
      return "old";
    case UpdateSite::Version::kNew:
      return "new";
    case UpdateSite::Version::kMixed:
      break;
  }
  return "mixed";
}

inline int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace upgrade_test
