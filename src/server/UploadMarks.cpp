/*
 * Keeps marked names in a set under one mutex: TryMark inserts a key, and the TMark it fills
 * erases it on release. A mark points back at its table, so the table must outlive it.
 */
#include "server/UploadMarks.h"

namespace ostrell::server {

TUploadMarks::TMark::TMark(TMark&& AOther) noexcept
    : FOwner(std::exchange(AOther.FOwner, nullptr)), FKey(std::move(AOther.FKey)) {}

TUploadMarks::TMark& TUploadMarks::TMark::operator=(TMark&& AOther) noexcept {
  if (this != &AOther) {
    Release();
    FOwner = std::exchange(AOther.FOwner, nullptr);
    FKey = std::move(AOther.FKey);
  }
  return *this;
}

void TUploadMarks::TMark::Release() {
  if (FOwner != nullptr) {
    const std::lock_guard lock(FOwner->FMutex);
    FOwner->FKeys.erase(FKey);
    FOwner = nullptr;
  }
}

bool TUploadMarks::TryMark(TKey AKey, TMark& AMark) {
  {
    const std::lock_guard lock(FMutex);
    if (!FKeys.insert(AKey).second) {
      return false;
    }
  }
  // Outside the lock, because the assignment releases what AMark held, which may lock FMutex
  // again.
  AMark = TMark(this, std::move(AKey));
  return true;
}

bool TUploadMarks::IsMarked(const TKey& AKey) const {
  const std::lock_guard lock(FMutex);
  return FKeys.contains(AKey);
}

bool TUploadMarks::IsDirInUse(dev_t ADevice, ino_t AInode) const {
  const std::lock_guard lock(FMutex);
  return InUse(ADevice, AInode);
}

// The caller holds FMutex.
bool TUploadMarks::InUse(dev_t ADevice, ino_t AInode) const {
  // The empty name sorts first, so this finds the directory's first key; with only (1, 5, "a")
  // marked, (1, 4) lands there too and fails the inode test.
  const auto next = FKeys.lower_bound(TKey(ADevice, AInode, std::string()));
  return next != FKeys.end() && std::get<0>(*next) == ADevice && std::get<1>(*next) == AInode;
}

} // namespace ostrell::server
