// Stands in for the agent in tests of the updater: runs as the agent's service under the service
// registry and plays the agent's part of the stop handshake. A stop request before its deadline
// makes it clear the channel and stop its own service; its stop then answers with the stopped
// message. An expired request is removed alone. Logs "FakeAgent started" at each start.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/ipc/MessageListener.h"
#include "common/ipc/UpdateChannel.h"
#include "common/service/Daemon.h"
#include "common/service/WinService.h"
#include "common/service/linux/ServiceRegistry.h"
#include "common/utils/CommandLineOptions.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "common/utils/linux/KnownFolders.h"

namespace {

using namespace tqagent;

const wchar_t kAgentService[] = L"TessaroAgentService";

class FakeAgentDaemon : public Daemon {
 public:
  using Daemon::Daemon;

  void Start() override {
    const std::string path = ToUtf8(JoinPath(GetDataDirectory(), L"update.dat"));
    channel_.Open(path, IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
    listener_ = std::make_unique<IPC::MessageListener>(path);
    listener_->RegisterHandler(IPC::kAgentStopMessageType, [this](const IPC::Message::Ptr& m) { OnStop(m); });
    listener_->Start();
    TQ_LOG(trace) << L"FakeAgent started";
  }

  void Stop() override {
    if (listener_) listener_->Stop();
    if (stoppedByUpdater_) {
      AwaitLeaveToAnswer();
      channel_.Write(IPC::AgentStoppedMessage());
    }
    channel_.Close();
    TQ_LOG(trace) << L"FakeAgent stopped";
  }

 private:
  void OnStop(const IPC::Message::Ptr& message) {
    if (IPC::IsExpiredStopRequest(*message)) {
      if (channel_.RemoveFirstIf(IPC::IsExpiredStopRequest)) {
        TQ_LOG(warng) << L"FakeAgent: an expired stop request is removed from the update channel";
      }
      return;
    }
    channel_.Clear();
    stoppedByUpdater_ = true;
    TQ_LOG(trace) << L"FakeAgent asked to stop";
    StopServiceByName(kAgentService);
  }

  // With "--answer-after FILE" the stop answers only once FILE exists, as an agent whose stop takes
  // long would.
  static void AwaitLeaveToAnswer() {
    if (!HasOption(L"answer-after")) return;
    const std::string file = ToUtf8(GetOptionValue(L"answer-after"));
    TQ_LOG(trace) << L"FakeAgent holds its answer";
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  IPC::UpdateChannel channel_;
  std::unique_ptr<IPC::MessageListener> listener_;
  std::atomic<bool> stoppedByUpdater_{false};
};

}  // namespace

int main() {
  std::wstring programData;
  if (!GetKnownFolderPath(KnownFolder::ProgramData, programData)) return 1;
  const std::wstring data = JoinPath(programData, GetProductDataSubfolder());
  FakeAgentDaemon daemon(data, JoinPath(data, L"log"));
  const uint32_t rc = WinService::Run(kAgentService, &daemon);
  if (rc != 0) std::printf("FakeAgent could not run as the service: %u\n", rc);
  return rc == 0 ? 0 : 1;
}
