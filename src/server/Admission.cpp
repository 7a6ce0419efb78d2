/*
 * Keeps the book of connections and decides who gets a place, who loses one and who may log in.
 * Admit adds a place as not logged in, LogIn and LogOut move it between the count for its address
 * and the count for its user, and End takes it out. The public methods hold one mutex throughout,
 * while Add, Remove and Victim rely on their caller holding it. The counters must change together
 * with the places, since the limits are checked against them alone.
 */
#include "server/Admission.h"

#include <algorithm>

namespace ostrell::server {

TAdmission::TDecision TAdmission::Admit(int AId, const std::string& AHost) {
  const std::lock_guard lock(FMutex);
  TDecision decision;
  // This check comes first, so an address at its own limit is turned away even when places are
  // free, and it evicts nobody.
  if (FLimits.MaxPreLoginPerAddress > 0) {
    const auto found = FPreLoginOf.find(AHost);
    if (found != FPreLoginOf.end() && found->second >= FLimits.MaxPreLoginPerAddress) {
      decision.Why = std::to_string(found->second) + " connections of the address not logged in";
      return decision;
    }
  }
  if (FPreLogin < FLimits.MaxPreLogin &&
      static_cast<int>(FPlaces.size()) < FLimits.MaxConnections) {
    Add(AId, AHost);
    decision.Admitted = true;
    return decision;
  }
  if (FPreLogin == 0) {
    decision.Why = std::to_string(FPlaces.size()) + " connections open, all logged in";
    return decision;
  }
  const auto victim = Victim();
  decision.Evicted = victim->first;
  decision.EvictedHost = victim->second.Host;
  // The victim's number and address are copied before this, as Remove invalidates the iterator.
  // One place not logged in is swapped for another, so both totals stay as they were.
  Remove(victim);
  Add(AId, AHost);
  decision.Admitted = true;
  return decision;
}

TAdmission::TLogin TAdmission::LogIn(int AId, const std::string& AUser) {
  const std::lock_guard lock(FMutex);
  const auto place = FPlaces.find(AId);
  if (place == FPlaces.end()) {
    return TLogin::Gone;
  }
  std::string& user = place->second.User;
  // Logging in again as the same user takes no further session, so it succeeds even at the limit.
  if (user == AUser) {
    return TLogin::Done;
  }
  const auto sessions = FSessionsOf.find(AUser);
  // Checked before any counter changes, so a refused login leaves the place and its former user
  // untouched.
  if (sessions != FSessionsOf.end() && sessions->second >= FLimits.MaxSessionsPerUser) {
    return TLogin::TooMany;
  }
  if (user.empty()) {
    --FPreLogin;
    // An address whose count falls to zero is erased, so the map holds only addresses with places
    // not logged in and does not grow with every address ever seen.
    if (--FPreLoginOf[place->second.Host] == 0) {
      FPreLoginOf.erase(place->second.Host);
    }
  } else if (--FSessionsOf[user] == 0) {
    FSessionsOf.erase(user);
  }
  user = AUser;
  ++FSessionsOf[AUser];
  return TLogin::Done;
}

void TAdmission::LogOut(int AId) {
  const std::lock_guard lock(FMutex);
  const auto place = FPlaces.find(AId);
  if (place == FPlaces.end() || place->second.User.empty()) {
    return;
  }
  if (--FSessionsOf[place->second.User] == 0) {
    FSessionsOf.erase(place->second.User);
  }
  place->second.User.clear();
  ++FPreLogin;
  ++FPreLoginOf[place->second.Host];
}

void TAdmission::End(int AId) {
  const std::lock_guard lock(FMutex);
  const auto place = FPlaces.find(AId);
  if (place != FPlaces.end()) {
    Remove(place);
  }
}

void TAdmission::Add(int AId, const std::string& AHost) {
  FPlaces.emplace(AId, TPlace{AHost, {}});
  ++FPreLogin;
  ++FPreLoginOf[AHost];
}

void TAdmission::Remove(std::map<int, TPlace>::iterator APlace) {
  const TPlace& place = APlace->second;
  if (place.User.empty()) {
    --FPreLogin;
    if (--FPreLoginOf[place.Host] == 0) {
      FPreLoginOf.erase(place.Host);
    }
  } else if (--FSessionsOf[place.User] == 0) {
    FSessionsOf.erase(place.User);
  }
  // Comes last, because place refers into the entry erased here.
  FPlaces.erase(APlace);
}

std::map<int, TAdmission::TPlace>::iterator TAdmission::Victim() {
  // The addresses to choose from: the suspects if any holds a place, else all.
  std::map<std::string, int> suspects;
  // FSuspect runs while FMutex is held, so it must not call back into this object: it would
  // deadlock.
  if (FSuspect) {
    for (const auto& [host, count] : FPreLoginOf) {
      if (FSuspect(host)) {
        suspects.emplace(host, count);
      }
    }
  }
  const std::map<std::string, int>& among = suspects.empty() ? FPreLoginOf : suspects;
  int most = 0;
  for (const auto& [host, count] : among) {
    most = std::max(most, count);
  }
  // Oldest first: the first place of an address with the most is the oldest among them.
  for (auto place = FPlaces.begin(); place != FPlaces.end(); ++place) {
    if (place->second.User.empty()) {
      const auto found = among.find(place->second.Host);
      if (found != among.end() && found->second == most) {
        return place;
      }
    }
  }
  return FPlaces.end(); // not reached: FPreLogin > 0
}

} // namespace ostrell::server
