#pragma once

// Who gets a place among the connections the server serves at once.
//
// At most MaxConnections connections are served, of which at most MaxPreLogin have not logged
// in yet. A new connection that finds no place takes the place of the oldest connection not
// logged in of the address that holds the most such places (ties: the address whose oldest
// is older), as sshd's MaxStartups favours newcomers: an address that opens connection after
// connection and sends nothing pushes out its own, and a client that logs in promptly gets
// in. Addresses whose logins were refused lately (the login guard's suspects) go before all
// others: guessers spread over many addresses hold one place each, as a client does, and
// must not push it out.
//
// Logins take time: the check of one may be slow and wait behind others (LoginGuard.h), and a
// client sends its login one round trip after its probe. Meanwhile its connection must not
// be taken by the next newcomer, or a client whose first login waits behind the first guesses
// of fresh addresses (none of them suspect yet) loses its place to the guessers' next
// connections, again and again. So a connection whose login is in the check never gives way
// (that check is done within a bounded time: its login time-out at the latest), nor does a
// connection within Settle of its admission while it is the only one of its address not
// logged in: time enough to send a login. An address that opens connection after connection
// gets no such respite. When no connection can give way, the newcomer waits (Wait): the server
// accepts no other until one can (RetryAt, or when OnRoom runs), and the connections behind
// it wait in the kernel's queue in the order they came, a guesser's as long as a client's.
//
// A logged-in session is never pushed out; when every place is taken by one, a new connection
// is turned away.
//
// A user has at most MaxSessionsPerUser sessions logged in at once; a login beyond them is
// refused, whatever its password.
//
// Connections are known by their number, given in the order of acceptance: the lowest is the
// oldest.

#include "ostrell/platform/Clock.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace ostrell::server {

struct TAdmissionLimits {
  int MaxConnections = 64;
  int MaxPreLogin = 32;
  int MaxPreLoginPerAddress = 0; // 0: no limit of its own
  int MaxSessionsPerUser = 48;
  // How long a newcomer that is the only connection of its address not logged in keeps its
  // place whatever comes after it.
  TClock::duration Settle = std::chrono::milliseconds(50);
};

class TAdmission {
public:
  using TSuspect = std::function<bool(const std::string& AHost)>;
  using TNow = std::function<TClock::time_point()>;
  explicit TAdmission(TAdmissionLimits ALimits, TSuspect ASuspect = {}, TNow ANow = TClock::now)
      : FLimits(ALimits), FSuspect(std::move(ASuspect)), FNow(std::move(ANow)) {}

  struct TDecision {
    bool Admitted = false;
    bool Wait = false; // no place yet, nor one to take: ask again at RetryAt or after OnRoom
    TClock::time_point RetryAt = TClock::time_point::max();
    int Evicted = 0;         // the connection whose place it took; 0 when none
    std::string EvictedHost; // that connection's address
    std::string Why;         // why it was turned away
  };
  // A new connection AId from AHost, not logged in.
  TDecision Admit(int AId, const std::string& AHost);

  enum class TLogin { Done, TooMany, Gone };
  // AId logs in as AUser. TooMany: the user has all the sessions it may have (AId stays as it
  // was). Gone: AId has lost its place to a newer connection meanwhile.
  TLogin LogIn(int AId, const std::string& AUser);
  // AId is no longer logged in (a refused login after a successful one).
  void LogOut(int AId);
  // AId's login is in the check (AChecking), or no longer.
  void Checking(int AId, bool AChecking);
  // What runs, once, when a newcomer that had to wait may find a place: a login in the check
  // was decided, or a place was freed. It runs on the thread that freed it, under the lock of
  // the places: it must only wake the one that waits.
  void OnRoom(std::function<void()> AWake) { FOnRoom = std::move(AWake); }
  // AId has ended; its place is free.
  void End(int AId);

  const TAdmissionLimits& Limits() const { return FLimits; }

private:
  struct TPlace {
    std::string Host;
    std::string User; // empty while not logged in
    bool InCheck = false;
    TClock::time_point Since; // its admission
  };

  void Add(int AId, const std::string& AHost);
  void Remove(std::map<int, TPlace>::iterator APlace);
  // The place a newcomer takes now; if none, end(), and in AFirstSettled when one may give
  // way.
  std::map<int, TPlace>::iterator Victim(TClock::time_point ANow,
                                         TClock::time_point& AFirstSettled);
  void Room();

  const TAdmissionLimits FLimits;
  const TSuspect FSuspect;
  const TNow FNow;
  std::mutex FMutex;
  std::map<int, TPlace> FPlaces;          // by number, so the oldest first
  std::map<std::string, int> FPreLoginOf; // address -> its places not logged in
  std::map<std::string, int> FSessionsOf; // user -> sessions
  int FPreLogin = 0;
  std::function<void()> FOnRoom;
  bool FWaiting = false; // a newcomer waits for room
};

} // namespace ostrell::server
