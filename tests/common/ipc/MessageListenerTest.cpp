// The listener on a real channel file: dispatch, failures that empty the channel, records that stay.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "common/ipc/MessageListener.h"
#include "common/ipc/UpdateChannel.h"
#include "common/utils/Mutex.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using IPC::MessageListener;
using IPC::UpdateChannel;
using tqtest::WaitFor;

// Handlers run on the listener's thread while the test body runs on its own, so the received
// records are reached only under the mutex. Each test makes its listener as a local object, which
// ends before the fixture members that its handlers use.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (tmp_ / "update.dat").string();
    writer_.Open(path_, UpdateChannel::kWrite | UpdateChannel::kTimedLock);
  }

  // Handler that records the payloads it gets.
  MessageListener::Handler Recorder() {
    return [this](const IPC::Message::Ptr& message) {
      tqagent::MutexLock lock(&mutex_);
      received_.push_back(message->GetTypeName() + "|" + message->Serialize());
    };
  }
  size_t ReceivedCount() {
    tqagent::MutexLock lock(&mutex_);
    return received_.size();
  }
  // Returns a copy, so the caller can look at it without holding the lock.
  std::vector<std::string> Received() {
    tqagent::MutexLock lock(&mutex_);
    return received_;
  }
  // Polls instead of checking once, because the line may be written by the listener's thread a
  // little later.
  bool Logged(const std::string& text) {
    return WaitFor([&] { return !log_.Matching(text).empty(); });
  }

  tqtest::TempDir tmp_;
  tqtest::LogCapture log_;
  std::string path_;
  UpdateChannel writer_;
  tqagent::Mutex mutex_;
  std::vector<std::string> received_ GUARDED_BY(mutex_);
};

TEST_F(Listener, AWrittenMessageIsHandledAtOnceAndStaysInTheChannel) {
  // A poll period far beyond the wait below: only the change notification can deliver in time.
  MessageListener listener(path_, 10min);
  listener.RegisterHandler(IPC::kUpdateMessageType, Recorder());
  listener.Start();
  // The second Start must do nothing; the count of log lines below would otherwise be two.
  listener.Start();
  ASSERT_TRUE(Logged("Start listening to the update channel: " + path_));
  IPC::UpdateMessage message("4.1.0.1", L"/p", 2);
  message.SetSender("agent");
  ASSERT_TRUE(writer_.Write(message));
  // Every change of the file offers the first record again; handlers take that into account.
  ASSERT_TRUE(WaitFor([&] { return ReceivedCount() > 0; }));
  // Only the first entry is compared, as the same record may have been delivered several times by
  // now.
  EXPECT_EQ(Received()[0], "UpdateMessage|" + message.Serialize());
  EXPECT_EQ(tqtest::ReadFile(path_), "UpdateMessage|" + message.Serialize() + '\0') << "dispatch removes nothing";
  listener.Stop();
  listener.Stop();
  EXPECT_EQ(log_.Matching("Start listening").size(), 1u) << "a second Start makes no second thread";
  EXPECT_EQ(log_.Matching("Update channel listener stopped successfully").size(), 1u);
}

