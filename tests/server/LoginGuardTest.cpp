// The login guard's count of refusals per address, on a clock the test moves, and its waits
// for the checks of logins, on real time.

#include "server/LoginGuard.h"

#include "server/StopSignal.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace ostrell::server {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class ServerLoginGuard : public ::testing::Test {
protected:
  TLoginGuard Guard(TLoginLimits ALimits = {}) {
    return TLoginGuard(ALimits, [this] { return FNow; });
  }
  // Counts ACount refusals of AAddress, one per second; how many of them started a lock-out.
  int Refuse(TLoginGuard& AGuard, const std::string& AAddress, int ACount) {
    int locks = 0;
    for (int i = 0; i < ACount; ++i) {
      locks += AGuard.Refused(AAddress) ? 1 : 0;
      FNow += seconds(1);
    }
    return locks;
  }

  TClock::time_point FNow = TClock::time_point() + std::chrono::hours(1000);
};

TEST_F(ServerLoginGuard, TwentyRefusalsWithinTenMinutesLockTheAddressForTen) {
  TLoginGuard guard = Guard();
  EXPECT_EQ(Refuse(guard, "192.0.2.1", 19), 0);
  EXPECT_FALSE(guard.IsLockedOut("192.0.2.1"));
  EXPECT_EQ(Refuse(guard, "192.0.2.1", 1), 1);
  EXPECT_TRUE(guard.IsLockedOut("192.0.2.1"));
  EXPECT_FALSE(guard.IsLockedOut("192.0.2.2")) << "other addresses are not touched";

  // Refusals while locked out neither start a second lock-out nor lengthen this one. The
  // lock-out began 101 s ago.
  EXPECT_EQ(Refuse(guard, "192.0.2.1", 100), 0);
  FNow += minutes(10) - seconds(102);
  EXPECT_TRUE(guard.IsLockedOut("192.0.2.1"));
  FNow += seconds(1);
  EXPECT_FALSE(guard.IsLockedOut("192.0.2.1"));
  EXPECT_EQ(Refuse(guard, "192.0.2.1", 19), 0) << "a lock-out starts the count afresh";
}

TEST_F(ServerLoginGuard, RefusalsOlderThanTheWindowDoNotCount) {
  TLoginGuard guard = Guard();
  EXPECT_EQ(Refuse(guard, "192.0.2.1", 10), 0);
  FNow += minutes(10);
  // The first ten are out of the window now: nineteen more are still one short.
  EXPECT_EQ(Refuse(guard, "192.0.2.1", 19), 0);
  EXPECT_FALSE(guard.IsLockedOut("192.0.2.1"));
  EXPECT_EQ(Refuse(guard, "192.0.2.1", 1), 1);
}

TEST_F(ServerLoginGuard, ManyAddressesAreForgottenBeforeALockedOneIs) {
  TLoginGuard guard = Guard({.RefusalLimit = 2, .MaxAddresses = 3});
  EXPECT_EQ(Refuse(guard, "locked", 2), 1);
  for (int i = 0; i < 50; ++i) {
    Refuse(guard, "passer-by " + std::to_string(i), 1);
  }
  EXPECT_TRUE(guard.IsLockedOut("locked")) << "a flood of addresses does not lift a lock-out";
}

TEST_F(ServerLoginGuard, BeyondTheRateALoginFromAGuessingAddressWaitsForItsTurn) {
  using std::chrono::milliseconds;
  TLoginGuard guard = Guard({.RefusalsPerSecond = 5, .RefusalBurst = 10});
  // Thirty addresses are refused once each, all at once: each was checked without waiting,
  // and each refusal takes 200 ms of the schedule (6 s), of which a burst of 10 (1.8 s
  // beyond the first) is allowed.
  for (int i = 0; i < 30; ++i) {
    const std::string address = "guesser " + std::to_string(i);
    EXPECT_EQ(guard.Turn(address), FNow);
    guard.Refused(address);
  }
  // Their next logins wait until the schedule is back within its burst; asking takes nothing.
  EXPECT_EQ(guard.Turn("guesser 0"), FNow + milliseconds(4200));
  EXPECT_EQ(guard.Turn("guesser 1"), FNow + milliseconds(4200));
  // An address without refusals is checked at once all the while.
  EXPECT_EQ(guard.Turn("someone else"), FNow);
  // Then one every 200 ms: whoever asks first takes the turn.
  FNow += milliseconds(4200);
  EXPECT_EQ(guard.Turn("guesser 1"), FNow);
  EXPECT_EQ(guard.Turn("guesser 0"), FNow + milliseconds(200));
  FNow += milliseconds(200);
  EXPECT_EQ(guard.Turn("guesser 0"), FNow);
  EXPECT_EQ(guard.Turn("guesser 2"), FNow + milliseconds(200));
  // Once their refusals are out of the window, the guessers' addresses are like any other.
  FNow += minutes(10);
  EXPECT_EQ(guard.Turn("guesser 2"), FNow);
}

