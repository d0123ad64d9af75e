// The update channel on real files, with a second channel object and real processes holding its lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/ipc/UpdateChannel.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;
using IPC::UpdateChannel;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr int kWriter = UpdateChannel::kWrite | UpdateChannel::kTimedLock;
constexpr int kReader = UpdateChannel::kRead | UpdateChannel::kTimedLock;
constexpr int kBoth = UpdateChannel::kRead | UpdateChannel::kWrite | UpdateChannel::kTimedLock;

std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (tmp_ / "update.dat").string();
    lockName_ = IPC::ChannelMutexName(fs::canonical(tmp_.path()).string() + "/update.dat");
  }
  void TearDown() override { boost::interprocess::named_mutex::remove(lockName_.c_str()); }

  std::string FileBytes() const { return tqtest::ReadFile(path_); }

  tqtest::TempDir tmp_;
  std::string path_;
  std::string lockName_;
};

TEST_F(Channel, RecordsAreWrittenExactlyAndReadBackByAnotherObject) {
  IPC::UpdateMessage update("4.1.0.1", L"/tmp/tqagent_updates_x/a\\b \u00e9.deb", IPC::kPackageDeb);
  update.SetSender("agent");
  const IPC::AgentStopMessage stop(pt::ptime(boost::gregorian::date(2024, 3, 5), pt::time_duration(8, 7, 6)));
  const IPC::AgentStopMessage stopFraction(
      pt::ptime(boost::gregorian::date(2024, 3, 5), pt::time_duration(8, 7, 6) + pt::microseconds(1)));
  const IPC::AgentStoppedMessage stopped;
  struct Case {
    const IPC::Message& message;
    std::string record;
  };
  const Case cases[] = {
      {update,
       "UpdateMessage|{\"sender\":\"agent\",\"version\":\"4.1.0.1\","
       "\"path\":\"/tmp/tqagent_updates_x/a\\\\b \xc3\xa9.deb\",\"type\":2,\"status\":1}\0"s},
      {stop, "AgentStopMessage|2024-Mar-05 08:07:06\0"s},
      {stopFraction, "AgentStopMessage|2024-Mar-05 08:07:06.000001\0"s},
      {stopped, "AgentStoppedMessage|\0"s},
  };
  UpdateChannel writer;
  writer.Open(path_, kWriter);
  UpdateChannel reader;
  reader.Open(path_, kBoth);
  for (const auto& c : cases) {
    ASSERT_TRUE(reader.Clear());
    ASSERT_TRUE(writer.Write(c.message));
    EXPECT_EQ(FileBytes(), c.record);
    IPC::Message::Ptr back;
    ASSERT_TRUE(reader.Read(back));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetTypeName(), c.message.GetTypeName());
    EXPECT_EQ(back->Serialize(), c.message.Serialize());
  }
  reader.Clear();
  writer.Write(update);
  IPC::Message::Ptr back;
  reader.Read(back);
  auto copy = std::dynamic_pointer_cast<IPC::UpdateMessage>(back);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetSender(), "agent");
  EXPECT_EQ(copy->GetPath(), L"/tmp/tqagent_updates_x/a\\b \u00e9.deb");
  EXPECT_EQ(copy->GetVersion(), "4.1.0.1");
  EXPECT_EQ(copy->GetType(), 2);
  EXPECT_EQ(copy->GetStatus(), 1);
}

