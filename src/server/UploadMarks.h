#pragma once

#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <tuple>
#include <utility>

namespace ostrell::server {

// The target names that an upload is open for, by the directory's device and inode and the
// name in it. A second upload of a marked name, from any session and any user, is refused:
// two uploads racing to rename their partials over one name would leave one of them lost
// while both were told they succeeded.
class TUploadMarks {
public:
  using TKey = std::tuple<dev_t, ino_t, std::string>;

  // A mark while it lives.
  class TMark {
  public:
    TMark() = default;
    ~TMark() { Release(); }
    TMark(TMark&& AOther) noexcept;
    TMark& operator=(TMark&& AOther) noexcept;
    TMark(const TMark&) = delete;
    TMark& operator=(const TMark&) = delete;
    void Release();

  private:
    friend class TUploadMarks;
    TMark(TUploadMarks* AOwner, TKey AKey) : FOwner(AOwner), FKey(std::move(AKey)) {}
    TUploadMarks* FOwner = nullptr;
    TKey FKey{};
  };

  // Marks the name; false when it is marked already.
  bool TryMark(TKey AKey, TMark& AMark);
  bool IsMarked(const TKey& AKey) const;
  // True when any name in the directory is marked.
  bool IsDirInUse(dev_t ADevice, ino_t AInode) const;
  // Runs AWork unless a name in the directory is marked, with no mark made meanwhile.
  template <typename TWork> void UnlessDirInUse(dev_t ADevice, ino_t AInode, TWork&& AWork) const {
    const std::lock_guard lock(FMutex);
    if (!InUse(ADevice, AInode)) {
      AWork();
    }
  }

private:
  bool InUse(dev_t ADevice, ino_t AInode) const;

  mutable std::mutex FMutex;
  std::set<TKey> FKeys;
};

} // namespace ostrell::server
