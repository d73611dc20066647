#pragma once
// The interface every JSON document of the service is written through.

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace Tarvek {

// A writer of one structured document at a time. Implementations latch their first failure:
// every later call does nothing and End() returns it. End() also makes the writer ready for
// the next document.
class IStructuredWriter {
 public:
  virtual ~IStructuredWriter() = default;

  virtual Result End() = 0;

  virtual void ValueNull() = 0;
  virtual void BeginList() = 0;
  virtual void EndList() = 0;
  virtual void BeginMap() = 0;
  virtual void EndMap() = 0;
  virtual void Key(const char* key) = 0;

  virtual void Value(const char* text) = 0;
  virtual void Value(const char* text, size_t length) = 0;
  virtual void Value(uint64_t value) = 0;
  virtual void Value(uint32_t value) = 0;
  virtual void Value(uint16_t value) = 0;
  virtual void Value(uint8_t value) = 0;
  virtual void Value(int64_t value) = 0;
  virtual void Value(int32_t value) = 0;
  virtual void Value(int16_t value) = 0;
  virtual void Value(int8_t value) = 0;
  virtual void Value(double value) = 0;
  virtual void Value(float value) = 0;
  virtual void Value(bool value) = 0;
  virtual void Value(char value) = 0;

  void KeyAndBeginMap(const char* key) {
    Key(key);
    BeginMap();
  }
  void KeyAndValueNull(const char* key) {
    Key(key);
    ValueNull();
  }
  void KeyAndValue(const char* key, const char* text, size_t length) {
    Key(key);
    Value(text, length);
  }
  // For a C string, u64, u32, i64, i32, double, float or bool.
  template <typename T>
  void KeyAndValue(const char* key, T value) {
    Key(key);
    Value(value);
  }
};

}  // namespace Tarvek
