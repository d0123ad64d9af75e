// The update channel on real files, with a second channel object and real processes holding its lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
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

// With kTimedLock an operation waits for a lock that another process holds; without it, the
// operation returns false at once.
constexpr int kWriter = UpdateChannel::kWrite | UpdateChannel::kTimedLock;
constexpr int kReader = UpdateChannel::kRead | UpdateChannel::kTimedLock;
constexpr int kBoth = UpdateChannel::kRead | UpdateChannel::kWrite | UpdateChannel::kTimedLock;

// Returns the text of the exception that the action throws, or an empty string if it throws none.
// Only types derived from std::exception are caught, so anything else still fails the test.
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
    // The channel resolves its folder to the canonical path, and the lock's name follows from
    // that, so the test must resolve it too. Only the folder is resolved, because update.dat need
    // not exist yet.
    lockPath_ = IPC::ChannelLockPath(fs::canonical(tmp_.path()).string() + "/update.dat");
  }

  // Reads past the channel and its lock, so a test sees the raw bytes even while another process
  // holds the lock.
  std::string FileBytes() const { return tqtest::ReadFile(path_); }

  tqtest::TempDir tmp_;
  std::string path_;
  std::string lockPath_;
};

TEST_F(Channel, RecordsAreWrittenExactlyAndReadBackByAnotherObject) {
  // The path has a backslash and a non-ASCII letter on purpose: JSON doubles the backslash, while
  // the é is stored as its two UTF-8 bytes C3 A9 instead of an escape.
  IPC::UpdateMessage update("4.1.0.1", L"/tmp/tqagent_updates_x/a\\b \u00e9.deb", IPC::kPackageDeb);
  update.SetSender("agent");
  const IPC::AgentStopMessage stop(pt::ptime(boost::gregorian::date(2024, 3, 5), pt::time_duration(8, 7, 6)));
  // One microsecond more makes the deadline print with six fractional digits; the whole second
  // above prints without any.
  const IPC::AgentStopMessage stopFraction(
      pt::ptime(boost::gregorian::date(2024, 3, 5), pt::time_duration(8, 7, 6) + pt::microseconds(1)));
  const IPC::AgentStoppedMessage stopped;
  struct Case {
    // Holds a reference, so the messages must outlive the table; they are locals of the same test.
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
    // Read returns the first record in the file, so the one from the previous case has to go
    // first.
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
  // Read hands out the base type; the cast shows that the object behind it really is an update
  // message, with its fields filled in.
  auto copy = std::dynamic_pointer_cast<IPC::UpdateMessage>(back);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetSender(), "agent");
  EXPECT_EQ(copy->GetPath(), L"/tmp/tqagent_updates_x/a\\b \u00e9.deb");
  EXPECT_EQ(copy->GetVersion(), "4.1.0.1");
  EXPECT_EQ(copy->GetType(), 2);
  // The test never sets a status, so 1 is what a newly built message starts with.
  EXPECT_EQ(copy->GetStatus(), 1);
}

