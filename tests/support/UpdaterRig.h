// A temporary root for tests of the updater as a whole: the service registry, the ProgramData
// and temporary folders, an install folder holding the updater with its tqupdater.ini, trust
// anchor and installer script, the agent's service, and signed packages in download folders as
// the agent makes them. Programs started through it see only these folders (Env). Services still
// running at the end are stopped.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/PackageSigner.h"
#include "tests/support/TempDir.h"

namespace tqtest {

class UpdaterRig {
 public:
  static constexpr const char* kUpdaterService = "TessaroAgentUpdater";
  static constexpr const char* kAgentService = "TessaroAgentService";

  // svcctl: the tqsvcctl program.
  explicit UpdaterRig(const std::string& svcctl);
  ~UpdaterRig();
  UpdaterRig(const UpdaterRig&) = delete;
  UpdaterRig& operator=(const UpdaterRig&) = delete;

  const std::filesystem::path& Root() const { return tmp_.path(); }
  std::filesystem::path Services() const { return Root() / "services"; }
  std::filesystem::path DataDir() const { return Root() / "programdata" / "Ostwin" / "Tessaro Agent"; }
  std::filesystem::path LogDir() const { return DataDir() / "log"; }
  std::filesystem::path Temp() const { return Root() / "tmp"; }
  std::filesystem::path Install() const { return Root() / "install"; }
  std::filesystem::path ChannelPath() const { return DataDir() / "update.dat"; }
  // The updater's own folder, where it keeps its backups.
  std::filesystem::path Backups() const { return DataDir() / "updater"; }
  const std::string& SvcCtl() const { return svcctl_; }

  // The variables that point a program at the rig's folders, and those set with SetEnv.
  std::map<std::string, std::string> Env() const;
  // A variable for the programs that the rig starts from now on (the updater's waits, say).
  void SetEnv(const std::string& name, const std::string& value) { extraEnv_[name] = value; }
  // Sets them in this process, for a daemon run in-process and the services it starts, until the
  // rig ends.
  void ApplyEnv();

  // Copies a program into the install folder (as a new file, so a running copy stays intact).
  std::filesystem::path InstallProgram(const std::string& program, const std::string& name) const;
  void RegisterService(const std::string& service, const std::vector<std::string>& argv) const;
  // tqupdater.ini: the installer for deb packages runs `/bin/sh installer.sh {package}` with this
  // script; the trust anchor is the rig's authority.
  void WriteInstaller(const std::string& script) const;
  // An installer that says which package it got, overwrites the files within the second of their
  // modification time, touches the marker and fails.
  void WriteFailingInstaller(const std::vector<std::filesystem::path>& overwritten,
                             const std::filesystem::path& marker) const;

  // A signed deb package "<name>" in a new download folder tqagent_updates_<uuid> of Temp().
  std::filesystem::path MakePackage(const std::string& name, bool sign = true) const;
  // Appends an update message as the agent writes it (sender "agent").
  void WriteUpdateMessage(const std::string& version, const std::filesystem::path& package, int status = 1,
                          int type = 2) const;
  std::string ChannelBytes() const { return ReadFile(ChannelPath()); }

  // Root only: makes the temporary folder one that every account may write, as /tmp is, and runs a
  // shell script as uid and gid 65534 (nobody) there. Its exit code, output in `out`.
  int RunAsOtherAccount(const std::string& script, std::string& out) const;

  // tqsvcctl op service: its exit code, output in `out`.
  int Ctl(const std::string& op, const std::string& service, std::string& out) const;
  bool WaitForState(const std::string& service, const std::string& state,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::string Logs() const { return AllLogs(LogDir()); }
  // Every entry below the folder in path order: a file with its modification second and bytes (a
  // digest for long ones), a
  // link with its target; entries named in `ignored` (and what they hold) left out.
  static std::string Snapshot(const std::filesystem::path& folder, const std::set<std::string>& ignored = {"log"});

 private:
  TempDir tmp_;
  std::string svcctl_;
  PackageSigner signer_;
  SigningKey authority_;
  SigningKey codeSigner_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
  std::map<std::string, std::string> extraEnv_;
};

}  // namespace tqtest
