#pragma once
// UTF-8 validation bounded by an explicit length, for text that is not zero-terminated.

#include <cstddef>

namespace Tarvek {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// beyond U+10FFFF); zero bytes count as valid. Reads nothing past pText + length.
bool IsValidUtf8(const char* pText, size_t length);

}  // namespace Tarvek
