// The login guard's count of refusals per address, on a clock the test moves.

#include "server/LoginGuard.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace ostrell::server
