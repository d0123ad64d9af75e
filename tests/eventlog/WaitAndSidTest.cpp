/*
 * Checks waiting on several objects at once, account lookup by SID, and conversion between GUIDs
 * and text. In the first test a zero timeout turns each wait into a poll, and a wait that reports
 * an auto-reset object also clears it, so the order of the checks matters. The signal test uses a
 * second thread that interrupts the waiting one before it sets the object. The account test takes
 * part of its expected values from the machine's own passwd entry and host name.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "eventlog/SidGuid.h"
#include "eventlog/WaitObject.h"

using namespace tqagent;

TEST(WaitObject, LowestSignalledIndexWinsAndAutoResetIsTaken) {
  WaitObject manual(true), autoA(false), autoB(false);
  EXPECT_EQ(WaitForAnyObject({&manual, &autoA, &autoB}, 0), kWaitTimeout);
  autoB.Set();
  autoA.Set();
  autoA.Set();  // set twice is still one wake-up
  // List order decides, not the order of the Set calls: autoB was set first, yet index 1 is
  // reported. That wait clears autoA, so the next reports 2 and the third finds nothing.
  EXPECT_EQ(WaitForAnyObject({&manual, &autoA, &autoB}, 0), 1);
  EXPECT_EQ(WaitForAnyObject({&manual, &autoA, &autoB}, 0), 2);
  EXPECT_EQ(WaitForAnyObject({&manual, &autoA, &autoB}, 0), kWaitTimeout);
  manual.Set();
  autoA.Set();
  EXPECT_EQ(WaitForAnyObject({&manual, &autoA}, 0), 0);
  EXPECT_EQ(WaitForAnyObject({&manual, &autoA}, 0), 0);  // manual reset stays set
  manual.Reset();
  // autoA was set before the two waits that returned 0 and is still set here, because a wait
  // consumes just the object it reports.
  EXPECT_EQ(WaitForAnyObject({&manual, &autoA}, 0), 1);
  EXPECT_FALSE(autoA.IsSet());
  WaitObject initially(false, true);
  EXPECT_TRUE(initially.IsSet());
  // An empty list is an error, distinct from a timeout.
  EXPECT_EQ(WaitForAnyObject({}, 0), kWaitFailed);
}

namespace {
std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }
}  // namespace

TEST(WaitObject, InterruptingSignalsDoNotEndTheWait) {
  struct sigaction sa = {};
  struct sigaction old = {};
  sa.sa_handler = CountSignal;  // no SA_RESTART: poll() sees EINTR
  sigaction(SIGUSR1, &sa, &old);
  WaitObject object(false);
  // Taken outside the lambda, where pthread_self() would name the poking thread instead.
  const pthread_t waiter = pthread_self();
  std::thread poker([&] {
    for (int i = 0; i < 5; ++i) {
      usleep(20000);
      pthread_kill(waiter, SIGUSR1);
    }
    // The object is set after about 120 ms, behind five signals 20 ms apart, so a wait that gave
    // up on a signal would return too early with another result.
    usleep(20000);
    object.Set();
  });
  const int rc = WaitForAnyObject({&object}, 10000);
  poker.join();
  // Restored after the join, since a SIGUSR1 arriving under the default action would end the test
  // program.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc, 0);
  // Pending signals of the same kind can merge, so the exact count of five is not required.
  EXPECT_GE(g_signals.load(), 1);

  // A timed wait keeps its deadline across interruptions.
  const auto start = std::chrono::steady_clock::now();
  // The first wait consumed the auto-reset object, so this one has to run out.
  EXPECT_EQ(WaitForAnyObject({&object}, 100), kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
}

TEST(SidGuid, AccountsResolveLikeTheSystemWould) {
  std::string name, domain;
  const struct {
    const char* sid;
    const char* name;
  } known[] = {{"S-1-5-18", "SYSTEM"}, {"S-1-5-19", "LOCAL SERVICE"}, {"S-1-5-20", "NETWORK SERVICE"}};
  for (const auto& k : known) {
    ASSERT_TRUE(LookupAccountSid(k.sid, &name, &domain)) << k.sid;
    EXPECT_EQ(name, k.name);
    EXPECT_EQ(domain, "NT AUTHORITY");
  }
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  ASSERT_TRUE(LookupAccountSid(SidForUid(getuid()), &name, &domain));
  EXPECT_EQ(name, pw->pw_name);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // "box.example.org" gives "box"; without a dot, find() returns npos and the whole name is kept.
  EXPECT_EQ(domain, std::string(host).substr(0, std::string(host).find('.')));
  // Near misses: "S-1-5-180" starts with the known "S-1-5-18", and 99999999999 does not fit a
  // 32-bit uid.
  for (const char* other :
       {"S-1-5-21-1-2-3-500", "S-1-22-1-", "S-1-22-1-12x", "S-1-22-2-0", "S-1-22-1-99999999999", "S-1-5-180", ""})
    EXPECT_FALSE(LookupAccountSid(other, &name, &domain)) << other;
  EXPECT_TRUE(IsValidSid("S-1-5-21-3623811015-3361044348-30300820-1013"));
  EXPECT_FALSE(IsValidSid("S-1-5--1"));
  EXPECT_FALSE(IsValidSid("S-2-5"));
}

TEST(SidGuid, GuidTextIsBracedUpperCase) {
  EvtGuid g;
  for (const char* text : {"{0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b}", "0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B"}) {
    ASSERT_TRUE(ParseGuid(text, &g)) << text;
    EXPECT_EQ(FormatGuid(g), "{0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B}");
  }
  EXPECT_EQ(g.Data1, 0x0123ABCDu);
  EXPECT_EQ(g.Data4[7], 0x7B);
  // In turn: the closing brace is missing, the dashes are missing, "g" is no hex digit, and the
  // text is empty.
  for (const char* bad : {"{0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b", "0123abcd456789ef0a1b2c3d4e5f6a7b",
                          "{0123abcg-4567-89ef-0a1b-2c3d4e5f6a7b}", ""})
    EXPECT_FALSE(ParseGuid(bad, &g)) << bad;
}
