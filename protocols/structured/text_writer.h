#pragma once
// A printf-style text sink over a byte callback.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/result.h"

namespace Tarvek {

// Receives the writer's bytes. (null, 0) signals the end of the text.
using TextByteCallback = Result (*)(void* pUserdata, const void* pData, size_t size);

class ITextWriter {
 public:
  virtual ~ITextWriter() = default;

  virtual Result End() = 0;
  __attribute__((format(printf, 2, 3))) virtual void Write(const char* pFormat, ...) = 0;
  virtual void Write(uint64_t value) = 0;
  virtual void Write(uint32_t value) = 0;
  virtual void Write(uint16_t value) = 0;
  virtual void Write(uint8_t value) = 0;
  virtual void Write(int64_t value) = 0;
  virtual void Write(int32_t value) = 0;
  virtual void Write(int16_t value) = 0;
  virtual void Write(double value) = 0;
  virtual void Write(float value) = 0;
  virtual void Write(bool value) = 0;
  virtual void Write(char value) = 0;
};

// Formats into a 1024-byte buffer (longer output is cut to 1023 characters) and hands the
// characters to the callback. The first failing call latches its result: later writes do
// nothing and End() returns it. End() terminates the text with one zero byte, signals the
// end, and clears the latch so the writer can be reused. One thread at a time.
class TextWriter final : public ITextWriter {
 public:
  static constexpr size_t kFormatBufferSize = 1024;

  TextWriter(TextByteCallback pfnCallback, void* pUserdata);
  // Appends to the vector, growing it to the next power of two; it must outlive the writer.
  explicit TextWriter(std::vector<char>* pVector);

  Result End() override;
  __attribute__((format(printf, 2, 3))) void Write(const char* pFormat, ...) override;
  void Write(uint64_t value) override;
  void Write(uint32_t value) override;
  void Write(uint16_t value) override;
  void Write(uint8_t value) override;
  void Write(int64_t value) override;
  void Write(int32_t value) override;
  void Write(int16_t value) override;
  void Write(double value) override;
  void Write(float value) override;
  void Write(bool value) override;
  void Write(char value) override;

  // Passes the text up to its zero or maxLength bytes, whichever comes first. Null text or
  // maxLength 0 latches UriInvalidParameters. Returns the latched result.
  Result WriteText(const char* pText, size_t maxLength);

  // The callback of a vector-backed writer; pUserdata is the std::vector<char>*.
  static Result AppendToVector(void* pUserdata, const void* pData, size_t size);

 private:
  __attribute__((format(printf, 2, 3))) void Format(const char* pFormat, ...);
  void FormatV(const char* pFormat, va_list args);
  void WriteSigned(int64_t value);
  void Deliver(const void* pData, size_t size);

  TextByteCallback m_pfnCallback;
  void* m_pUserdata;
  Result m_result = Result::Success;
};

}  // namespace Tarvek
