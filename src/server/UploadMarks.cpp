#include "server/UploadMarks.h"

namespace ostrell::server {

TUploadMarks::TMark::TMark(TMark&& AOther) noexcept
    : FOwner(std::exchange(AOther.FOwner, nullptr)), FKey(AOther.FKey) {}

TUploadMarks::TMark& TUploadMarks::TMark::operator=(TMark&& AOther) noexcept {
  if (this != &AOther) {
    Release();
    FOwner = std::exchange(AOther.FOwner, nullptr);
    FKey = AOther.FKey;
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
  AMark = TMark(this, AKey);
  return true;
}

bool TUploadMarks::IsMarked(TKey AKey) const {
  const std::lock_guard lock(FMutex);
  return FKeys.contains(AKey);
}

} // namespace ostrell::server
