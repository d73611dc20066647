/*
 * Put writes the lowest byte first at out[0]. Get rebuilds the value from the highest address
 * down, shifting left each step, so Get32 of bytes 78 56 34 12 gives 0x12345678.
 */
#pragma once
// Explicit little-endian stores and loads for wire formats. Callers check lengths first.

#include <cstdint>

namespace Tarvek::LittleEndian {

inline void Put16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Both bytes are promoted to int before the shift and OR, so in[1] << 8 cannot lose bits before
// the cast.
inline uint16_t Get16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }
inline uint32_t Get32(const uint8_t* in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}
inline uint64_t Get64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

}  // namespace Tarvek::LittleEndian
