/*
 * Digests a structured value by calling each typed getter, the string getters with no buffer, a
 * 64-byte buffer and a 1-byte buffer, indexed access one past the end, and key lookups including
 * the empty key. It recurses into array elements and map entries. The sums keep every return value
 * in use; the digest's value has no further meaning.
 */
#include "testing/structured/exercise.h"

#include <cstring>

namespace Tarvek::Testing {
namespace {

// Key lookups scan the whole map, so only the first few keys of each map are looked up.
constexpr uint32_t kLookedUpKeys = 64;

uint64_t Scalars(const StructuredValue& value) {
  uint64_t digest = static_cast<uint64_t>(value.GetType());
  bool b = false;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  float f = 0;
  double d = 0;
  // Every getter runs whatever the type, so getters for the wrong type are exercised too, and each
  // bool adds 0 or 1.
  digest += value.GetBool(&b) + value.GetUint8(&u8) + value.GetUint16(&u16) + value.GetUint32(&u32) +
            value.GetUint64(&u64) + value.GetInt8(&i8) + value.GetInt16(&i16) + value.GetInt32(&i32) +
            value.GetInt64(&i64) + value.GetFloat(&f) + value.GetDouble(&d);
  digest += b + u8 + u16 + u32 + u64 + static_cast<uint64_t>(i8 + i16 + i32 + i64);

  if (const char* pText = value.GetStringPtr()) {
    digest += std::strlen(pText);
  }
  size_t length = 0;
  if (value.GetStringCopy(nullptr, 0, &length)) {
    char buffer[64];
    // The 64-byte buffer and then a 1-byte one exercise truncation for strings longer than each.
    digest += length + value.GetStringCopy(buffer, sizeof(buffer), &length);
    digest += value.GetStringCopy(buffer, 1, &length);
  }
  return digest;
}

}  // namespace

uint64_t ExerciseStructuredValue(const StructuredValue& value) {
  uint64_t digest = Scalars(value) + value.IsNull() + value.IsMap() + value.IsArray();
  StructuredValue child;
  for (uint32_t i = 0; i < value.GetArrayLength(); ++i) {
    digest += value.GetValueByIndex(i, &child);
    digest += ExerciseStructuredValue(child);
  }
  // An index one past the end exercises the bounds check.
  digest += value.GetValueByIndex(value.GetArrayLength(), &child);

  StructuredValue key;
  for (uint32_t i = 0; i < value.GetMapLength(); ++i) {
    if (!value.GetMapEntryByIndex(i, &key, &child)) {
      continue;
    }
    digest += Scalars(key) + ExerciseStructuredValue(child);
    char name[256];
    size_t length = 0;
    // Lookups are skipped beyond the first kLookedUpKeys entries and for keys that cannot be
    // copied as strings.
    if (i < kLookedUpKeys && key.GetStringCopy(name, sizeof(name), &length)) {
      digest += value.GetValueByKey(name, &child);
    }
  }
  digest += value.GetValueByKey("", &child) + value.MakeNull().IsNull();
  return digest;
}

}  // namespace Tarvek::Testing
