#pragma once
// Reading structured documents (JSON text or MessagePack) through one set of typed getters.

#include <cstddef>
#include <cstdint>

#include "platform/memory.h"
#include "platform/result.h"
#include "protocols/structured/msgpack.h"

namespace Tarvek {

// A value of a reader's document: a small handle, copied freely, valid while the reader
// lives. A missing value (a failed lookup) reads as null. Getters return true when they
// succeeded and leave their output alone otherwise; one failed query does not affect the next.
class StructuredValue {
 public:
  enum class Type : uint32_t {
    Null = 0,  // also a missing value, binary data and extension values
    Array = 1,
    Map = 2,
    String = 3,
    Bool = 4,
    SignedInteger = 5,
    UnsignedInteger = 6,
    Double = 7,
    Float = 8,
  };

  StructuredValue() = default;

  Type GetType() const;
  bool IsNull() const { return GetType() == Type::Null; }
  bool IsMap() const { return GetType() == Type::Map; }
  bool IsArray() const { return GetType() == Type::Array; }
  // 0 when not an array.
  uint32_t GetArrayLength() const;

  // The value under the key (exact match) or a missing value. False when the key is absent,
  // occurs more than once, this is not a map, or the value is null.
  bool GetValueByKey(const char* pKey, StructuredValue* pOutValue) const;
  // The element or a missing value. False past the end, on a non-array, or for a null element.
  bool GetValueByIndex(uint32_t index, StructuredValue* pOutValue) const;

  // Walking a map in stored order: 0 entries when not a map. Keys converted from JSON are
  // strings without a terminating zero, so read them with GetStringCopy.
  uint32_t GetMapLength() const;
  bool GetMapEntryByIndex(uint32_t index, StructuredValue* pOutKey, StructuredValue* pOutValue) const;

  bool GetBool(bool* pOut) const;
  // Any integer whose value fits the requested type.
  bool GetUint8(uint8_t* pOut) const;
  bool GetUint16(uint16_t* pOut) const;
  bool GetUint32(uint32_t* pOut) const;
  bool GetUint64(uint64_t* pOut) const;
  bool GetInt8(int8_t* pOut) const;
  bool GetInt16(int16_t* pOut) const;
  bool GetInt32(int32_t* pOut) const;
  bool GetInt64(int64_t* pOut) const;
  // Float values only; JSON numbers are doubles, so they never satisfy it.
  bool GetFloat(float* pOut) const;
  // Float or double values; integers are not converted.
  bool GetDouble(double* pOut) const;

  // The characters of a string that ends with its zero byte (strings converted from JSON
  // do); null otherwise.
  const char* GetStringPtr() const;
  // For a zero-terminated string: *pOutLength is its length without the zero and the text is
  // copied as UTF-8 with a zero. For other strings: *pOutLength is the full length and the
  // text is copied as a C string. bufferSize 0 only reports the length. Fails on a non-string,
  // a buffer too small for text and zero, invalid UTF-8, or a zero byte inside a C-string copy.
  bool GetStringCopy(char* pBuffer, size_t bufferSize, size_t* pOutLength) const;

  // A null value of the same document.
  StructuredValue MakeNull() const { return StructuredValue(MsgPack::Node(), m_pTree); }

 private:
  friend class MessagePackReader;
  StructuredValue(MsgPack::Node node, const MsgPack::Tree* pTree) : m_node(node), m_pTree(pTree) {}

  MsgPack::Node m_node;
  const MsgPack::Tree* m_pTree = nullptr;
};

// Owns one parsed document. Created by the static functions below, destroyed with Destroy;
// read-only afterwards, so several threads may read it at once.
class IStructuredReader {
 public:
  virtual ~IStructuredReader() = default;

  // The first value of the document.
  virtual StructuredValue GetRoot() const = 0;
  virtual const AllocCb& GetAllocCb() const = 0;

  // Parses JSON text (a leading UTF-8 byte-order mark is skipped; comments, trailing commas,
  // NaN and the infinities are accepted; anything after the first complete value is ignored)
  // into a document the reader owns. Error on any parse or conversion failure, including
  // invalid UTF-8, numbers beyond double range and nesting deeper than MsgPack::kMaxDepth.
  // Objects and arrays of more than 65535 members are kept (with 32-bit counts).
  [[nodiscard]] static Result CreateFromJson(const void* pData, size_t size, const AllocCb& allocCb,
                                             IStructuredReader** ppOutReader);
  // A reader over the first value in the caller's MessagePack bytes, which must stay valid
  // while it lives. InvalidParameter for null or empty data or bytes that do not begin with
  // one complete value;
  // InsufficientMemory when the reader cannot be allocated. On failure *ppOutReader is null.
  [[nodiscard]] static Result CreateFromMessagePack(const void* pData, size_t size, const AllocCb& allocCb,
                                                    IStructuredReader** ppOutReader);
  // Destroys and frees through the reader's callbacks; clears the handle.
  static void Destroy(IStructuredReader** ppReader);
};

}  // namespace Tarvek
