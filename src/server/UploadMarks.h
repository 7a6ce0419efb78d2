#pragma once

#include <mutex>
#include <set>
#include <sys/types.h>
#include <utility>

namespace ostrell::server {

// The files that an upload is writing to, by device and inode (so that every name of a
// file counts). Another session may neither download nor upload nor delete a marked file:
// it would see, or make, a half-written file.
class TUploadMarks {
public:
  using TKey = std::pair<dev_t, ino_t>;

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
    TMark(TUploadMarks* AOwner, TKey AKey) : FOwner(AOwner), FKey(AKey) {}
    TUploadMarks* FOwner = nullptr;
    TKey FKey{};
  };

  // Marks the file; false when it is marked already.
  bool TryMark(TKey AKey, TMark& AMark);
  bool IsMarked(TKey AKey) const;

private:
  mutable std::mutex FMutex;
  std::set<TKey> FKeys;
};

} // namespace ostrell::server
