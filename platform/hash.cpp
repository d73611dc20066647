/*
 * Computes the 64-bit MetroHash64 of a byte range and derives smaller keys from hashes. Hash64
 * mixes 32-byte blocks through four lanes, then folds the remaining 16, 8, 4, 2 and 1-byte pieces
 * into one state before a final avalanche. Hash stores that value as raw bytes, and the MetroHash
 * helpers hash C strings and fold 128-bit hashes.
 */
#include "platform/hash.h"

namespace Tarvek {
namespace {

constexpr uint64_t k0 = 0xD6D018F5;
constexpr uint64_t k1 = 0xA2AA033B;
constexpr uint64_t k2 = 0x62992FC1;
constexpr uint64_t k3 = 0x30BC5B29;

// The shift must be 1 to 63, because a shift of 0 would shift left by 64, which is undefined;
// every call below uses 21 to 55.
inline uint64_t RotateRight(uint64_t value, int shift) { return (value >> shift) | (value << (64 - shift)); }

// Little-endian reads, as the published algorithm defines them.
inline uint64_t ReadLe(const uint8_t* pBytes, int size) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    value |= static_cast<uint64_t>(pBytes[i]) << (8 * i);
  }
  return value;
}

}  // namespace

namespace Util {

uint64_t MetroHash64::Hash64(const void* pData, uint64_t length, uint64_t seed) {
  const uint8_t* pPtr = static_cast<const uint8_t*>(pData);
  uint64_t remaining = length;
  uint64_t h = (seed + k2) * k0;

  // Inputs of 32 bytes or more go through four lanes that each take 8 bytes per round; a 70-byte
  // input runs two rounds and leaves 6 bytes for the 4- and 2-byte steps.
  if (remaining >= 32) {
    uint64_t v[4] = {h, h, h, h};
    do {
      v[0] += ReadLe(pPtr, 8) * k0;
      v[0] = RotateRight(v[0], 29) + v[2];
      v[1] += ReadLe(pPtr + 8, 8) * k1;
      v[1] = RotateRight(v[1], 29) + v[3];
      v[2] += ReadLe(pPtr + 16, 8) * k2;
      v[2] = RotateRight(v[2], 29) + v[0];
      v[3] += ReadLe(pPtr + 24, 8) * k3;
      v[3] = RotateRight(v[3], 29) + v[1];
      pPtr += 32;
      remaining -= 32;
    } while (remaining >= 32);

    v[2] ^= RotateRight(((v[0] + v[3]) * k0) + v[1], 37) * k1;
    v[3] ^= RotateRight(((v[1] + v[2]) * k1) + v[0], 37) * k0;
    v[0] ^= RotateRight(((v[0] + v[2]) * k0) + v[3], 37) * k1;
    v[1] ^= RotateRight(((v[1] + v[3]) * k1) + v[2], 37) * k0;
    h += v[0] ^ v[1];
  }

  if (remaining >= 16) {
    uint64_t v0 = h + (ReadLe(pPtr, 8) * k2);
    v0 = RotateRight(v0, 29) * k3;
    uint64_t v1 = h + (ReadLe(pPtr + 8, 8) * k2);
    v1 = RotateRight(v1, 29) * k3;
    v0 ^= RotateRight(v0 * k0, 21) + v1;
    v1 ^= RotateRight(v1 * k3, 21) + v0;
    h += v1;
    pPtr += 16;
    remaining -= 16;
  }
  if (remaining >= 8) {
    h += ReadLe(pPtr, 8) * k3;
    h ^= RotateRight(h, 55) * k1;
    pPtr += 8;
    remaining -= 8;
  }
  if (remaining >= 4) {
    h += ReadLe(pPtr, 4) * k3;
    h ^= RotateRight(h, 26) * k1;
    pPtr += 4;
    remaining -= 4;
  }
  if (remaining >= 2) {
    h += ReadLe(pPtr, 2) * k3;
    h ^= RotateRight(h, 48) * k1;
    pPtr += 2;
    remaining -= 2;
  }
  if (remaining >= 1) {
    h += ReadLe(pPtr, 1) * k3;
    h ^= RotateRight(h, 37) * k1;
  }

  h ^= RotateRight(h, 28);
  h *= k0;
  h ^= RotateRight(h, 29);
  return h;
}

void MetroHash64::Hash(const uint8_t* pData, uint64_t length, uint8_t* pOut, uint64_t seed) {
  const uint64_t hash = Hash64(pData, length, seed);
  memcpy(pOut, &hash, sizeof(hash));
}

}  // namespace Util

namespace MetroHash {

uint64_t HashCStr64(const char* pStr, size_t maxLength) {
  // Stops at maxLength even without a terminator, so unterminated buffers of known size can be
  // hashed.
  return (pStr == nullptr) ? 0 : Util::MetroHash64::Hash64(pStr, strnlen(pStr, maxLength));
}

uint32_t Compact32(const Hash& hash) {
  return hash.dwords[0] ^ hash.dwords[1] ^ hash.dwords[2] ^ hash.dwords[3];
}

uint64_t Compact64(const Hash& hash) {
  // The high word pairs dwords 2 and 0 and the low word pairs 3 and 1, so all four words
  // contribute.
  return (static_cast<uint64_t>(hash.dwords[2] ^ hash.dwords[0]) << 32) | (hash.dwords[3] ^ hash.dwords[1]);
}

}  // namespace MetroHash
}  // namespace Tarvek
