#pragma once
// Standard reflected CRC-32 (polynomial 0xEDB88320).

#include <cstddef>
#include <cstdint>

namespace Tarvek {

// Continues from crc (0 to start); a length of 0 returns crc unchanged.
uint32_t CRC32(const void* pData, size_t length, uint32_t crc = 0);

}  // namespace Tarvek
