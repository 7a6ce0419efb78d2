// Who gets a place among the server's connections: newcomers against connections that have
// not logged in, logins in the check and newcomers that wait, sessions that are never pushed
// out, and the limits per address and per user. On a clock the tests move.

#include "server/Admission.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace ostrell::server {
namespace {

using std::chrono::milliseconds;

// A clock that stands still unless moved; the places it stamps are past their settling time
// once Settle() has moved it.
class TTestClock {
public:
  TAdmission::TNow Now() {
    return [this] { return FNow; };
  }
  void Settle() { FNow += milliseconds(50); }
  void Move(milliseconds ABy) { FNow += ABy; }
  TClock::time_point At() const { return FNow; }

private:
  TClock::time_point FNow = TClock::time_point() + std::chrono::hours(1000);
};

struct TArrival {
  int Id;
  const char* Host;
  int Evicted; // -1: turned away
};

TEST(ServerAdmission, ANewcomerTakesThePlaceOfTheOldestOfTheAddressThatHoldsTheMost) {
  TTestClock clock;
  TAdmission admission({.MaxConnections = 16, .MaxPreLogin = 4}, {}, clock.Now());
  const TArrival arrivals[] = {
      {1, "a", 0}, {2, "a", 0}, {3, "a", 0}, {4, "b", 0}, // every place taken
      {5, "c", 1},                                        // a holds 3: its oldest goes
      {6, "c", 2},                                        // a holds 2 (2, 3): 2 goes
      {7, "c", 5},                                        // c holds 2 now: its own oldest
      {8, "d", 6},                                        // c (6, 7) again
      {9, "e", 3},                                        // one each: the oldest of all of them
  };
  for (const TArrival& arrival : arrivals) {
    SCOPED_TRACE(arrival.Id);
    clock.Settle();
    const TAdmission::TDecision decision = admission.Admit(arrival.Id, arrival.Host);
    EXPECT_TRUE(decision.Admitted);
    EXPECT_EQ(decision.Evicted, arrival.Evicted);
  }
  // A connection that lost its place cannot log in any more; the others can.
  EXPECT_EQ(admission.LogIn(1, "alice"), TAdmission::TLogin::Gone);
  EXPECT_EQ(admission.LogIn(4, "alice"), TAdmission::TLogin::Done);
}

TEST(ServerAdmission, AddressesWithRefusedLoginsMakeRoomFirst) {
  std::set<std::string> suspects = {"guesser 1", "guesser 2"};
  TAdmission admission({.MaxConnections = 16, .MaxPreLogin = 4},
                       [&](const std::string& AHost) { return suspects.contains(AHost); });
  // Suspects give way whenever they came: the clock never moves here.
  // 5: a guesser goes before the address with the most (stalls, 2), 6: and before the older
  // client; 7: no guesser holds a place, so the address with the most goes.
  const TArrival arrivals[] = {
      {1, "client", 0},    {2, "guesser 1", 0}, {3, "stalls", 0},    {4, "stalls", 0},
      {5, "guesser 2", 2}, {6, "stalls", 5},    {7, "guesser 1", 3},
  };
  for (const TArrival& arrival : arrivals) {
    SCOPED_TRACE(arrival.Id);
    const TAdmission::TDecision decision = admission.Admit(arrival.Id, arrival.Host);
    EXPECT_TRUE(decision.Admitted);
    EXPECT_EQ(decision.Evicted, arrival.Evicted);
  }
}

TEST(ServerAdmission, ALoginInTheCheckNeverGivesWayAndANewcomerWaitsUntilOneIsDecided) {
  TTestClock clock;
  std::set<std::string> suspects;
  TAdmission admission(
      {.MaxConnections = 16, .MaxPreLogin = 3},
      [&](const std::string& AHost) { return suspects.contains(AHost); }, clock.Now());
  int wakes = 0;
  admission.OnRoom([&] { ++wakes; });
  for (const TArrival& arrival : {TArrival{1, "a", 0}, TArrival{2, "b", 0}, TArrival{3, "c", 0}}) {
    ASSERT_TRUE(admission.Admit(arrival.Id, arrival.Host).Admitted);
    admission.Checking(arrival.Id, true);
  }
  clock.Move(milliseconds(10000));
  // However long they have waited: no place to take, nor one that will settle.
  TAdmission::TDecision waits = admission.Admit(4, "d");
  EXPECT_FALSE(waits.Admitted);
  EXPECT_TRUE(waits.Wait);
  EXPECT_EQ(waits.RetryAt, TClock::time_point::max());
  EXPECT_EQ(wakes, 0);
  // A login decided (here: refused, its address a suspect now) lets the newcomer in.
  suspects.insert("b");
  admission.Checking(2, false);
  EXPECT_EQ(wakes, 1);
  admission.Checking(2, false);
  EXPECT_EQ(wakes, 1) << "once per wait";
  TAdmission::TDecision in = admission.Admit(4, "d");
  EXPECT_TRUE(in.Admitted);
  EXPECT_EQ(in.Evicted, 2);
  EXPECT_EQ(in.EvictedHost, "b");
  // A suspect goes first even while its own login is in the check.
  suspects.insert("c");
  EXPECT_EQ(admission.Admit(5, "e").Evicted, 3);
  // The newcomers 4 and 5 settle for 50 ms; then the oldest of them goes.
  clock.Move(milliseconds(30));
  waits = admission.Admit(6, "f");
  EXPECT_TRUE(waits.Wait);
  EXPECT_EQ(waits.RetryAt, clock.At() + milliseconds(20));
  clock.Move(milliseconds(20));
  EXPECT_EQ(admission.Admit(6, "f").Evicted, 4);
  // A login decided in a session, or a place that ends, wakes a waiting newcomer too.
  admission.Checking(5, true);
  admission.Checking(6, true);
  EXPECT_TRUE(admission.Admit(7, "g").Wait);
  EXPECT_EQ(admission.LogIn(1, "alice"), TAdmission::TLogin::Done);
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(admission.Admit(7, "g").Admitted);
  EXPECT_TRUE(admission.Admit(8, "h").Wait);
  admission.End(7);
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(admission.Admit(8, "h").Evicted, 0) << "a place is free";
}

TEST(ServerAdmission, AnAddressWithSeveralConnectionsGetsNoTimeToSettle) {
  TTestClock clock;
  TAdmission admission({.MaxConnections = 16, .MaxPreLogin = 3}, {}, clock.Now());
  const TArrival arrivals[] = {
      {1, "client", 0},
      {2, "pool", 0},
      {3, "pool", 0},  // every place taken at once
      {4, "other", 2}, // the pool's oldest goes; the client's settles
  };
  for (const TArrival& arrival : arrivals) {
    SCOPED_TRACE(arrival.Id);
    const TAdmission::TDecision decision = admission.Admit(arrival.Id, arrival.Host);
    EXPECT_TRUE(decision.Admitted);
    EXPECT_EQ(decision.Evicted, arrival.Evicted);
  }
  const TAdmission::TDecision waits = admission.Admit(5, "late");
  EXPECT_TRUE(waits.Wait) << "one each now, none settled";
  EXPECT_EQ(waits.RetryAt, clock.At() + milliseconds(50));
}

TEST(ServerAdmission, ASessionIsNeverPushedOut) {
  TTestClock clock;
  TAdmission admission({.MaxConnections = 2, .MaxPreLogin = 1}, {}, clock.Now());
  ASSERT_TRUE(admission.Admit(1, "a").Admitted);
  ASSERT_EQ(admission.LogIn(1, "alice"), TAdmission::TLogin::Done);
  EXPECT_EQ(admission.Admit(2, "b").Evicted, 0);
  clock.Settle();
  EXPECT_EQ(admission.Admit(3, "b").Evicted, 2) << "only the one not logged in may go";
  ASSERT_EQ(admission.LogIn(3, "bob"), TAdmission::TLogin::Done);
  const TAdmission::TDecision full = admission.Admit(4, "c");
  EXPECT_FALSE(full.Admitted);
  EXPECT_EQ(full.Why, "2 connections open, all logged in");
  // A session that logs out is a connection not logged in again, and may go.
  admission.LogOut(1);
  clock.Settle();
  EXPECT_EQ(admission.Admit(5, "c").Evicted, 1);
  admission.End(3);
  ASSERT_EQ(admission.LogIn(5, "carol"), TAdmission::TLogin::Done);
  EXPECT_EQ(admission.Admit(6, "d").Evicted, 0) << "an ended session frees its place";
}

TEST(ServerAdmission, ALimitPerAddressTurnsThatAddressAwayAndNoOther) {
  TAdmission admission({.MaxConnections = 16, .MaxPreLogin = 8, .MaxPreLoginPerAddress = 2});
  EXPECT_TRUE(admission.Admit(1, "a").Admitted);
  EXPECT_TRUE(admission.Admit(2, "a").Admitted);
  const TAdmission::TDecision third = admission.Admit(3, "a");
  EXPECT_FALSE(third.Admitted);
  EXPECT_EQ(third.Why, "2 connections of the address not logged in");
  EXPECT_TRUE(admission.Admit(4, "b").Admitted);
  ASSERT_EQ(admission.LogIn(1, "alice"), TAdmission::TLogin::Done);
  EXPECT_TRUE(admission.Admit(5, "a").Admitted) << "a session does not count against it";
}

TEST(ServerAdmission, AUserHasAtMostItsNumberOfSessions) {
  TAdmission admission({.MaxConnections = 16, .MaxPreLogin = 8, .MaxSessionsPerUser = 2});
  for (int id = 1; id <= 5; ++id) {
    ASSERT_TRUE(admission.Admit(id, "a").Admitted);
  }
  EXPECT_EQ(admission.LogIn(1, "alice"), TAdmission::TLogin::Done);
  EXPECT_EQ(admission.LogIn(2, "alice"), TAdmission::TLogin::Done);
  EXPECT_EQ(admission.LogIn(3, "alice"), TAdmission::TLogin::TooMany);
  EXPECT_EQ(admission.LogIn(1, "alice"), TAdmission::TLogin::Done) << "the same login again";
  EXPECT_EQ(admission.LogIn(3, "bob"), TAdmission::TLogin::Done);
  // Logging in as another user moves the session over.
  EXPECT_EQ(admission.LogIn(2, "bob"), TAdmission::TLogin::Done);
  EXPECT_EQ(admission.LogIn(4, "bob"), TAdmission::TLogin::TooMany);
  EXPECT_EQ(admission.LogIn(4, "alice"), TAdmission::TLogin::Done);
  admission.LogOut(3);
  admission.End(2);
  EXPECT_EQ(admission.LogIn(5, "bob"), TAdmission::TLogin::Done);
  EXPECT_EQ(admission.LogIn(3, "bob"), TAdmission::TLogin::Done);
}

} // namespace
} // namespace ostrell::server
