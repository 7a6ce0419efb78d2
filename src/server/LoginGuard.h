#pragma once

// Refused logins per client address, and the checks of logins. The login carries an unsalted
// MD5 in the clear, so a guess costs the attacker nothing: the server makes guessing
// expensive instead. An address
// that collects RefusalLimit refusals within Window is refused every login for Lockout.
//
// Guessers spread over many addresses stay below every address's limit, so refusals are also
// counted over all addresses: beyond RefusalsPerSecond (in bursts of up to RefusalBurst), a
// login from an address that had a refusal within Window waits for its turn before it is
// checked, a turn every 1/RefusalsPerSecond. A login from any other address is checked at once, so
// a correct one is never held up or refused by the guessing of others; and a guess is checked only
// in its turn, so that a guesser gains nothing by giving up on a slow answer and trying again on a
// new connection.
//
// A check of a login may be slow (the users file's scrypt lines): at most MaxSlowChecks run
// at once, in the order they were asked for, so that guessers cannot take the machine from
// everyone else. And an address has one login in the check at a time: its next waits until
// the verdict on the last one counts, so that guesses sent side by side cannot all pass as
// the first guess of an address without refusals.

#include "ostrell/platform/Clock.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace ostrell::server {

struct TLoginLimits {
  int RefusalLimit = 20;
  TClock::duration Window = std::chrono::minutes(10);
  TClock::duration Lockout = std::chrono::minutes(10);
  // Addresses remembered at most; beyond it the one quiet longest is forgotten.
  size_t MaxAddresses = 4096;
  int RefusalsPerSecond = 5;
  int RefusalBurst = 10;
  int MaxSlowChecks = 2;
};

class TStopSignal;

class TLoginGuard {
public:
  using TLimits = TLoginLimits;
  using TNow = std::function<TClock::time_point()>;

  explicit TLoginGuard(TLimits ALimits = {}, TNow ANow = TClock::now);

  bool IsLockedOut(const std::string& AAddress);
  // True when AAddress had a refused login within the window, or is locked out.
  bool IsSuspect(const std::string& AAddress);
  // When a login of AAddress may be checked. Now for an address without refusals, or when
  // the rate allows one more: the login takes that turn. Else the time at which the rate may
  // allow one: the caller waits until then and asks again, so that a login that gives up
  // waiting takes no turn from others.
  TClock::time_point Turn(const std::string& AAddress);
  // Counts a refused login of AAddress; true when this refusal starts its lock-out.
  bool Refused(const std::string& AAddress);

  // How a wait of a login ended.
  enum class TWait { Ready, TimedOut, Stopped };
  // Waits until no other login of AAddress is in the check, then counts this one in it until
  // EndCheck. The wait ends at ADeadline (a real time, TClock) or when AStop is raised.
  TWait BeginCheck(const std::string& AAddress, TClock::time_point ADeadline,
                   const TStopSignal& AStop);
  void EndCheck(const std::string& AAddress);
  // Waits for one of the MaxSlowChecks places of a slow check, first come first served;
  // Ready: the place is taken until ReleaseSlot.
  TWait TakeSlot(TClock::time_point ADeadline, const TStopSignal& AStop);
  void ReleaseSlot();
  // The logins waiting for a slot now.
  size_t WaitingForSlot();

  const TLimits& Limits() const { return FLimits; }

private:
  struct TEntry {
    std::deque<TClock::time_point> Refusals; // within the window, oldest first
    TClock::time_point LockedUntil{};
    TClock::time_point LastSeen{};
  };

  void Forget(TClock::time_point ANow);
  bool HasRefusals(const std::string& AAddress, TClock::time_point ANow);
  TClock::duration Interval() const;
  void Prune(TEntry& AEntry, TClock::time_point ANow) const;

  TLimits FLimits;
  TNow FNow;
  std::mutex FMutex;
  std::map<std::string, TEntry, std::less<>> FEntries;
  // The refusals over all addresses as a virtual schedule: the time at which the next refusal
  // would be within the rate with no burst left (the theoretical arrival time of a generic
  // cell rate algorithm).
  TClock::time_point FNextRefusal{};

  // The checks, under FCheckMutex (their waits are on real time, not on FNow).
  std::mutex FCheckMutex;
  std::condition_variable FCheckChanged;
  std::set<std::string, std::less<>> FInCheck; // addresses with a login in the check
  std::list<uint64_t> FSlotQueue;              // the waiters for a slot, first first
  uint64_t FNextTicket = 0;
  int FSlowChecks = 0;
};

} // namespace ostrell::server
