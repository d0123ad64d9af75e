// The agent program as its service under the service registry, in a temporary root, with the fake central
// server offering a newer package: the agent downloads the package and its signature and hands them to the
// updater as one record, ignores a stale stop request, and stops itself at once on one before its deadline,
// answering that it stopped.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "common/ipc/Message.h"
#include "common/ipc/UpdateChannel.h"
#include "tests/support/FakeCentralServer.h"
#include "tests/support/PackageOffer.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdaterRig.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tqtest::FakeCentralServer;
using tqtest::UpdaterRig;
using tqtest::WaitFor;

const std::string kVersion = "9.1.0.3";
const std::string kPackageName = "tessaro-agent_9.1.0.3.deb";

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { tqtest::InstallUpdatingAgent(rig_, server_, TQWINSVC_PATH); }

  void WriteRecord(const IPC::Message& message) const {
    IPC::UpdateChannel channel;
    channel.Open(rig_.ChannelPath().string(), IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
    channel.Write(message);
  }
  // As the updater does before it asks the agent to stop.
  void ClearChannel() const {
    IPC::UpdateChannel channel;
    channel.Open(rig_.ChannelPath().string(), IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
    channel.Clear();
  }
  static IPC::AgentStopMessage StopRequest(int secondsFromNow) {
    return IPC::AgentStopMessage(boost::posix_time::second_clock::local_time() +
                                 boost::posix_time::seconds(secondsFromNow));
  }

  UpdaterRig rig_{TQSVCCTL_PATH};
  FakeCentralServer server_;
};

TEST_F(UpdateEndToEnd, TheAgentHandsAnOfferedPackageOverAndStopsPromptlyWhenTheUpdaterAsks) {
  const tqtest::OfferedPackage package{kVersion, kPackageName, "!<arch>\ndebian-binary   2.0\n", "signature"};
  tqtest::ServePackage(server_, package);
  server_.SetReplies(tqtest::kStatusPath, {tqtest::StatusOffering(kVersion), FakeCentralServer::Answer(200, "{}")});
  std::string out;
  ASSERT_EQ(rig_.Ctl("start", UpdaterRig::kAgentService, out), 0) << out;
  ASSERT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING")) << rig_.Logs();

  ASSERT_TRUE(WaitFor([&] { return !rig_.ChannelBytes().empty(); }, 60s)) << rig_.Logs();
  IPC::UpdateChannel reader;
  reader.Open(rig_.ChannelPath().string(), IPC::UpdateChannel::kRead | IPC::UpdateChannel::kTimedLock);
  IPC::Message::Ptr message;
  ASSERT_TRUE(reader.Read(message));
  const auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(message);
  ASSERT_TRUE(update);
  EXPECT_EQ(rig_.ChannelBytes(), "UpdateMessage|" + update->Serialize() + '\0') << "exactly one record";
  EXPECT_EQ(update->GetVersion(), kVersion);
  EXPECT_EQ(update->GetSender(), "agent");
  EXPECT_EQ(update->GetStatus(), IPC::kStatusDownloaded);
  EXPECT_EQ(update->GetType(), IPC::kPackageDeb);
  const fs::path path(update->GetPath());
  EXPECT_EQ(path.parent_path().parent_path(), rig_.Temp()) << "the agent's temporary folder";
  EXPECT_TRUE(std::regex_match(path.parent_path().filename().string(), std::regex("tqagent_updates_[0-9a-f-]{36}")));
  EXPECT_EQ(tqtest::ReadFile(path), package.bytes);
  EXPECT_EQ(tqtest::ReadFile(path.string() + ".p7s"), package.signature);

  // A request whose deadline has passed is only removed.
  ClearChannel();
  const IPC::AgentStopMessage stale = StopRequest(-5);
  WriteRecord(stale);
  ASSERT_TRUE(WaitFor([&] {
    return rig_.ChannelBytes().empty() && tqtest::CountOf(rig_.Logs(), "Received message: " + stale.Serialize()) > 0;
  }));
  std::string state;
  EXPECT_EQ(rig_.Ctl("status", UpdaterRig::kAgentService, state), 0);
  EXPECT_EQ(state.rfind("RUNNING", 0), 0u) << state;

  // One in time stops the agent, with the answer in place. Its life is long enough for a loaded machine: a
  // request taken up late is not taken up at all.
  WriteRecord(StopRequest(60));
  ASSERT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "STOPPED", std::chrono::seconds(60))) << rig_.Logs();
  EXPECT_EQ(rig_.ChannelBytes(), std::string("AgentStoppedMessage|\0", 21));
  const std::string log = rig_.Logs();
  EXPECT_EQ(tqtest::CountOf(log, "Shutdown message received from updater. Shutting down..."), 1u) << log;
  EXPECT_EQ(tqtest::CountOf(log, "Update helper has been successfully stopped."), 1u) << log;
}

}  // namespace