TEST_F(Channel, ReadsTheFirstRecordOfAFileOrFailsLeavingItAsItWas) {
  struct Case {
    std::string bytes;
    std::string type;   // read: the type name
    std::string check;  // read: the payload serialized again; error: part of the text
  };
  const std::string update = "{\"sender\":\"updater\",\"version\":\"4.1.0.1\",\"path\":\"/p\",\"type\":3,\"status\":2}";
  const Case cases[] = {
      {"AgentStoppedMessage|\0"s, "AgentStoppedMessage", ""},
      {"UpdateMessage|" + update + '\0' + "AgentStoppedMessage|" + '\0', "UpdateMessage", update},
      {"AgentStoppedMessage|\0UpdateMessage|{}\0"s, "AgentStoppedMessage", ""},
      // The end of the file ends a payload that has at least one byte.
      {"AgentStopMessage|2024-Mar-05 08:07:06", "AgentStopMessage", "2024-Mar-05 08:07:06"},
      {"UpdateMessage|{\"sender\":\"\",\"version\":\"1\",\"path\":\"p\"}", "UpdateMessage",
       "{\"sender\":\"\",\"version\":\"1\",\"path\":\"p\",\"type\":0,\"status\":0}"},
      {"", "", "The update channel is empty"},
      {"AgentStoppedMessage|", "", "cut short"},
      {"AgentStoppedMessage", "", "holds no record"},
      {"Bogus|x\0"s, "", "Unknown message type in the update channel: Bogus"},
      {"UpdateMessage|[1]\0"s, "", "Invalid update message: not a JSON object"},
      {"UpdateMessage|{\"sender\":\"a\",\"version\":\"1\"}\0"s, "", "no text \"path\""},
      {"UpdateMessage|{\"sender\":\"a\",\"version\":\"1\",\"path\":\"p\",\"status\":\"2\"}\0"s, "",
       "\"status\" is not a number"},
      {"AgentStopMessage|2024-Mar-05 25:07:06\0"s, "", "Invalid stop message deadline"},
      {"AgentStopMessage|tomorrow\0"s, "", "Invalid stop message deadline"},
      // Checked for its shape before any of it is parsed as numbers.
      {"AgentStopMessage|\x83"
       "50510 08:07:06\0"s,
       "", "Invalid stop message deadline"},
      {"AgentStopMessage|99999999999-Mar-05 08:07:06\0"s, "", "Invalid stop message deadline"},
      {"AgentStopMessage|2024-Mar-5 08:07:06\0"s, "", "Invalid stop message deadline"},
      {"AgentStopMessage|2024-mar-05 08:07:06\0"s, "", "Invalid stop message deadline"},
      {"AgentStopMessage|2024-Mar-05 08:07:06.\0"s, "", "Invalid stop message deadline"},
      {"UpdateMessage|" + std::string(70000, 'x'), "", "larger than 65536 bytes"},
  };
  UpdateChannel channel;
  channel.Open(path_, kReader);
  for (const auto& c : cases) {
    tqtest::WriteFile(path_, c.bytes);
    IPC::Message::Ptr message;
    const std::string error = ErrorOf([&] { channel.Read(message); });
    if (c.type.empty()) {
      EXPECT_NE(error.find(c.check), std::string::npos) << c.bytes.substr(0, 80) << " -> " << error;
      EXPECT_FALSE(message);
    } else {
      ASSERT_EQ(error, "") << c.bytes.substr(0, 80);
      ASSERT_TRUE(message);
      EXPECT_EQ(message->GetTypeName(), c.type);
      EXPECT_EQ(message->Serialize(), c.check);
    }
    EXPECT_EQ(FileBytes(), c.bytes) << "a read never changes the file";
  }
  // A reader that looked before a Clear finds nothing, which is no error.
  tqtest::WriteFile(path_, "");
  IPC::Message::Ptr message = std::make_shared<IPC::AgentStoppedMessage>();
  EXPECT_TRUE(channel.ReadIfAny(message));
  EXPECT_FALSE(message);
}

TEST_F(Channel, RecordsAreCappedAt64KiB) {
  UpdateChannel channel;
  channel.Open(path_, kBoth);
  // "UpdateMessage|" + {"sender":"","version":"<v>","path":"","type":0,"status":0} + NUL
  const size_t overhead =
      14 + std::string("{\"sender\":\"\",\"version\":\"\",\"path\":\"\",\"type\":2,\"status\":1}").size() + 1;
  const IPC::UpdateMessage fits(std::string(UpdateChannel::kMaxRecordSize - overhead, '1'), L"", 2);
  const IPC::UpdateMessage tooLarge(std::string(UpdateChannel::kMaxRecordSize - overhead + 1, '1'), L"", 2);
  ASSERT_TRUE(channel.Write(fits));
  EXPECT_EQ(FileBytes().size(), UpdateChannel::kMaxRecordSize);
  IPC::Message::Ptr back;
  ASSERT_TRUE(channel.Read(back));
  EXPECT_EQ(std::static_pointer_cast<IPC::UpdateMessage>(back)->GetVersion(), fits.GetVersion());

  EXPECT_NE(ErrorOf([&] { channel.Write(tooLarge); }).find("too large for the update channel: 65537 bytes"),
            std::string::npos);
  EXPECT_EQ(FileBytes().size(), UpdateChannel::kMaxRecordSize) << "nothing of a refused record is written";
}

