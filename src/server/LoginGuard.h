#pragma once

// Refused logins per client address. The login carries an unsalted MD5 in the clear, so a
// guess costs the attacker nothing: the server makes guessing expensive instead. An address
// that collects RefusalLimit refusals within Window is refused every login for Lockout.

#include "platform/Clock.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace ostrell::server {

struct TLoginLimits {
  int RefusalLimit = 20;
  TClock::duration Window = std::chrono::minutes(10);
  TClock::duration Lockout = std::chrono::minutes(10);
  // Addresses remembered at most; beyond it the one quiet longest is forgotten.
  size_t MaxAddresses = 4096;
};

class TLoginGuard {
public:
  using TLimits = TLoginLimits;
  using TNow = std::function<TClock::time_point()>;

  explicit TLoginGuard(TLimits ALimits = {}, TNow ANow = TClock::now);

  bool IsLockedOut(const std::string& AAddress);
  // Counts a refused login of AAddress; true when this refusal starts its lock-out.
  bool Refused(const std::string& AAddress);

  const TLimits& Limits() const { return FLimits; }

private:
  struct TEntry {
    std::deque<TClock::time_point> Refusals; // within the window, oldest first
    TClock::time_point LockedUntil{};
    TClock::time_point LastSeen{};
  };

  void Forget(TClock::time_point ANow);

  TLimits FLimits;
  TNow FNow;
  std::mutex FMutex;
  std::map<std::string, TEntry, std::less<>> FEntries;
};

} // namespace ostrell::server