TEST_F(Listener, ARecordThatCannotBeReadOrHandledEmptiesTheChannelAndListeningGoesOn) {
  struct Case {
    // Written with the s suffix, which keeps the zero byte that ends a record; a plain C string
    // would drop it.
    std::string record;
    std::string error;
  };
  const Case cases[] = {
      {"Bogus|x\0"s, "Could not read or process the message: Unknown message type in the update channel: Bogus"},
      {"UpdateMessage|{}\0"s, "Could not read or process the message: Invalid update message"},
      {"AgentStoppedMessage|\0"s, "Could not read or process the message: handler failed"},
  };
  MessageListener listener(path_, 10min);
  listener.RegisterHandler(IPC::kUpdateMessageType, Recorder());
  listener.RegisterHandler(IPC::kAgentStoppedMessageType,
                           [](const IPC::Message::Ptr&) { throw std::runtime_error("handler failed"); });
  listener.Start();
  ASSERT_TRUE(Logged("Start listening"));
  for (const auto& c : cases) {
    // Emptied for each case, so that the first error found below belongs to this record and not to
    // an earlier one.
    log_.Clear();
    // A well-formed update follows the bad record. The listener has a handler for it, so the zero
    // count after the loop shows that it was discarded unhandled.
    tqtest::AppendFile(path_, c.record + "UpdateMessage|{\"sender\":\"a\",\"version\":\"1\",\"path\":\"p\"}\0"s);
    ASSERT_TRUE(Logged("Removing the message")) << c.record;
    // Waits, because the log line can appear before the file has been emptied.
    EXPECT_TRUE(WaitFor([&] { return fs::file_size(path_) == 0; })) << "the record and all behind it are gone";
    const auto records = log_.Records();
    const auto error =
        std::find_if(records.begin(), records.end(), [](const std::string& r) { return r.rfind("error ", 0) == 0; });
    // Has to be an ASSERT: the iterator is dereferenced right after.
    ASSERT_NE(error, records.end());
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    EXPECT_EQ(*(error + 1), "error Removing the message");
  }
  EXPECT_EQ(ReceivedCount(), 0u);
  ASSERT_TRUE(writer_.Write(IPC::UpdateMessage("4.1.0.2", L"/p", 2)));
  ASSERT_TRUE(WaitFor([&] { return ReceivedCount() > 0; })) << "the listener still serves the channel";
  EXPECT_NE(Received()[0].find("4.1.0.2"), std::string::npos);
}

TEST_F(Listener, ARecordWithoutHandlerStaysAndIsOfferedAgainAtTheNextPoll) {
  MessageListener listener(path_, 200ms);
  listener.RegisterHandler(IPC::kUpdateMessageType, Recorder());
  listener.Start();
  ASSERT_TRUE(writer_.Write(IPC::AgentStoppedMessage()));
  // Nothing is written after the one message above, so the repeated reads come from the 200 ms
  // period.
  ASSERT_TRUE(WaitFor([&] { return log_.Matching("Received message: ").size() >= 3; })) << "read at every poll";
  EXPECT_EQ(tqtest::ReadFile(path_), "AgentStoppedMessage|\0"s);
  // A type without a handler is not treated as an error, unlike the unknown type in the test
  // above.
  EXPECT_TRUE(log_.Matching("error").empty());

  // Handlers can be registered while the listener runs. The empty one may get the record before it
  // is replaced, but dispatch leaves the record in the channel, so the second one still sees it.
  listener.RegisterHandler(IPC::kAgentStoppedMessageType, [](const IPC::Message::Ptr&) {});
  listener.RegisterHandler(IPC::kAgentStoppedMessageType, Recorder());
  ASSERT_TRUE(WaitFor([&] { return ReceivedCount() > 0; })) << "the latest handler of a type takes it";
  EXPECT_EQ(Received()[0], "AgentStoppedMessage|");
}

TEST_F(Listener, StopDuringTheWaitReturnsPromptly) {
  MessageListener listener(path_, 10min);
  listener.Start();
  ASSERT_TRUE(Logged("Start listening"));
  const auto start = std::chrono::steady_clock::now();
  listener.Stop();
  // Half the poll period leaves much room for a slow machine and still proves that Stop cut the
  // wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5min) << "the wait ended long before its period";
  EXPECT_EQ(log_.Matching("Stop listening to the update channel: " + path_).size(), 1u);
  // Stop is expected to end the wait in the regular way, without an interruption reported as an
  // exception.
  EXPECT_TRUE(log_.Matching("Thread interrupted exception").empty());
}

TEST_F(Listener, AChannelThatCannotBeOpenedEndsTheThread) {
  const std::string missing = (tmp_ / "missing" / "update.dat").string();
  MessageListener listener(missing);
  listener.Start();
  ASSERT_TRUE(Logged("Could not open the update channel: The directory for update channel does not exist: "));
  // The thread has already given up by itself; Stop must still return.
  listener.Stop();
  // That line is logged only by a listener that had begun to listen.
  EXPECT_TRUE(log_.Matching("Stop listening").empty());
}

}  // namespace
