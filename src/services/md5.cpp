#include "ostrell/services/md5.h"

#include "platform/Convert.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ostrell {

// MD5 as RFC 1321 defines it, written here rather than taken from a crypto library: the login
// needs nothing else of one, and loading one costs a client about 2 MiB of memory.

namespace {

// The additive constants: the integer part of 2^32 * |sin(i + 1)|, i = 0..63.
const std::array<uint32_t, 64>& SineTable() {
  static const std::array<uint32_t, 64> table = [] {
    std::array<uint32_t, 64> t{};
    for (size_t i = 0; i < t.size(); ++i) {
      t[i] = static_cast<uint32_t>(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0);
    }
    return t;
  }();
  return table;
}

constexpr int CShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t RotateLeft(uint32_t AValue, int ABits) {
  return (AValue << ABits) | (AValue >> (32 - ABits));
}

void Transform(std::array<uint32_t, 4>& AState, const unsigned char* ABlock) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    const unsigned char* b = ABlock + 4 * i;
    x[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  }
  const auto& k = SineTable();
  uint32_t a = AState[0], b = AState[1], c = AState[2], d = AState[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int g;
    switch (round) {
    case 0:
      f = (b & c) | (~b & d);
      g = i;
      break;
    case 1:
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
      break;
    case 2:
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
      break;
    default:
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
      break;
    }
    const uint32_t rotated = RotateLeft(a + f + k[i] + x[g], CShifts[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  AState[0] += a;
  AState[1] += b;
  AState[2] += c;
  AState[3] += d;
}

} // namespace

std::string MD5Hex(std::string_view AData) {
  std::array<uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* data = reinterpret_cast<const unsigned char*>(AData.data());
  size_t whole = AData.size() / 64 * 64;
  for (size_t at = 0; at < whole; at += 64) {
    Transform(state, data + at);
  }
  // The rest, a 1 bit, zeros up to 56 bytes of the last block, then the length in bits.
  unsigned char tail[128] = {};
  const size_t rest = AData.size() - whole;
  std::memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  const size_t tailSize = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(AData.size()) * 8;
  for (int i = 0; i < 8; ++i) {
    tail[tailSize - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  for (size_t at = 0; at < tailSize; at += 64) {
    Transform(state, tail + at);
  }
  char digest[16];
  for (int i = 0; i < 16; ++i) {
    digest[i] = static_cast<char>(state[i / 4] >> (8 * (i % 4)));
  }
  return HexOf(std::string_view(digest, sizeof digest));
}

} // namespace ostrell