// ---- The checks ------------------------------------------------------------------------------

using TWait = TLoginGuard::TWait;

// Every wait below is bounded: a wait that should end is given this much.
constexpr auto CBound = std::chrono::seconds(10);

TClock::time_point Far() {
  return TClock::now() + CBound;
}

TClock::time_point Soon() {
  return TClock::now() + std::chrono::milliseconds(30);
}

TEST(ServerLoginChecks, AnAddressHasOneLoginInTheCheckAtATime) {
  TLoginGuard guard;
  TStopSignal stop;
  ASSERT_EQ(guard.BeginCheck("192.0.2.1", Far(), stop), TWait::Ready);
  EXPECT_EQ(guard.BeginCheck("192.0.2.2", Far(), stop), TWait::Ready) << "another address";
  EXPECT_EQ(guard.BeginCheck("192.0.2.1", Soon(), stop), TWait::TimedOut);
  // The next login of the address goes on once the check before it ends.
  auto next =
      std::async(std::launch::async, [&] { return guard.BeginCheck("192.0.2.1", Far(), stop); });
  guard.EndCheck("192.0.2.1");
  ASSERT_EQ(next.wait_for(CBound), std::future_status::ready);
  EXPECT_EQ(next.get(), TWait::Ready);
  // A wait ends when its connection must end.
  TStopSignal evicted;
  auto stopped =
      std::async(std::launch::async, [&] { return guard.BeginCheck("192.0.2.2", Far(), evicted); });
  evicted.Raise("made room for a newer connection");
  ASSERT_EQ(stopped.wait_for(CBound), std::future_status::ready);
  EXPECT_EQ(stopped.get(), TWait::Stopped);
  EXPECT_EQ(guard.BeginCheck("192.0.2.3", Far(), evicted), TWait::Stopped)
      << "a raised signal waits for nothing";
}

TEST(ServerLoginChecks, AtMostTwoSlowChecksRunAndTheWaitingTakeTheirTurnsInOrder) {
  TLoginGuard guard;
  TStopSignal stop;
  ASSERT_EQ(guard.TakeSlot(Far(), stop), TWait::Ready);
  ASSERT_EQ(guard.TakeSlot(Far(), stop), TWait::Ready);
  EXPECT_EQ(guard.TakeSlot(Soon(), stop), TWait::TimedOut);
  EXPECT_EQ(guard.WaitingForSlot(), 0u) << "one that gave up leaves the line";

  // In line: first, then second behind it. The first gives up (its connection ends), so the
  // second takes the slot that comes free; a third asks after that and waits on.
  const auto inLine = [&](size_t ACount) {
    const auto bound = TClock::now() + CBound;
    while (guard.WaitingForSlot() < ACount && TClock::now() < bound) {
      std::this_thread::yield();
    }
    return guard.WaitingForSlot() == ACount;
  };
  TStopSignal firstStop;
  auto first = std::async(std::launch::async, [&] { return guard.TakeSlot(Far(), firstStop); });
  ASSERT_TRUE(inLine(1));
  auto second = std::async(std::launch::async, [&] { return guard.TakeSlot(Far(), stop); });
  ASSERT_TRUE(inLine(2));
  firstStop.Raise();
  ASSERT_EQ(first.wait_for(CBound), std::future_status::ready);
  EXPECT_EQ(first.get(), TWait::Stopped);
  ASSERT_TRUE(inLine(1));
  auto third = std::async(std::launch::async, [&] { return guard.TakeSlot(Far(), stop); });
  ASSERT_TRUE(inLine(2));
  guard.ReleaseSlot();
  ASSERT_EQ(second.wait_for(CBound), std::future_status::ready);
  EXPECT_EQ(second.get(), TWait::Ready);
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout)
      << "two run again";
  guard.ReleaseSlot();
  ASSERT_EQ(third.wait_for(CBound), std::future_status::ready);
  EXPECT_EQ(third.get(), TWait::Ready);
}

} // namespace
} // namespace ostrell::server