TEST_F(Channel, ReadsTheFirstRecordOfAFileOrFailsLeavingItAsItWas) {
  struct Case {
    // Rows with an empty type expect an exception. A record needs its bar, and an empty payload
    // also needs its closing zero byte: "AgentStoppedMessage|" alone could be a write cut short.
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
    // Rewritten behind the back of the open channel, which must read the current content each
    // time.
    tqtest::WriteFile(path_, c.bytes);
    IPC::Message::Ptr message;
    // Any exception is turned into text here, so one loop can serve both the rows that succeed and
    // those that fail.
    const std::string error = ErrorOf([&] { channel.Read(message); });
    if (c.type.empty()) {
      EXPECT_NE(error.find(c.check), std::string::npos) << c.bytes.substr(0, 80) << " -> " << error;
      // A failed read must not hand out a half-built message.
      EXPECT_FALSE(message);
    } else {
      ASSERT_EQ(error, "") << c.bytes.substr(0, 80);
      ASSERT_TRUE(message);
      EXPECT_EQ(message->GetTypeName(), c.type);
      // Serializing again also shows the defaults: a record without type and status comes back
      // with both set to 0.
      EXPECT_EQ(message->Serialize(), c.check);
    }
    EXPECT_EQ(FileBytes(), c.bytes) << "a read never changes the file";
  }
  // A reader that looked before a Clear finds nothing, which is no error.
  tqtest::WriteFile(path_, "");
  // Starts out filled, so the check below proves that ReadIfAny resets the pointer when it finds
  // nothing.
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
  // The type name and its bar take 14 bytes, the JSON with an empty version 56 and the closing
  // zero byte 1, together 71. A version of 65465 digits thus fills the record to exactly 65536
  // bytes, and one digit more makes 65537. Digits need no JSON escape, so each adds one byte.
  const IPC::UpdateMessage fits(std::string(UpdateChannel::kMaxRecordSize - overhead, '1'), L"", 2);
  const IPC::UpdateMessage tooLarge(std::string(UpdateChannel::kMaxRecordSize - overhead + 1, '1'), L"", 2);
  ASSERT_TRUE(channel.Write(fits));
  EXPECT_EQ(FileBytes().size(), UpdateChannel::kMaxRecordSize);
  IPC::Message::Ptr back;
  ASSERT_TRUE(channel.Read(back));
  EXPECT_EQ(std::static_pointer_cast<IPC::UpdateMessage>(back)->GetVersion(), fits.GetVersion());

  // An oversized record raises an exception, whereas a busy lock only makes Write return false.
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
  // Reading twice shows that a read does not move on to the second record.
  for (int i = 0; i < 2; ++i) {
    IPC::Message::Ptr read;
    ASSERT_TRUE(updater.Read(read));
    EXPECT_EQ(read->Serialize(), first.Serialize()) << "the first record stays until a Clear";
  }
  ASSERT_TRUE(updater.Clear());
  EXPECT_EQ(fs::file_size(path_), 0u);
  // The file was emptied through the other object. If this one kept its old write position, the
  // new record would follow a gap of zero bytes.
  ASSERT_TRUE(agent.Write(IPC::AgentStoppedMessage()));
  EXPECT_EQ(FileBytes(), "AgentStoppedMessage|\0"s) << "a write after a Clear starts at offset 0";
}

TEST_F(Channel, RemovingTheFirstRecordKeepsTheRecordsBehindIt) {
  const std::string update = "UpdateMessage|{\"sender\":\"agent\",\"version\":\"4.1.0.1\",\"path\":\"/p\"}\0"s;
  const std::string stopped = "AgentStoppedMessage|\0"s;
  // The predicate gets the decoded first record and decides whether it goes.
  const auto isStopped = [](const IPC::Message& m) { return m.GetTypeName() == IPC::kAgentStoppedMessageType; };
  struct Case {
    std::string bytes;
    std::string left;  // the file afterwards
  };
  // At most one record goes per call: of two stopped messages the second stays. A stopped message
  // behind an update is left alone, as only the first record is looked at. In
  // "AgentStoppedMessage|x" the end of the file ends the record, so nothing remains.
  const Case cases[] = {
      {stopped + update, update},    {stopped + stopped + update, stopped + update}, {stopped, ""},
      {"AgentStoppedMessage|x", ""}, {update + stopped, update + stopped},           {"", ""},
  };
  UpdateChannel channel;
  channel.Open(path_, kBoth);
  for (const auto& c : cases) {
    tqtest::WriteFile(path_, c.bytes);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    // The result tells whether a record was removed, which here is the same as whether the bytes
    // changed.
    EXPECT_EQ(channel.RemoveFirstIf(isStopped), c.left != c.bytes) << c.bytes;
    EXPECT_EQ(FileBytes(), c.left) << c.bytes;
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
  }
  EXPECT_FALSE(fs::exists(path_ + ".next")) << "the rewrite leaves nothing behind";
  // The first record has to be decoded before the predicate can judge it, so an unknown type
  // throws, and the valid record behind it stays as well.
  tqtest::WriteFile(path_, "Bogus|\0"s + stopped);
  EXPECT_NE(ErrorOf([&] { channel.RemoveFirstIf(isStopped); }).find("Unknown message type"), std::string::npos);
  EXPECT_EQ(FileBytes(), "Bogus|\0"s + stopped);
}

