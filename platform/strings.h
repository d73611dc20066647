#pragma once
// Bounded string and memory functions.

#include <cstdarg>
#include <cstddef>

namespace Tarvek {
namespace Platform {

// Copies at most size - 1 characters and always terminates (nothing for size 0).
void Strncpy(char* pDst, const char* pSrc, size_t size);
// Appends so that the result with its terminator fits into size.
void Strncat(char* pDst, const char* pSrc, size_t size);
// 0 for null, else the length bounded by maxLength.
size_t Strlen_s(const char* pStr, size_t maxLength);
int Strcmpi(const char* pLeft, const char* pRight);
// Re-entrant tokenising (strtok_r).
char* Strtok(char* pStr, const char* pDelimiters, char** ppContext);

// Bounded formatting; the output is always terminated when size > 0. Returns the space the
// whole text needs including its terminator (so a result above size means it was cut), or a
// negative value on failure.
int Snprintf(char* pBuffer, size_t size, const char* pFormat, ...) __attribute__((format(printf, 3, 4)));
int Vsnprintf(char* pBuffer, size_t size, const char* pFormat, va_list args);

// Nothing when srcSize is 0 or pDst is null. When pSrc is null or srcSize exceeds dstSize the
// destination is zero-filled instead. Overlap is allowed.
void Memcpy_s(void* pDst, size_t dstSize, const void* pSrc, size_t srcSize);
void Memmove_s(void* pDst, size_t dstSize, const void* pSrc, size_t srcSize);

}  // namespace Platform
}  // namespace Tarvek
