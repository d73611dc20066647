/*
 * Builds the 256-entry CRC-32 lookup table at compile time and applies it one byte at a time to
 * extend a running checksum.
 */
#include "platform/crc32.h"

#include <array>

namespace Tarvek {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    }
    table[i] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeTable();

}  // namespace

uint32_t CRC32(const void* pData, size_t length, uint32_t crc) {
  if (length == 0 || pData == nullptr) {
    return crc;
  }
  const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
  // Inverting on the way in and out lets a result passed back as crc continue the checksum, so two
  // calls over split data equal one call over the whole.
  uint32_t value = ~crc;
  for (size_t i = 0; i < length; ++i) {
    value = kCrcTable[(value ^ pBytes[i]) & 0xFF] ^ (value >> 8);
  }
  return ~value;
}

}  // namespace Tarvek