TEST_F(Channel, EachOperationUsesTheFileNowAtThePath) {
  UpdateChannel channel;
  channel.Open(path_, kBoth);
  ASSERT_TRUE(channel.Write(IPC::AgentStoppedMessage()));

  // A rollback puts another file in its place.
  const fs::path restored = tmp_ / "restored";
  tqtest::WriteFile(restored, "");
  // The rename puts a different file under the same name. A descriptor kept from before would
  // still write to the replaced file, and the path would stay empty.
  fs::rename(restored, path_);
  ASSERT_TRUE(channel.Write(IPC::AgentStoppedMessage()));
  EXPECT_EQ(FileBytes(), "AgentStoppedMessage|\0"s);

  fs::remove(path_);
  // Clear succeeds without creating the file, as the next check shows.
  EXPECT_TRUE(channel.Clear()) << "a missing file is already empty";
  EXPECT_FALSE(fs::exists(path_));
  IPC::Message::Ptr read;
  EXPECT_NE(ErrorOf([&] { channel.Read(read); }).find("empty"), std::string::npos);
  // A write, unlike a Clear, makes the file again.
  ASSERT_TRUE(channel.Write(IPC::AgentStoppedMessage()));
  EXPECT_EQ(FileBytes(), "AgentStoppedMessage|\0"s);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Clears the bits that owner and group may have, so 0600, 0640 and 0660 all give 0, while 0664
  // would leave 4. The umask can therefore narrow the mode without failing the test.
  EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u) << "nobody but owner and group may write the channel";
}

TEST_F(Channel, NeverFollowsALinkOrUsesAnythingButAPlainFile) {
  const fs::path victim = tmp_ / "victim";
  // Never created by the test itself; if it exists afterwards, an open has followed the dangling
  // link and made it.
  const fs::path missing = tmp_ / "made-through-a-link";
  const std::string victimText = "root:x:0:0\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // A hard link passes O_NOFOLLOW and looks like a regular file; only its link count gives it
  // away. A fifo could block an ordinary open for good, so a hang here is also a failure.
  const Case cases[] = {
      {"symbolic link", [&](const fs::path& at) { fs::create_symlink(victim, at); }},
      {"symbolic link to nothing", [&](const fs::path& at) { fs::create_symlink(missing, at); }},
      {"hard link", [&](const fs::path& at) { fs::create_hard_link(victim, at); }},
      {"fifo", [&](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"folder", [&](const fs::path& at) { fs::create_directory(at); }},
  };
  // The channel itself, and its lock file.
  for (const std::string& target : {path_, lockPath_}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + target);
      tqtest::WriteFile(victim, victimText);
      // Removes a link itself and not what it points to, and accepts a path that does not exist.
      fs::remove_all(path_);
      fs::remove_all(lockPath_);
      // Opened while everything is still in order. The checks must therefore be made again in each
      // operation; checking in Open alone would not be enough.
      UpdateChannel early;
      early.Open(path_, kBoth);
      // Frees the name for the planted object; when the lock file is the target, the channel file
      // is simply absent.
      fs::remove(path_);
      c.plant(target);

      if (target == path_) {
        UpdateChannel late;
        EXPECT_NE(ErrorOf([&] { late.Open(path_, kBoth); }), "");
      }
      IPC::Message::Ptr read;
      EXPECT_NE(ErrorOf([&] { early.Write(IPC::AgentStoppedMessage()); }), "");
      // Following the link here would truncate the victim, which the comparison below would show.
      EXPECT_NE(ErrorOf([&] { early.Clear(); }), "");
      EXPECT_NE(ErrorOf([&] { early.Read(read); }), "");
      EXPECT_EQ(tqtest::ReadFile(victim), victimText);
      EXPECT_FALSE(fs::exists(missing));
    }
  }
}