TEST_F(Channel, TwoObjectsShareTheFileAndAClearEmptiesItForBoth) {
  UpdateChannel agent;
  agent.Open(path_, kWriter);
  UpdateChannel updater;
  updater.Open(path_, kBoth);
  EXPECT_EQ(updater.GetPath(), fs::canonical(tmp_.path()).string() + "/update.dat");

  IPC::UpdateMessage first("4.1.0.1", L"/a", 2);
  first.SetSender("agent");
  ASSERT_TRUE(agent.Write(first));
  ASSERT_TRUE(agent.Write(IPC::AgentStoppedMessage()));
  for (int i = 0; i < 2; ++i) {
    IPC::Message::Ptr read;
    ASSERT_TRUE(updater.Read(read));
    EXPECT_EQ(read->Serialize(), first.Serialize()) << "the first record stays until a Clear";
  }
  ASSERT_TRUE(updater.Clear());
  EXPECT_EQ(fs::file_size(path_), 0u);
  ASSERT_TRUE(agent.Write(IPC::AgentStoppedMessage()));
  EXPECT_EQ(FileBytes(), "AgentStoppedMessage|\0"s) << "a write after a Clear starts at offset 0";
}

TEST_F(Channel, EachOperationUsesTheFileNowAtThePath) {
  UpdateChannel channel;
  channel.Open(path_, kBoth);
  ASSERT_TRUE(channel.Write(IPC::AgentStoppedMessage()));

  // A rollback puts another file in its place.
  const fs::path restored = tmp_ / "restored";
  tqtest::WriteFile(restored, "");
  fs::rename(restored, path_);
  ASSERT_TRUE(channel.Write(IPC::AgentStoppedMessage()));
  EXPECT_EQ(FileBytes(), "AgentStoppedMessage|\0"s);

  fs::remove(path_);
  EXPECT_TRUE(channel.Clear()) << "a missing file is already empty";
  EXPECT_FALSE(fs::exists(path_));
  IPC::Message::Ptr read;
  EXPECT_NE(ErrorOf([&] { channel.Read(read); }).find("empty"), std::string::npos);
  ASSERT_TRUE(channel.Write(IPC::AgentStoppedMessage()));
  EXPECT_EQ(FileBytes(), "AgentStoppedMessage|\0"s);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u) << "nobody but owner and group may write the channel";
}

TEST_F(Channel, NeverFollowsALinkOrUsesAnythingButAPlainFile) {
  const fs::path victim = tmp_ / "victim";
  const std::string victimText = "root:x:0:0\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(victim, path_); }},
      {"hard link", [&] { fs::create_hard_link(victim, path_); }},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(path_); }},
  };
  for (const auto& c : cases) {
    tqtest::WriteFile(victim, victimText);
    fs::remove_all(path_);
    UpdateChannel early;
    early.Open(path_, kBoth);
    fs::remove(path_);
    c.plant();

    UpdateChannel late;
    EXPECT_NE(ErrorOf([&] { late.Open(path_, kBoth); }), "") << c.name;
    IPC::Message::Ptr read;
    EXPECT_NE(ErrorOf([&] { early.Write(IPC::AgentStoppedMessage()); }), "") << c.name;
    EXPECT_NE(ErrorOf([&] { early.Clear(); }), "") << c.name;
    EXPECT_NE(ErrorOf([&] { early.Read(read); }), "") << c.name;
    EXPECT_EQ(tqtest::ReadFile(victim), victimText) << c.name;
  }
}

