/*
 * Implements TextWriter. Every typed Write formats through FormatV into a stack buffer and hands
 * the characters to Deliver, which calls the callback only while no earlier call has failed.
 * Delivery is skipped when a write produced no characters. End() sends one zero byte and then the
 * (null, 0) end signal, but only if nothing failed. It clears the latch in every case.
 * AppendToVector is the callback a vector-backed writer uses.
 */
#include "protocols/structured/text_writer.h"

#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/strings.h"

namespace Tarvek {

TextWriter::TextWriter(TextByteCallback pfnCallback, void* pUserdata)
    : m_pfnCallback(pfnCallback), m_pUserdata(pUserdata) {}

TextWriter::TextWriter(std::vector<char>* pVector) : m_pfnCallback(&AppendToVector), m_pUserdata(pVector) {}

// Returns Error for a null vector or for null data with a nonzero size, and InsufficientMemory
// when growth is impossible.
Result TextWriter::AppendToVector(void* pUserdata, const void* pData, size_t size) {
  auto* pVector = static_cast<std::vector<char>*>(pUserdata);
  if (pVector == nullptr) {
    return Result::Error;
  }
  // (null, 0) is the end signal, so it succeeds without changing the vector.
  if (pData == nullptr) {
    return size == 0 ? Result::Success : Result::Error;
  }
  const size_t needed = pVector->size() + size;
  // needed < size catches a wrapped sum. The upper bound is the largest power of two a size_t can
  // hold, so std::bit_ceil below always has a representable result.
  if (needed < size || needed > (std::numeric_limits<size_t>::max() >> 1) + 1) {
    return Result::InsufficientMemory;
  }
  try {
    if (needed > pVector->capacity()) {
      // Reserving the next power of two means a run of small appends reallocates rarely; an append
      // of 3 bytes to an empty vector reserves 4.
      pVector->reserve(std::bit_ceil(needed));
    }
    const char* pBytes = static_cast<const char*>(pData);
    pVector->insert(pVector->end(), pBytes, pBytes + size);
  } catch (const std::bad_alloc&) {
    return Result::InsufficientMemory;
  } catch (const std::length_error&) {
    return Result::InsufficientMemory;
  }
  return Result::Success;
}

// A null callback latches Error on the first delivery.
void TextWriter::Deliver(const void* pData, size_t size) {
  if (m_result != Result::Success) {
    return;
  }
  m_result = m_pfnCallback != nullptr ? m_pfnCallback(m_pUserdata, pData, size) : Result::Error;
}

void TextWriter::FormatV(const char* pFormat, va_list args) {
  if (m_result != Result::Success) {
    return;
  }
  if (pFormat == nullptr) {
    m_result = Result::InvalidParameter;
    return;
  }
  char buffer[kFormatBufferSize];
  if (Platform::Vsnprintf(buffer, sizeof(buffer), pFormat, args) < 0) {
    m_result = Result::Error;
    return;
  }
  // The length is bounded by the buffer, so output cut by the formatter is passed as 1023
  // characters.
  const size_t length = strnlen(buffer, sizeof(buffer));
  // An empty result, such as from a format of "", makes no callback call.
  if (length > 0) {
    Deliver(buffer, length);
  }
}

void TextWriter::Format(const char* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  FormatV(pFormat, args);
  va_end(args);
}

void TextWriter::Write(const char* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  FormatV(pFormat, args);
  va_end(args);
}

void TextWriter::Write(uint64_t value) { Format("%llu", static_cast<unsigned long long>(value)); }
void TextWriter::Write(uint32_t value) { Format("%u", value); }
void TextWriter::Write(uint16_t value) { Format("%hu", value); }
void TextWriter::Write(uint8_t value) { Format("%u", value); }
void TextWriter::WriteSigned(int64_t value) {
  // The formatter negates negative values as signed numbers, which overflows for the
  // smallest one; the magnitude is taken as unsigned here instead.
  if (value < 0) {
    // For the smallest int64, 0 - 2^63 in unsigned arithmetic is 2^63, printed as
    // "-9223372036854775808".
    Format("-%llu", 0ull - static_cast<unsigned long long>(value));
  } else {
    Format("%lld", static_cast<long long>(value));
  }
}

void TextWriter::Write(int64_t value) { WriteSigned(value); }
void TextWriter::Write(int32_t value) { WriteSigned(value); }
void TextWriter::Write(int16_t value) { Format("%hd", value); }
void TextWriter::Write(double value) { Format("%f", value); }
void TextWriter::Write(float value) { Format("%f", static_cast<double>(value)); }
void TextWriter::Write(bool value) { Format("%s", value ? "true" : "false"); }
void TextWriter::Write(char value) { Format("%c", value); }

Result TextWriter::WriteText(const char* pText, size_t maxLength) {
  if (m_result != Result::Success) {
    return m_result;
  }
  if (pText == nullptr || maxLength == 0) {
    m_result = Result::UriInvalidParameters;
    return m_result;
  }
  // Stops at the first zero byte or at maxLength, whichever comes first.
  const size_t length = strnlen(pText, maxLength);
  if (length > 0) {
    Deliver(pText, length);
  }
  return m_result;
}

Result TextWriter::End() {
  Result result = m_result;
  if (result == Result::Success) {
    const char terminator = '\0';
    result = m_pfnCallback != nullptr ? m_pfnCallback(m_pUserdata, &terminator, 1) : Result::Error;
    if (result == Result::Success) {
      result = m_pfnCallback(m_pUserdata, nullptr, 0);
    }
  }
  // Cleared even when an error is returned, so the next document starts fresh.
  m_result = Result::Success;
  return result;
}

}  // namespace Tarvek