TEST_F(Channel, OpenAndModeErrors) {
  UpdateChannel channel;
  // Clear on a channel that was never opened reports false, while Read in the same state throws.
  EXPECT_FALSE(channel.Clear()) << "never opened";
  EXPECT_EQ(ErrorOf([&] { channel.Open("", kBoth); }), "Unable to open unnamed channel.");
  EXPECT_EQ(ErrorOf([&] { channel.Open((tmp_ / "missing" / "update.dat").string(), kBoth); }),
            "The directory for update channel does not exist: " + (tmp_ / "missing").string());
  IPC::Message::Ptr read;
  EXPECT_EQ(ErrorOf([&] { channel.Read(read); }), "The channel is not open for reading.");

  channel.Open(path_, kWriter);
  EXPECT_EQ(ErrorOf([&] { channel.Open(path_, kWriter); }), "The channel is already open. To reopen, first close it.");
  // The refused second Open has left the channel open as before, for writing only.
  EXPECT_EQ(ErrorOf([&] { channel.Read(read); }), "The channel is not open for reading.");
  channel.Close();
  EXPECT_EQ(ErrorOf([&] { channel.Write(IPC::AgentStoppedMessage()); }), "The channel is not open for writing.");
  // After Close the same object can be opened again, and the new mode replaces the old one.
  channel.Open(path_, kReader);
  EXPECT_EQ(ErrorOf([&] { channel.Write(IPC::AgentStoppedMessage()); }), "The channel is not open for writing.");
}

TEST(AgentStopMessage, ExpiresOnlyOnceItsDeadlineHasPassed) {
  // Deadlines are compared with local time. The clock has whole seconds, and the ten seconds below
  // leave room for a slow run.
  const pt::ptime now = pt::second_clock::local_time();
  EXPECT_TRUE(IPC::AgentStopMessage(now - pt::seconds(1)).IsExpired());
  EXPECT_FALSE(IPC::AgentStopMessage(now + pt::seconds(10)).IsExpired());
}

