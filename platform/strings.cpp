/*
 * Bounded string, formatting and memory helpers over libc and stb_sprintf that tolerate null
 * pointers and zero sizes instead of faulting.
 */
#include "platform/strings.h"

#include <stb/stb_sprintf.h>
#include <strings.h>

#include <climits>
#include <cstring>

namespace Tarvek {
namespace Platform {

void Strncpy(char* pDst, const char* pSrc, size_t size) {
  if (pDst == nullptr || size == 0) {
    return;
  }
  // strnlen stops at size - 1, so for size 4 and "hello" three characters are copied and pDst[3]
  // terminates; a null source gives an empty string.
  const size_t length = (pSrc == nullptr) ? 0 : strnlen(pSrc, size - 1);
  memcpy(pDst, pSrc == nullptr ? "" : pSrc, length);
  pDst[length] = '\0';
}

void Strncat(char* pDst, const char* pSrc, size_t size) {
  if (pDst == nullptr || pSrc == nullptr || size == 0) {
    return;
  }
  // used counts the existing text; the append then gets only the remaining size - used bytes, e.g.
  // size 8 holding "abc" leaves 5 bytes for four characters and the terminator.
  const size_t used = strnlen(pDst, size);
  if (used >= size) {
    // An unterminated destination is terminated rather than overrun.
    pDst[size - 1] = '\0';
    return;
  }
  Strncpy(pDst + used, pSrc, size - used);
}

size_t Strlen_s(const char* pStr, size_t maxLength) {
  return (pStr == nullptr) ? 0 : strnlen(pStr, maxLength);
}

int Strcmpi(const char* pLeft, const char* pRight) {
  if (pLeft == nullptr || pRight == nullptr) {
    // Null sorts before any string, and two nulls compare equal.
    return (pLeft == pRight) ? 0 : (pLeft == nullptr ? -1 : 1);
  }
  return strcasecmp(pLeft, pRight);
}

char* Strtok(char* pStr, const char* pDelimiters, char** ppContext) {
  return strtok_r(pStr, pDelimiters, ppContext);
}

int Snprintf(char* pBuffer, size_t size, const char* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  const int result = Vsnprintf(pBuffer, size, pFormat, args);
  va_end(args);
  return result;
}

int Vsnprintf(char* pBuffer, size_t size, const char* pFormat, va_list args) {
  if (pFormat == nullptr) {
    return -1;
  }
  int length;
  if (pBuffer == nullptr || size == 0) {
    // stb writes one byte before a zero-sized buffer; measure only.
    length = stbsp_vsnprintf(nullptr, 0, pFormat, args);
  } else {
    length = stbsp_vsnprintf(pBuffer, size > INT_MAX ? INT_MAX : static_cast<int>(size), pFormat, args);
  }
  // stb returns the length without terminator, so "abc" yields 4; INT_MAX is treated as failure
  // since adding one would overflow int.
  return (length < 0 || length == INT_MAX) ? -1 : length + 1;
}

void Memcpy_s(void* pDst, size_t dstSize, const void* pSrc, size_t srcSize) {
  if (srcSize == 0 || pDst == nullptr) {
    return;
  }
  if (pSrc == nullptr || srcSize > dstSize) {
    memset(pDst, 0, dstSize);
    return;
  }
  memmove(pDst, pSrc, srcSize);
}

void Memmove_s(void* pDst, size_t dstSize, const void* pSrc, size_t srcSize) {
  Memcpy_s(pDst, dstSize, pSrc, srcSize);
}

}  // namespace Platform
}  // namespace Tarvek
