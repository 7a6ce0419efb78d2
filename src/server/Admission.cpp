/*
 * Keeps the table of open connections and decides whether a newcomer gets a free place, takes
 * another's, waits or is turned away. The public methods here take FMutex, and the private helpers
 * count on it being held. An empty User marks a place as not logged in; FPreLogin, FPreLoginOf and
 * FSessionsOf must change in step with it, and a map entry that drops to zero is erased. When
 * Admit answers Wait it sets FWaiting, and a later LogIn, Checking or End runs the wake-up through
 * Room.
 */
#include "server/Admission.h"

#include <algorithm>

namespace ostrell::server {

TAdmission::TDecision TAdmission::Admit(int AId, const std::string& AHost) {
  const std::lock_guard lock(FMutex);
  TDecision decision;
  // This limit turns the newcomer away even while places are free: with a limit of 4, an address's
  // fifth is refused.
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
  const auto victim = Victim(FNow(), decision.RetryAt);
  if (victim == FPlaces.end()) {
    decision.Wait = true;
    FWaiting = true;
    return decision;
  }
  // Remove destroys the victim, so its number and address are copied first. One place goes and one
  // comes, so both totals stay as they were.
  decision.Evicted = victim->first;
  decision.EvictedHost = victim->second.Host;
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
  // Its login is decided either way.
  place->second.InCheck = false;
  std::string& user = place->second.User;
  if (user == AUser) {
    return TLogin::Done;
  }
  const auto sessions = FSessionsOf.find(AUser);
  // Checked before any count changes, so a refused login leaves the place with the user it had.
  if (sessions != FSessionsOf.end() && sessions->second >= FLimits.MaxSessionsPerUser) {
    Room();
    return TLogin::TooMany;
  }
  if (user.empty()) {
    --FPreLogin;
    if (--FPreLoginOf[place->second.Host] == 0) {
      FPreLoginOf.erase(place->second.Host);
    }
  } else if (--FSessionsOf[user] == 0) {
    FSessionsOf.erase(user);
  }
  user = AUser;
  ++FSessionsOf[AUser];
  Room();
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
  // No limit is checked here: FPreLogin may pass MaxPreLogin, say 33 of 32, and Admit then only
  // swaps places until it falls below.
  ++FPreLogin;
  ++FPreLoginOf[place->second.Host];
}

void TAdmission::Checking(int AId, bool AChecking) {
  const std::lock_guard lock(FMutex);
  const auto place = FPlaces.find(AId);
  if (place != FPlaces.end()) {
    place->second.InCheck = AChecking;
    if (!AChecking) {
      Room();
    }
  }
}

void TAdmission::End(int AId) {
  const std::lock_guard lock(FMutex);
  const auto place = FPlaces.find(AId);
  if (place != FPlaces.end()) {
    Remove(place);
    Room();
  }
}

void TAdmission::Room() {
  if (FWaiting) {
    // Cleared first, so one Wait gives one wake-up. FMutex is held and not recursive: FOnRoom must
    // not call a method that locks it.
    FWaiting = false;
    if (FOnRoom) {
      FOnRoom();
    }
  }
}

void TAdmission::Add(int AId, const std::string& AHost) {
  // AId must be new: emplace would keep an existing place while the counts below still rise.
  FPlaces.emplace(AId, TPlace{AHost, {}, false, FNow()});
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
  FPlaces.erase(APlace);
}

std::map<int, TAdmission::TPlace>::iterator TAdmission::Victim(TClock::time_point ANow,
                                                               TClock::time_point& AFirstSettled) {
  // The places to choose from: the suspects' if any holds one, else those that may give way.
  std::map<std::string, bool> suspect;
  // Each address is judged once per call, so both passes below agree; otherwise among.at could
  // throw for an address that was not counted.
  const auto isSuspect = [&](const TPlace& APlace) {
    const auto [known, added] = suspect.emplace(APlace.Host, false);
    if (added) {
      known->second = FSuspect && FSuspect(APlace.Host);
    }
    return known->second;
  };
  const std::function<bool(const TPlace&)> classes[] = {
      [&](const TPlace& APlace) { return APlace.User.empty() && isSuspect(APlace); },
      [&](const TPlace& APlace) {
        // With two places of one address, one of them in the check, the other may go at once,
        // however young.
        return APlace.User.empty() && !APlace.InCheck &&
               (FPreLoginOf.at(APlace.Host) > 1 || ANow - APlace.Since >= FLimits.Settle);
      },
  };
  for (const auto& eligible : classes) {
    std::map<std::string, int> among;
    for (const auto& [id, place] : FPlaces) {
      if (eligible(place)) {
        ++among[place.Host];
      }
    }
    // If address A holds 3 and 9 and B holds 4 and 5, both have two and place 3 is taken.
    int most = 0;
    for (const auto& [host, count] : among) {
      most = std::max(most, count);
    }
    // Oldest first: the first place of an address with the most is the oldest among them.
    for (auto place = FPlaces.begin(); place != FPlaces.end(); ++place) {
      if (eligible(place->second) && among.at(place->second.Host) == most) {
        return place;
      }
    }
  }
  // A place admitted at 0 ms with a Settle of 50 ms gives a retry at 50 ms. Places in the check
  // set no time; Room announces them.
  for (const auto& [id, place] : FPlaces) {
    if (place.User.empty() && !place.InCheck) {
      AFirstSettled = std::min(AFirstSettled, place.Since + FLimits.Settle);
    }
  }
  return FPlaces.end();
}

} // namespace ostrell::server