TEST_F(Channel, OpenAndModeErrors) {
  UpdateChannel channel;
  EXPECT_FALSE(channel.Clear()) << "never opened";
  EXPECT_EQ(ErrorOf([&] { channel.Open("", kBoth); }), "Unable to open unnamed channel.");
  EXPECT_EQ(ErrorOf([&] { channel.Open((tmp_ / "missing" / "update.dat").string(), kBoth); }),
            "The directory for update channel does not exist: " + (tmp_ / "missing").string());
  IPC::Message::Ptr read;
  EXPECT_EQ(ErrorOf([&] { channel.Read(read); }), "The channel is not open for reading.");

  channel.Open(path_, kWriter);
  EXPECT_EQ(ErrorOf([&] { channel.Open(path_, kWriter); }), "The channel is already open. To reopen, first close it.");
  EXPECT_EQ(ErrorOf([&] { channel.Read(read); }), "The channel is not open for reading.");
  channel.Close();
  EXPECT_EQ(ErrorOf([&] { channel.Write(IPC::AgentStoppedMessage()); }), "The channel is not open for writing.");
  channel.Open(path_, kReader);
  EXPECT_EQ(ErrorOf([&] { channel.Write(IPC::AgentStoppedMessage()); }), "The channel is not open for writing.");
}

TEST(ChannelMutexName, SeparatorsBecomeBarsAndLongPathsADigest) {
  EXPECT_EQ(IPC::ChannelMutexName("/var/lib/Ostwin/Tessaro Agent/update.dat"),
            "|var|lib|Ostwin|Tessaro Agent|update.dat");
  EXPECT_EQ(IPC::ChannelMutexName("C:\\Data\\update.dat"), "C:|Data|update.dat");
  const std::string longName = IPC::ChannelMutexName("/" + std::string(300, 'd') + "/update.dat");
  EXPECT_EQ(longName.rfind("tq-channel-", 0), 0u);
  EXPECT_EQ(longName.size(), 11u + 64u);
  EXPECT_NE(longName, IPC::ChannelMutexName("/" + std::string(300, 'e') + "/update.dat"));
}

TEST(AgentStopMessage, ExpiresOnlyOnceItsDeadlineHasPassed) {
  const pt::ptime now = pt::second_clock::local_time();
  EXPECT_TRUE(IPC::AgentStopMessage(now - pt::seconds(1)).IsExpired());
  EXPECT_FALSE(IPC::AgentStopMessage(now + pt::seconds(10)).IsExpired());
}

// Another process takes the channel's lock through the named mutex, as the other program would.
class LockHolder {
 public:
  // Holds the lock for `hold`, then creates `released` (when given), releases the lock and exits;
  // with `die`, exits holding it.
  LockHolder(const std::string& mutexName, std::chrono::milliseconds hold, bool die,
             const std::string& released = std::string()) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      boost::interprocess::named_mutex mutex(boost::interprocess::open_or_create, mutexName.c_str());
      mutex.lock();
      [[maybe_unused]] ssize_t n = write(ready[1], "x", 1);
      std::this_thread::sleep_for(hold);
      if (!released.empty()) close(open(released.c_str(), O_WRONLY | O_CREAT, 0600));
      if (!die) mutex.unlock();
      _exit(0);
    }
    close(ready[1]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
  }
  ~LockHolder() {
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
};

TEST_F(Channel, AnotherProcessHoldingTheLockIsWaitedForOrTheWriteReportsBusy) {
  UpdateChannel untimed;
  untimed.Open(path_, UpdateChannel::kWrite);
  UpdateChannel timed;
  timed.Open(path_, kWriter);
  {
    const std::string released = (tmp_ / "released").string();
    LockHolder holder(lockName_, 600ms, false, released);
    tqtest::LogCapture log;
    EXPECT_FALSE(untimed.Write(IPC::AgentStoppedMessage()));
    EXPECT_FALSE(untimed.Clear());
    EXPECT_EQ(FileBytes(), "");
    EXPECT_TRUE(timed.Write(IPC::AgentStoppedMessage()));
    EXPECT_TRUE(fs::exists(released)) << "the write waited for the holder to let go";
    EXPECT_TRUE(log.Matching("breaking it").empty()) << "a lock given back in time is not broken";
  }
  EXPECT_EQ(FileBytes(), "AgentStoppedMessage|\0"s);
}

TEST_F(Channel, ALockLeftByAProcessThatEndedIsBrokenAfterTheWait) {
  UpdateChannel timed(300ms);
  timed.Open(path_, kBoth);
  { LockHolder holder(lockName_, 0ms, true); }
  tqtest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(timed.Write(IPC::AgentStoppedMessage()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(log.Matching("was held for more than 300 ms; breaking it").size(), 1u);
  EXPECT_TRUE(timed.Clear());
  EXPECT_EQ(log.Matching("breaking it").size(), 1u) << "the lock made anew is free";
}

}  // namespace
