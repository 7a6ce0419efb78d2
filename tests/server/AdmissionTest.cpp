// Who gets a place among the server's connections: newcomers against connections that have
// not logged in, sessions that are never pushed out, and the limits per address and per user.

#include "server/Admission.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace ostrell::server {
namespace {

struct TArrival {
  int Id;
  const char* Host;
  int Evicted; // -1: turned away
};

TEST(ServerAdmission, ANewcomerTakesThePlaceOfTheOldestOfTheAddressThatHoldsTheMost) {
  TAdmission admission({.MaxConnections = 16, .MaxPreLogin = 4});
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

TEST(ServerAdmission, ASessionIsNeverPushedOut) {
  TAdmission admission({.MaxConnections = 2, .MaxPreLogin = 1});
  ASSERT_TRUE(admission.Admit(1, "a").Admitted);
  ASSERT_EQ(admission.LogIn(1, "alice"), TAdmission::TLogin::Done);
  EXPECT_EQ(admission.Admit(2, "b").Evicted, 0);
  EXPECT_EQ(admission.Admit(3, "b").Evicted, 2) << "only the one not logged in may go";
  ASSERT_EQ(admission.LogIn(3, "bob"), TAdmission::TLogin::Done);
  const TAdmission::TDecision full = admission.Admit(4, "c");
  EXPECT_FALSE(full.Admitted);
  EXPECT_EQ(full.Why, "2 connections open, all logged in");
  // A session that logs out is a connection not logged in again, and may go.
  admission.LogOut(1);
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
