/*
 * Keeps a stream's bytes in memory, with one position that Seek, Read and Write share.
 */
#include "ostrell/platform/Stream.h"

#include <algorithm>
#include <cstring>

namespace ostrell {

int64_t TMemoryStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  int64_t base = 0;
  if (AOrigin == TSeekOrigin::soCurrent) {
    base = static_cast<int64_t>(FPosition);
  } else if (AOrigin == TSeekOrigin::soEnd) {
    base = Size();
  }
  // Clamped at zero only: past the end, Read returns 0 and Write grows the data.
  FPosition = static_cast<size_t>(std::max<int64_t>(0, base + AOffset));
  return static_cast<int64_t>(FPosition);
}

size_t TMemoryStream::Read(void* ABuffer, size_t ACount) {
  // Comparing first keeps the unsigned subtraction from wrapping. At position 6 of 10, asking for
  // 8 yields 4.
  const size_t n = FPosition < FData.size() ? std::min(ACount, FData.size() - FPosition) : 0;
  if (n == 0) {
    return 0;
  }
  std::memcpy(ABuffer, FData.data() + FPosition, n);
  FPosition += n;
  return n;
}

void TMemoryStream::Write(const void* ABuffer, size_t ACount) {
  if (ACount == 0) {
    return;
  }
  if (FData.size() < FPosition + ACount) {
    FData.resize(FPosition + ACount);
  }
  std::memcpy(FData.data() + FPosition, ABuffer, ACount);
  FPosition += ACount;
}

} // namespace ostrell
