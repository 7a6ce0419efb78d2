#include "server/LoginGuard.h"

#include "server/StopSignal.h"

#include <algorithm>

namespace ostrell::server {

TLoginGuard::TLoginGuard(TLimits ALimits, TNow ANow)
    : FLimits(std::move(ALimits)), FNow(std::move(ANow)) {}

bool TLoginGuard::IsLockedOut(const std::string& AAddress) {
  const std::lock_guard lock(FMutex);
  const auto found = FEntries.find(AAddress);
  return found != FEntries.end() && FNow() < found->second.LockedUntil;
}

bool TLoginGuard::IsSuspect(const std::string& AAddress) {
  const std::lock_guard lock(FMutex);
  return HasRefusals(AAddress, FNow());
}

TClock::time_point TLoginGuard::Turn(const std::string& AAddress) {
  const std::lock_guard lock(FMutex);
  const TClock::time_point now = FNow();
  if (!HasRefusals(AAddress, now)) {
    return now;
  }
  const TClock::time_point due =
      FNextRefusal - Interval() * (std::max(1, FLimits.RefusalBurst) - 1);
  if (due > now) {
    return due;
  }
  FNextRefusal = std::max(FNextRefusal, now) + Interval();
  return now;
}

TClock::duration TLoginGuard::Interval() const {
  return TClock::duration(std::chrono::seconds(1)) / std::max(1, FLimits.RefusalsPerSecond);
}

bool TLoginGuard::HasRefusals(const std::string& AAddress, TClock::time_point ANow) {
  const auto found = FEntries.find(AAddress);
  if (found == FEntries.end()) {
    return false;
  }
  Prune(found->second, ANow);
  return ANow < found->second.LockedUntil || !found->second.Refusals.empty();
}

void TLoginGuard::Prune(TEntry& AEntry, TClock::time_point ANow) const {
  while (!AEntry.Refusals.empty() && ANow - AEntry.Refusals.front() >= FLimits.Window) {
    AEntry.Refusals.pop_front();
  }
}

bool TLoginGuard::Refused(const std::string& AAddress) {
  const std::lock_guard lock(FMutex);
  const TClock::time_point now = FNow();
  // The first refusal of an address was checked without a turn; it takes its place in the
  // schedule now, so that it counts towards the rate as much as the others.
  if (!HasRefusals(AAddress, now)) {
    FNextRefusal = std::max(FNextRefusal, now) + Interval();
  }
  auto found = FEntries.find(AAddress);
  if (found == FEntries.end()) {
    if (FEntries.size() >= FLimits.MaxAddresses) {
      Forget(now);
    }
    found = FEntries.emplace(AAddress, TEntry{}).first;
  }
  TEntry& entry = found->second;
  entry.LastSeen = now;
  // Refusals while locked out do not lengthen the lock-out: it ends when it said it would.
  if (now < entry.LockedUntil) {
    return false;
  }
  Prune(entry, now);
  entry.Refusals.push_back(now);
  if (static_cast<int>(entry.Refusals.size()) < FLimits.RefusalLimit) {
    return false;
  }
  entry.Refusals.clear();
  entry.LockedUntil = now + FLimits.Lockout;
  return true;
}

TLoginGuard::TWait TLoginGuard::BeginCheck(const std::string& AAddress,
                                           TClock::time_point ADeadline, const TStopSignal& AStop) {
  std::unique_lock lock(FCheckMutex);
  if (AStop.WaitUntil(lock, FCheckChanged, ADeadline,
                      [&] { return !FInCheck.contains(AAddress); })) {
    FInCheck.emplace(AAddress);
    return TWait::Ready;
  }
  return AStop.Raised() ? TWait::Stopped : TWait::TimedOut;
}

void TLoginGuard::EndCheck(const std::string& AAddress) {
  {
    const std::lock_guard lock(FCheckMutex);
    FInCheck.erase(AAddress);
  }
  FCheckChanged.notify_all();
}

TLoginGuard::TWait TLoginGuard::TakeSlot(TClock::time_point ADeadline, const TStopSignal& AStop) {
  std::unique_lock lock(FCheckMutex);
  const uint64_t ticket = FNextTicket++;
  FSlotQueue.push_back(ticket);
  const bool ready = AStop.WaitUntil(lock, FCheckChanged, ADeadline, [&] {
    return FSlowChecks < std::max(1, FLimits.MaxSlowChecks) && FSlotQueue.front() == ticket;
  });
  FSlotQueue.remove(ticket);
  if (ready) {
    ++FSlowChecks;
  }
  lock.unlock();
  // The next in line may take a place that is still free, and one that gave up leaves its
  // place in line to the one behind.
  FCheckChanged.notify_all();
  if (ready) {
    return TWait::Ready;
  }
  return AStop.Raised() ? TWait::Stopped : TWait::TimedOut;
}

size_t TLoginGuard::WaitingForSlot() {
  const std::lock_guard lock(FCheckMutex);
  return FSlotQueue.size();
}

void TLoginGuard::ReleaseSlot() {
  {
    const std::lock_guard lock(FCheckMutex);
    --FSlowChecks;
  }
  FCheckChanged.notify_all();
}

void TLoginGuard::Forget(TClock::time_point ANow) {
  // First what no longer matters, then, if still full, the address quiet for longest.
  std::erase_if(FEntries, [&](const auto& AItem) {
    const TEntry& entry = AItem.second;
    return ANow >= entry.LockedUntil &&
           (entry.Refusals.empty() || ANow - entry.Refusals.back() >= FLimits.Window);
  });
  if (FEntries.size() < FLimits.MaxAddresses) {
    return;
  }
  // A flood of fresh addresses must not lift a lock-out: the locked ones go last.
  const auto quieter = [&](const auto& A, const auto& B) {
    const bool lockedA = ANow < A.second.LockedUntil;
    const bool lockedB = ANow < B.second.LockedUntil;
    return lockedA != lockedB ? lockedB : A.second.LastSeen < B.second.LastSeen;
  };
  FEntries.erase(std::min_element(FEntries.begin(), FEntries.end(), quieter));
}

} // namespace ostrell::server
