/*
 * Builds an OsInfo snapshot of the running Linux host and exposes the process id, the short
 * process name and a secure environment lookup. QueryOsInfo first zeroes the struct and sets the
 * type. It then reads the distribution name from the first os-release path that opens, and takes
 * kernel text from uname, memory totals from sysinfo, user and home from secure_getenv, and
 * finally the host name. Only a failed host-name read returns an error. Any other source that
 * fails leaves its fields empty or zero because of the initial memset.
 */
#include "platform/system.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/strings.h"

namespace Tarvek {
namespace Platform {
namespace {

// Tried in order by the one-argument QueryOsInfo; the first file that opens is used even if it has
// no NAME line.
constexpr const char* kDefaultOsReleasePaths[] = {"/etc/os-release", "/usr/lib/os-release"};

// The text after the first "NAME=" (PRETTY_NAME lines match too); quoted values are unquoted.
void ReadDistributionName(std::span<const char* const> paths, char* pName, size_t nameSize) {
  // Null entries in paths are skipped; pFile stays null when no path opens.
  FILE* pFile = nullptr;
  for (const char* pPath : paths) {
    if (pPath != nullptr && (pFile = fopen(pPath, "r")) != nullptr) {
      break;
    }
  }
  // With no readable file pName is left as the caller set it, which QueryOsInfo has already zeroed
  // to an empty string.
  if (pFile == nullptr) {
    return;
  }
  // A line longer than 63 characters is read in pieces, and each piece is searched on its own.
  char line[64];
  while (fgets(line, sizeof(line), pFile) != nullptr) {
    char* pValue = strstr(line, "NAME=");
    if (pValue == nullptr) {
      continue;
    }
    pValue += strlen("NAME=");
    const char* pStart = nullptr;
    size_t length = 0;
    // For NAME="Foo Linux" the start moves past the quote and the length runs to the closing quote
    // or newline, 9 characters here.
    if (strchr(pValue, '"') != nullptr) {
      pStart = pValue + 1;
      length = strcspn(pStart, "\"\n");
    }
    // An unquoted value, e.g. NAME=foo, is taken up to the newline, giving "foo".
    if (length == 0) {
      pStart = pValue;
      length = strcspn(pValue, "\n");
    }
    // The size passed is length + 1 so the value's characters fit before the terminator, capped at
    // the field size so a long name is cut.
    Strncpy(pName, pStart, (length + 1 < nameSize) ? length + 1 : nameSize);
    break;
  }
  fclose(pFile);
}

}  // namespace

uint32_t GetProcessId() { return static_cast<uint32_t>(getpid()); }

void GetProcessName(char* pBuffer, size_t size) {
  // program_invocation_short_name is the glibc basename of argv[0]; an empty one also falls back
  // to "Unknown".
  const char* pName = program_invocation_short_name;
  Strncpy(pBuffer, (pName != nullptr && pName[0] != '\0') ? pName : "Unknown", size);
}

// secure_getenv returns null in secure-execution mode, for example for a setuid process.
const char* SecureGetEnv(const char* pName) { return (pName == nullptr) ? nullptr : secure_getenv(pName); }

Result QueryOsInfo(OsInfo* pOsInfo) { return QueryOsInfo(pOsInfo, kDefaultOsReleasePaths); }

Result QueryOsInfo(OsInfo* pOsInfo, std::span<const char* const> osReleasePaths) {
  if (pOsInfo == nullptr) {
    return Result::InvalidParameter;
  }
  // Zeroing first means every later step that fails leaves empty strings or zero memory instead of
  // garbage.
  memset(pOsInfo, 0, sizeof(*pOsInfo));
  Strncpy(pOsInfo->type, "Linux", sizeof(pOsInfo->type));
  ReadDistributionName(osReleasePaths, pOsInfo->name, sizeof(pOsInfo->name));

  utsname kernel;
  if (uname(&kernel) == 0) {
    Snprintf(pOsInfo->description, sizeof(pOsInfo->description), "%s %s %s     %s", kernel.sysname,
             kernel.release, kernel.machine, kernel.version);
  }

  struct sysinfo system;
  if (sysinfo(&system) == 0) {
    pOsInfo->physicalMemory = system.totalram;
    pOsInfo->swapMemory = system.totalswap;
  }

  if (const char* pUser = SecureGetEnv("USER")) {
    Strncpy(pOsInfo->userName, pUser, sizeof(pOsInfo->userName));
  }
  if (const char* pHome = SecureGetEnv("HOME")) {
    Strncpy(pOsInfo->homeDir, pHome, sizeof(pOsInfo->homeDir));
  }

  // The fields filled above stay filled even when this returns Error.
  if (gethostname(pOsInfo->hostname, sizeof(pOsInfo->hostname)) != 0) {
    return Result::Error;
  }
  // gethostname does not terminate a name that was cut.
  pOsInfo->hostname[sizeof(pOsInfo->hostname) - 1] = '\0';
  return Result::Success;
}

}  // namespace Platform
}  // namespace Tarvek