// Another process takes a lock as the other program would and keeps it until told to let go (or
// dies holding it).
class LockHolder {
 public:
  // `take` runs in the child, as the account nobody with `asNobody`; `beforeLettingGo` runs there
  // once the test lets go.
  explicit LockHolder(const std::function<void()>& take, const std::function<void()>& beforeLettingGo = {},
                      bool die = false, bool asNobody = false) {
    // Two pipes keep the processes in step: the child reports on ready that it holds the lock, and
    // the parent closes its end of release_ to let the child go on.
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end; otherwise its read below would never
      // see the end of the pipe.
      close(release_[1]);
      // The group goes first, because a process that has given up root may no longer change its
      // groups.
      if (asNobody && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(1);
      take();
      // Sent only after take has returned, so the parent goes on with the lock already held.
      [[maybe_unused]] ssize_t n = write(ready[1], "x", 1);
      // Ends without waiting for the parent and without unlocking, like a program that crashed.
      if (die) _exit(0);
      char c;
      // No byte is ever sent: the read returns 0 once the parent closes its end, which also
      // happens if the parent dies.
      n = read(release_[0], &c, 1);
      if (beforeLettingGo) beforeLettingGo();
      // _exit ends the child here without the exit handlers and buffered output it copied from the
      // test process.
      _exit(0);
    }
    // With the parent's copy closed, a child that ends before reporting makes the read return 0
    // instead of blocking forever.
    close(ready[1]);
    close(release_[0]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the holder took the lock";
    close(ready[0]);
  }
  ~LockHolder() { LetGo(); }

  // Returns once the holder has ended.
  void LetGo() {
    // Makes a second call harmless, such as the destructor after an explicit LetGo, and covers a
    // failed fork.
    if (pid_ <= 0) return;
    close(release_[1]);
    int status = 0;
    // Waiting for the child's end matters: only then has the kernel closed its descriptors and
    // released the lock.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

// Takes the channel's lock file as the other program does; the lock ends with the process.
std::function<void()> TakeLockFile(const std::string& lockPath) {
  // Captures the path by value, since the lambda runs after this function has returned.
  return [lockPath] {
    // The descriptor is left open on purpose, because a flock lasts as long as its open file;
    // closing it would release the lock.
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    // Ending here means that the ready byte is never sent, so the constructor reports the failure.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
  };
}

TEST_F(Channel, AnotherProcessHoldingTheLockIsWaitedForOrTheWriteReportsBusy) {
  UpdateChannel untimed;
  untimed.Open(path_, UpdateChannel::kWrite);
  // Far longer than the test may take: this lock is only ever waited for.
  UpdateChannel timed(10min);
  timed.Open(path_, kWriter);
  const fs::path seen = tmp_ / "seen-by-the-holder";
  tqtest::LogCapture log;
  {
    // What the channel held when the holder let go.
    LockHolder holder(TakeLockFile(lockPath_), [&] { tqtest::WriteFile(seen, "[" + FileBytes() + "]"); });
    // Without the timed flag both calls return false right away, although the holder keeps the
    // lock until LetGo.
    EXPECT_FALSE(untimed.Write(IPC::AgentStoppedMessage()));
    EXPECT_FALSE(untimed.Clear());
    EXPECT_EQ(FileBytes(), "");
    std::atomic<bool> written{false};
    // Needs its own thread, as the write blocks until this thread calls LetGo. It starts after the
    // fork, so the child does not copy it.
    std::thread writer([&] { written = timed.Write(IPC::AgentStoppedMessage()); });
    holder.LetGo();
    writer.join();
    EXPECT_TRUE(written);
  }
  // The brackets prove that the holder really took its snapshot: an empty channel gives "[]", not
  // an empty file.
  EXPECT_EQ(tqtest::ReadFile(seen), "[]") << "nothing was written while the holder held the lock";
  EXPECT_EQ(FileBytes(), "AgentStoppedMessage|\0"s);
  EXPECT_TRUE(log.Matching("breaking it").empty()) << "a lock given back is not broken";
}

TEST_F(Channel, ALockOfAHolderThatDiedIsFreeAndOneHeldTooLongIsBrokenAfterTheWait) {
  UpdateChannel timed(300ms);
  timed.Open(path_, kBoth);
  tqtest::LogCapture log;
  { LockHolder dead(TakeLockFile(lockPath_), {}, true); }
  // The scope above ends only when the child has been waited for, so its lock is certainly gone
  // and no waiting is needed.
  EXPECT_TRUE(timed.Write(IPC::AgentStoppedMessage()));
  EXPECT_TRUE(log.Matching("breaking it").empty()) << "the kernel let go of the lock when its holder ended";

  // Stays alive to the end of the test and never unlocks, so the next write can succeed only by
  // breaking the lock after 300 ms.
  LockHolder stuck(TakeLockFile(lockPath_));
  EXPECT_TRUE(timed.Write(IPC::AgentStoppedMessage()));
  EXPECT_EQ(log.Matching("was held for more than 300 ms; breaking it").size(), 1u);
  EXPECT_TRUE(timed.Clear());
  // The stuck process still holds its lock on the old file. The count stays at 1 because the lock
  // was replaced, not merely ignored for one call.
  EXPECT_EQ(log.Matching("breaking it").size(), 1u) << "the lock made anew is free";
}

// The lock lives beside the channel, where only the channel's owner can make it: a mutex of the same
// name that another account made in the shared memory folder holds nothing up.
TEST_F(Channel, ALockMadeByAnotherAccountInSharedMemoryHoldsNothingUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  std::string sharedName = fs::canonical(tmp_.path()).string() + "/update.dat";
  // Slashes become bars, so "/tmp/x/update.dat" gives "|tmp|x|update.dat".
  std::replace(sharedName.begin(), sharedName.end(), '/', '|');
  namespace bip = boost::interprocess;
  UpdateChannel timed(300ms);
  timed.Open(path_, kBoth);
  tqtest::LogCapture log;
  {
    LockHolder squatter(
        [&] {
          bip::permissions everyone;
          everyone.set_unrestricted();
          // The temporary object ends with this statement, but its destructor does not unlock, so
          // the mutex stays locked in shared memory. The open permissions let other accounts reach
          // it.
          bip::named_mutex(bip::open_or_create, sharedName.c_str(), everyone).lock();
        },
        {}, false, true);
    // If the channel used this mutex, the write would have to wait and break it, which the log
    // check below would reveal.
    EXPECT_TRUE(timed.Write(IPC::AgentStoppedMessage()));
    EXPECT_TRUE(timed.Clear());
  }
  // Shared memory outlives the process that made it, so the test must remove the mutex itself.
  bip::named_mutex::remove(sharedName.c_str());
  EXPECT_TRUE(log.Matching("breaking it").empty());
  EXPECT_EQ(FileBytes(), "");

  struct stat st {};
  // lstat looks at the entry itself, so a link in place of the lock file would not pass as a
  // regular file.
  ASSERT_EQ(lstat(lockPath_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u);
}

}  // namespace
