#pragma once

#include "ostrell/platform/Exception.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrell {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A stream of bytes with a position: files, memory.
class TStream {
public:
  virtual ~TStream() = default;

  virtual int64_t Size() = 0;
  virtual int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) = 0;
  // Up to ACount bytes from the position on; returns how many were read (0 at the end).
  virtual size_t Read(void* ABuffer, size_t ACount) = 0;
  // Writes ACount bytes at the position; raises when they cannot all be written.
  virtual void Write(const void* ABuffer, size_t ACount) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t APosition) { Seek(APosition, TSeekOrigin::soBeginning); }
};

// A stream held in memory; writing past the end makes it longer.
class TMemoryStream final : public TStream {
public:
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  size_t Read(void* ABuffer, size_t ACount) override;
  void Write(const void* ABuffer, size_t ACount) override;

  const std::string& Data() const { return FData; }

private:
  std::string FData;
  size_t FPosition = 0;
};

} // namespace ostrell
