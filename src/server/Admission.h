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
// must not push it out. A logged-in session is never pushed out; when every place is taken
// by one, a new connection is turned away. With MaxPreLoginPerAddress, a new connection from an
// address that holds that many places not logged in is turned away at once.
//
// A user has at most MaxSessionsPerUser sessions logged in at once; a login beyond them is
// refused, whatever its password.
//
// Connections are known by their number, given in the order of acceptance: the lowest is the
// oldest.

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
};

class TAdmission {
public:
  using TSuspect = std::function<bool(const std::string& AHost)>;
  explicit TAdmission(TAdmissionLimits ALimits, TSuspect ASuspect = {})
      : FLimits(ALimits), FSuspect(std::move(ASuspect)) {}

  struct TDecision {
    bool Admitted = false;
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
  // AId has ended; its place is free.
  void End(int AId);

  const TAdmissionLimits& Limits() const { return FLimits; }

private:
  struct TPlace {
    std::string Host;
    std::string User; // empty while not logged in
  };

  void Add(int AId, const std::string& AHost);
  void Remove(std::map<int, TPlace>::iterator APlace);
  std::map<int, TPlace>::iterator Victim();

  const TAdmissionLimits FLimits;
  const TSuspect FSuspect;
  std::mutex FMutex;
  std::map<int, TPlace> FPlaces;          // by number, so the oldest first
  std::map<std::string, int> FPreLoginOf; // address -> its places not logged in
  std::map<std::string, int> FSessionsOf; // user -> sessions
  int FPreLogin = 0;
};

} // namespace ostrell::server
