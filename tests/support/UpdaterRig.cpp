/*
 * Builds a throwaway folder tree with its own signing authority and points child programs at it
 * through environment variables. After construction a test installs programs, registers them as
 * services and writes an installer script, then drives them through the svcctl program or the
 * update channel. Ctl and RunAsOtherAccount hand Env() to the program they start, while ApplyEnv
 * puts the same variables into this process and keeps the old values. The destructor stops the
 * services first and restores this process's environment afterwards.
 */
#include "tests/support/UpdaterRig.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <thread>

#include "common/ipc/UpdateChannel.h"
#include "tests/support/ChildProcess.h"

namespace tqtest {

namespace fs = std::filesystem;

// tmp_ is declared before signer_ and so is constructed first; its path must exist when the signer
// is given its folder.
UpdaterRig::UpdaterRig(const std::string& svcctl) : svcctl_(svcctl), signer_(tmp_.path() / "keys") {
  for (const auto& folder : {Services(), DataDir(), LogDir(), Temp(), Install(), Root() / "keys"}) {
    fs::create_directories(folder);
  }
  // The registry refuses a folder that others may write.
  fs::permissions(Services(), fs::perms(0755));
  authority_ = signer_.MakeAuthority("Tessaro Test Packages");
  codeSigner_ = signer_.MakeSigner(authority_, "Tessaro Package Signer", "codeSigning");
  // WriteInstaller names this copy as the trust anchor, so the two file names must agree.
  fs::copy_file(authority_.cert, Install() / "ca.pem");
}

// Members are destroyed after this body, so the services are stopped while their folders still
// exist. Only a service whose stop command succeeded is waited for.
UpdaterRig::~UpdaterRig() {
  std::string ignored;
  for (const char* service : {kUpdaterService, kAgentService}) {
    if (Ctl("stop", service, ignored) == 0) WaitForState(service, "STOPPED", std::chrono::seconds(10));
  }
  // An empty optional marks a variable that was not set before ApplyEnv: it is removed, not set to
  // an empty text.
  for (const auto& [name, value] : savedEnv_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

std::map<std::string, std::string> UpdaterRig::Env() const {
  std::map<std::string, std::string> env = {{"TQ_PROGRAMDATA_DIR", (Root() / "programdata").string()},
                                            {"TQ_SERVICE_DIR", Services().string()},
                                            {"TMPDIR", Temp().string()},
                                            {"TQ_EVENTLOG_DIR", (Root() / "eventlog").string()},
                                            {"TQ_SERVICE_NAME", ""},
                                            {"NOTIFY_SOCKET", ""}};
  // Assigned last, so a value from SetEnv replaces a default of the same name.
  for (const auto& [name, value] : extraEnv_) env[name] = value;
  return env;
}

void UpdaterRig::ApplyEnv() {
  for (const auto& [name, value] : Env()) {
    // Only the first old value is kept. A second call, after another SetEnv say, would otherwise
    // save the rig's own value as the one to restore.
    if (!savedEnv_.count(name)) {
      const char* old = getenv(name.c_str());
      savedEnv_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

fs::path UpdaterRig::InstallProgram(const std::string& program, const std::string& name) const {
  const fs::path target = Install() / name;
  const fs::path next = Install() / (name + ".new");
  fs::copy_file(program, next, fs::copy_options::overwrite_existing);
  fs::permissions(next, fs::perms(0755));
  // The rename replaces the name in one step, so it never leads to a half-copied program or one
  // without its execute permission.
  fs::rename(next, target);
  return target;
}

void UpdaterRig::RegisterService(const std::string& service, const std::vector<std::string>& argv) const {
  std::string cmd;
  // Every argument ends with a null, the last one too, so an argument may hold spaces: {"/bin/a",
  // "x y"} is stored as /bin/a, null, x y, null.
  for (const auto& arg : argv) cmd += arg + '\0';
  WriteFile(Services() / (service + ".cmd"), cmd);
}

void UpdaterRig::WriteInstaller(const std::string& script) const {
  WriteFile(Install() / "installer.sh", script);
  WriteFile(Install() / "tqupdater.ini", "[installer]\ndeb = /bin/sh " + (Install() / "installer.sh").string() +
                                             " {package}\n[signature]\ntrust_anchor = ca.pem\n");
}

void UpdaterRig::WriteFailingInstaller(const std::vector<fs::path>& overwritten, const fs::path& marker) const {
  std::string script = "echo \"installing $1\"\n";
  // Each file keeps its modification second, as a file replaced within it would.
  for (const auto& file : overwritten) {
    // Quoted for the shell because DataDir() has a space in its path.
    const std::string f = "'" + file.string() + "'";
    script +=
        "t=$(stat -c %Y " + f + ") && echo 'changed by the installer' > " + f + " && touch -d \"@$t\" " + f + "\n";
  }
  // The marker is touched after the overwrites and just before the failing exit, so it shows that
  // the script got to its end.
  WriteInstaller(script + "touch '" + marker.string() + "'\nexit 1\n");
}

fs::path UpdaterRig::MakePackage(const std::string& name, bool sign) const {
  // The random uuid gives each call a folder of its own, so two packages may have the same name.
  const fs::path folder = Temp() / ("tqagent_updates_" + boost::uuids::to_string(boost::uuids::random_generator()()));
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0700));
  const fs::path package = folder / name;
  // The name is part of the bytes, so packages of different names also differ in content. The
  // signature is made afterwards, over the finished file.
  WriteFile(package, "!<arch>\ndebian-binary   2.0\n" + name);
  if (sign) signer_.Sign(package, codeSigner_, package.string() + ".p7s");
  return package;
}

void UpdaterRig::WriteUpdateMessage(const std::string& version, const fs::path& package, int status, int type) const {
  IPC::UpdateMessage message(version, package.wstring(), type);
  message.SetSender("agent");
  message.SetStatus(status);
  IPC::UpdateChannel channel;
  channel.Open(ChannelPath().string(), IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
  channel.Write(message);
}

int UpdaterRig::RunAsOtherAccount(const std::string& script, std::string& out) const {
  // Mode 0711 lets the other account pass through the root without listing it. Both modes stay
  // changed after the call.
  fs::permissions(Root(), fs::perms(0711));
  fs::permissions(Temp(), fs::perms(01777));
  return RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                     "cd '" + Temp().string() + "' && " + script},
                    out, Env());
}

int UpdaterRig::Ctl(const std::string& op, const std::string& service, std::string& out) const {
  return RunProgram({svcctl_, op, service}, out, Env());
}

bool UpdaterRig::WaitForState(const std::string& service, const std::string& state,
                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The state is asked for at least once, even with a timeout of zero. The space after the state
  // makes it match as a whole word: "STOP" does not match an output that begins with "STOPPED ".
  do {
    std::string out;
    if (Ctl("status", service, out) == 0 && out.rfind(state + " ", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string UpdaterRig::Snapshot(const fs::path& folder, const std::set<std::string>& ignored) {
  // A directory iterator has no fixed order; the map sorts the entries by relative path, so two
  // snapshots can be compared as text.
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (ignored.count(it->path().filename().string())) {
      // Names are matched at every depth. For a folder this also keeps the iterator from going
      // into it.
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    lstat(it->path().c_str(), &st);
    std::string& line = entries[it->path().lexically_relative(folder).string()];
    if (S_ISLNK(st.st_mode)) {
      line = " -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      // Programs are long: their size and a digest stand for their bytes.
      const std::string bytes = ReadFile(it->path());
      // Up to 200 bytes are shown as they are; 201 bytes become "201 bytes #" and the hash.
      // std::hash need only agree within one run of a program, so snapshots are not for storing.
      line = " @" + std::to_string(st.st_mtim.tv_sec) + ": " +
             (bytes.size() <= 200
                  ? bytes
                  : std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>()(bytes)));
    } else {
      line = "/";
    }
  }
  std::string text;
  for (const auto& [path, line] : entries) text += path + line + "\n";
  return text;
}

}  // namespace tqtest
