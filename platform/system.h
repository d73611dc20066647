#pragma once
// Process and operating-system information.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/result.h"

namespace Tarvek {
namespace Platform {

struct OsInfo {
  char type[16];
  char name[32];
  char description[256];
  char hostname[128];
  char userName[32];
  char homeDir[128];
  uint64_t physicalMemory;  // as sysinfo reports it, unscaled
  uint64_t swapMemory;
};

uint32_t GetProcessId();
// The short program name ("Unknown" if none), cut to size - 1 characters.
void GetProcessName(char* pBuffer, size_t size);
// secure_getenv; null for a null name.
const char* SecureGetEnv(const char* pName);

// Error only when the host name cannot be read.
Result QueryOsInfo(OsInfo* pOsInfo);
// Reads the distribution name from the first of osReleasePaths that opens.
Result QueryOsInfo(OsInfo* pOsInfo, std::span<const char* const> osReleasePaths);

}  // namespace Platform
}  // namespace Tarvek
