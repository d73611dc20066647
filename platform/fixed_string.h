#pragma once
// A string held in place in N bytes (at most N - 1 characters, always terminated). Equality
// compares contents, so it serves as a hash key.

#include <cstddef>
#include <cstring>

#include "platform/strings.h"

namespace Tarvek {

template <size_t N>
class FixedString {
  static_assert(N > 0);

 public:
  static constexpr size_t kMaxLength = N - 1;

  FixedString() { memset(m_data, 0, N); }
  // Longer texts are cut to N - 1 characters.
  FixedString(const char* pText) {
    memset(m_data, 0, N);
    Platform::Strncpy(m_data, pText, N);
  }

  const char* AsCStr() const { return m_data; }
  size_t Size() const { return strnlen(m_data, N); }
  bool IsEmpty() const { return m_data[0] == '\0'; }

  bool operator==(const FixedString& other) const { return strcmp(m_data, other.m_data) == 0; }
  bool operator==(const char* pText) const { return pText != nullptr && strcmp(m_data, pText) == 0; }

 private:
  char m_data[N];
};

}  // namespace Tarvek
