/*
 * Builds IStructuredReader objects from JSON or MessagePack and answers StructuredValue queries
 * over them. MessagePack bytes are parsed directly into a MsgPack::Tree that refers to the
 * caller's buffer. JSON goes through RapidJSON's event reader into JsonConverter, which emits
 * MessagePack into a ConversionWriter growing through the caller's allocation callbacks; the
 * finished buffer is handed to the reader and parsed by the same Tree, so both formats share one
 * read path. StructuredValue pairs a Node with its tree and maps node kinds onto its own types,
 * showing nil, binary and extension values as Null.
 */
#include "protocols/structured/structured_reader.h"

#include "protocols/structured/utf8.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace Tarvek {

// The one implementation: a MessagePack tree, over bytes it owns when converted from JSON.
class MessagePackReader final : public IStructuredReader {
 public:
  explicit MessagePackReader(const AllocCb& allocCb) : m_allocCb(allocCb) {}
  // The tree is cleared before the owned bytes are freed because it points into them; the
  // destructor body runs before m_tree's own destructor, so without this call the tree would
  // briefly outlive its bytes.
  ~MessagePackReader() override {
    m_tree.Clear();
    if (m_pOwnedBytes != nullptr) {
      m_allocCb.Free(m_pOwnedBytes);
    }
  }
  MessagePackReader(const MessagePackReader&) = delete;
  MessagePackReader& operator=(const MessagePackReader&) = delete;

  StructuredValue GetRoot() const override { return StructuredValue(m_tree.Root(), &m_tree); }
  const AllocCb& GetAllocCb() const override { return m_allocCb; }

  // Takes ownership of bytes allocated through the reader's callbacks.
  void Adopt(uint8_t* pBytes) { m_pOwnedBytes = pBytes; }
  // The tree refers to pData; for a converted document that is the adopted buffer.
  Result Parse(const void* pData, size_t size) { return m_tree.Parse(pData, size); }

 private:
  AllocCb m_allocCb;
  uint8_t* m_pOwnedBytes = nullptr;
  MsgPack::Tree m_tree;
};

namespace {

// Iterative, so deep nesting cannot exhaust the stack. Numbers arrive as text and are
// converted here: this RapidJSON's own conversion is not always correctly rounded, and for
// some inputs overflows its exponent arithmetic.
constexpr unsigned kJsonParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                                     rapidjson::kParseValidateEncodingFlag | rapidjson::kParseCommentsFlag |
                                     rapidjson::kParseTrailingCommasFlag | rapidjson::kParseNanAndInfFlag |
                                     rapidjson::kParseNumbersAsStringsFlag;

// MessagePack output of the JSON conversion, growing through the reader's callbacks.
class ConversionWriter final : public MsgPack::Writer {
 public:
  // Starts with no buffer; Start or Grow supplies one through Allocate.
  explicit ConversionWriter(const AllocCb& allocCb) : Writer(nullptr, 0), m_allocCb(allocCb) {}
  ~ConversionWriter() override {
    if (m_pBuffer != nullptr) {
      m_allocCb.Free(m_pBuffer);
    }
  }
  ConversionWriter(const ConversionWriter&) = delete;
  ConversionWriter& operator=(const ConversionWriter&) = delete;

  // Initial capacity is twice the input size and at least 16, or the input size itself when
  // doubling would overflow. Example: 5 bytes of JSON start at 16, 100 bytes at 200; anything
  // larger comes through Grow.
  bool Start(size_t inputSize) {
    const size_t capacity = inputSize > std::numeric_limits<size_t>::max() / 2 ? inputSize : inputSize * 2;
    return Allocate(capacity < 16 ? 16 : capacity);
  }

  bool AllocationFailed() const { return m_allocationFailed; }

  // Hands the buffer over; afterwards the destructor frees nothing.
  uint8_t* Release() {
    uint8_t* pBuffer = m_pBuffer;
    m_pBuffer = nullptr;
    return pBuffer;
  }

 protected:
  // Rounds the request up to a power of two; above 2^(bits-1) bit_ceil cannot represent the
  // result, so the request is refused and Reserve latches overflow. Example: 201 bytes required
  // gives a 256-byte buffer.
  bool Grow(size_t required) override {
    if (required > (std::numeric_limits<size_t>::max() >> 1) + 1) {
      return false;
    }
    return Allocate(std::bit_ceil(required));
  }

 private:
  // Copies what was written so far before freeing the old buffer and rebinding, so offsets already
  // handed out stay valid. A failed allocation is recorded apart from overflow so CreateFromJson
  // can report InsufficientMemory.
  bool Allocate(size_t capacity) {
    auto* pBuffer = static_cast<uint8_t*>(m_allocCb.Alloc(capacity, false));
    if (pBuffer == nullptr) {
      m_allocationFailed = true;
      return false;
    }
    if (Size() != 0) {
      std::memcpy(pBuffer, Data(), Size());
    }
    if (m_pBuffer != nullptr) {
      m_allocCb.Free(m_pBuffer);
    }
    m_pBuffer = pBuffer;
    Rebind(pBuffer, capacity);
    return true;
  }

  AllocCb m_allocCb;
  uint8_t* m_pBuffer = nullptr;
  bool m_allocationFailed = false;
};

// Turns the JSON reader's events into MessagePack as they arrive. Objects and arrays get a
// 16-bit count header patched at their end (widened for more than 65535 members); string
// values carry a terminating zero so that they can be handed out as C strings.
class JsonConverter {
 public:
  explicit JsonConverter(MsgPack::Writer* pWriter) : m_pWriter(pWriter) {}

  bool Null() {
    CountElement();
    m_pWriter->Nil();
    return Ok();
  }
  bool Bool(bool value) {
    CountElement();
    m_pWriter->Bool(value);
    return Ok();
  }
  bool Int(int value) { return Int64(value); }
  bool Uint(unsigned value) { return Uint64(value); }
  bool Int64(int64_t value) {
    CountElement();
    m_pWriter->Int(value);
    return Ok();
  }
  bool Uint64(uint64_t value) {
    CountElement();
    m_pWriter->Uint(value);
    return Ok();
  }
  bool Double(double value) {
    CountElement();
    m_pWriter->Double(value);
    return Ok();
  }
  // The reader has checked the syntax; NaN and the infinities come through here too.
  bool RawNumber(const char* pText, rapidjson::SizeType length, bool) {
    const std::string_view text(pText, length);
    const char* pEnd = pText + length;
    const bool negative = text.starts_with('-');
    if (text.find_first_of(".eENI") == std::string_view::npos) {
      int64_t signedValue = 0;
      uint64_t unsignedValue = 0;
      const std::from_chars_result parsed =
          negative ? std::from_chars(pText, pEnd, signedValue) : std::from_chars(pText, pEnd, unsignedValue);
      // An integer out of 64-bit range such as "18446744073709551616" fails here and falls through
      // to the double conversion.
      if (parsed.ec == std::errc() && parsed.ptr == pEnd) {
        return negative ? Int64(signedValue) : Uint64(unsignedValue);
      }
      // Integers beyond 64 bits become doubles.
    }
    double value = 0;
    const std::from_chars_result parsed = std::from_chars(pText, pEnd, value);
    // from_chars reports out of range for both overflow and underflow; a negative exponent tells
    // them apart. Example: "1e-400" becomes 0.0 and "-1e-400" -0.0, while "1e400" fails and aborts
    // the parse.
    if (parsed.ec == std::errc::result_out_of_range && parsed.ptr == pEnd &&
        (text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos)) {
      value = negative ? -0.0 : 0.0;  // too small for a double: underflow to zero
    } else if (parsed.ec != std::errc() || parsed.ptr != pEnd) {
      return false;  // beyond the range of a double
    }
    return Double(value);
  }
  // Input bytes are validated while parsing, but an escaped lone surrogate ("\ude00") still
  // decodes into bytes that are not UTF-8.
  bool String(const char* pText, rapidjson::SizeType length, bool) {
    // A false return from any handler stops RapidJSON with an error, which CreateFromJson reports
    // as Error.
    if (!IsValidUtf8(pText, length)) return false;
    CountElement();
    // String values are stored with one extra zero byte, the length widened to size_t first so a
    // maximal 32-bit length cannot wrap. Example: "ab" is written as a 3-byte string 'a', 'b', 0,
    // which GetStringPtr can return as is.
    m_pWriter->StrHeader(size_t{length} + 1);
    m_pWriter->Raw(pText, length);
    m_pWriter->Raw("", 1);
    return Ok();
  }
  bool Key(const char* pText, rapidjson::SizeType length, bool) {
    if (!IsValidUtf8(pText, length)) return false;
    // Map counts grow per key, not per value, so the patched count is the number of entries; keys
    // are written without a terminating zero. Keys arrive only inside an object, so m_depth is at
    // least 1.
    ++m_frames[m_depth - 1].count;
    m_pWriter->Str(pText, length);
    return Ok();
  }
  bool StartObject() { return Open(true); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(false); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // headerOffset is where the placeholder header was reserved; count is 64-bit so that more than
  // 2^32 members reach EndContainer, which latches overflow, instead of wrapping.
  struct Frame {
    size_t headerOffset;
    uint64_t count;
    bool isMap;
  };

  // Every handler ends with this, so the first overflow aborts parsing.
  bool Ok() const { return !m_pWriter->Overflowed(); }

  // Only array elements are counted here; at depth 0 the value is the root and belongs to no
  // frame.
  void CountElement() {
    if (m_depth != 0 && !m_frames[m_depth - 1].isMap) {
      ++m_frames[m_depth - 1].count;
    }
  }

  bool Open(bool isMap) {
    // Counted before the depth check, so a nested container is one element of its parent array.
    CountElement();
    // Nesting is capped at kMaxDepth, the limit Tree::Parse enforces, so converted output is never
    // refused for depth. Example: the 513th nested '[' fails the parse.
    if (m_depth == m_frames.size()) {
      return false;
    }
    const size_t offset = isMap ? m_pWriter->BeginMap16() : m_pWriter->BeginArray16();
    m_frames[m_depth++] = Frame{offset, 0, isMap};
    return Ok();
  }

  bool Close() {
    // Ends arrive balanced, so m_depth is at least 1 here; the frame's gathered count is written
    // into its header.
    const Frame& frame = m_frames[--m_depth];
    m_pWriter->EndContainer(frame.headerOffset, frame.count);
    return Ok();
  }

  MsgPack::Writer* m_pWriter;
  // A fixed stack of open containers, so conversion allocates nothing per nesting level.
  std::array<Frame, MsgPack::kMaxDepth> m_frames;
  uint32_t m_depth = 0;
};

}  // namespace

Result IStructuredReader::CreateFromJson(const void* pData, size_t size, const AllocCb& allocCb,
                                         IStructuredReader** ppOutReader) {
  if (ppOutReader == nullptr) {
    return Result::InvalidParameter;
  }
  *ppOutReader = nullptr;
  // Unlike CreateFromMessagePack, a null JSON pointer gives Error, and empty input is not refused
  // here but fails the parse.
  if (pData == nullptr) {
    return Result::Error;
  }
  const char* pText = static_cast<const char*>(pData);
  // A leading UTF-8 byte order mark is skipped.
  if (size >= 3 && std::memcmp(pText, "\xEF\xBB\xBF", 3) == 0) {
    pText += 3;
    size -= 3;
  }

  ConversionWriter writer(allocCb);
  if (!writer.Start(size)) {
    return Result::InsufficientMemory;
  }
  {
    JsonConverter converter(&writer);
    rapidjson::MemoryStream input(pText, size);
    rapidjson::Reader parser;
    // kParseStopWhenDoneFlag ends parsing after the first complete root value, so bytes after it
    // are not examined.
    const bool parsed = !parser.Parse<kJsonParseFlags>(input, converter).IsError();
    // Checked before the parse result because a failed allocation also makes a handler return
    // false; this reports InsufficientMemory instead of a syntax error.
    if (writer.AllocationFailed()) {
      return Result::InsufficientMemory;
    }
    // Overflow without an allocation failure comes from a refused Grow or a length beyond the
    // 32-bit forms.
    if (!parsed || writer.Overflowed()) {
      return Result::Error;
    }
  }

  // If this fails the writer still owns its buffer and frees it on return.
  auto* pReader = TK_NEW(MessagePackReader, allocCb)(allocCb);
  if (pReader == nullptr) {
    return Result::InsufficientMemory;
  }
  const size_t convertedSize = writer.Size();
  // Ownership moves to the reader before Parse, so the buffer is freed with the reader on every
  // path below.
  uint8_t* pConverted = writer.Release();
  pReader->Adopt(pConverted);
  // The bytes were produced by the conversion, so any failure is reported as Error rather than the
  // tree's own code.
  if (pReader->Parse(pConverted, convertedSize) != Result::Success) {
    Tarvek::Destroy(pReader, allocCb);
    return Result::Error;
  }
  *ppOutReader = pReader;
  return Result::Success;
}

Result IStructuredReader::CreateFromMessagePack(const void* pData, size_t size, const AllocCb& allocCb,
                                                IStructuredReader** ppOutReader) {
  if (ppOutReader == nullptr) {
    return Result::InvalidParameter;
  }
  *ppOutReader = nullptr;
  if (pData == nullptr || size == 0) {
    return Result::InvalidParameter;
  }
  // No copy is made: the tree points into pData, which must outlive the reader.
  auto* pReader = TK_NEW(MessagePackReader, allocCb)(allocCb);
  if (pReader == nullptr) {
    return Result::InsufficientMemory;
  }
  const Result result = pReader->Parse(pData, size);
  if (result != Result::Success) {
    Tarvek::Destroy(pReader, allocCb);
    return result;
  }
  *ppOutReader = pReader;
  return Result::Success;
}

void IStructuredReader::Destroy(IStructuredReader** ppReader) {
  if (ppReader == nullptr || *ppReader == nullptr) {
    return;
  }
  // The callbacks live in the object being destroyed.
  const AllocCb allocCb = (*ppReader)->GetAllocCb();
  // Clearing the caller's pointer afterwards makes a second Destroy through it a no-op.
  Tarvek::Destroy(*ppReader, allocCb);
  *ppReader = nullptr;
}

StructuredValue::Type StructuredValue::GetType() const {
  // Nil, binary, extension and missing nodes all report Null, so callers cannot tell them apart
  // through this type.
  switch (m_node.Type()) {
    case MsgPack::NodeType::Array:
      return Type::Array;
    case MsgPack::NodeType::Map:
      return Type::Map;
    case MsgPack::NodeType::Str:
      return Type::String;
    case MsgPack::NodeType::Bool:
      return Type::Bool;
    case MsgPack::NodeType::Int:
      return Type::SignedInteger;
    case MsgPack::NodeType::Uint:
      return Type::UnsignedInteger;
    case MsgPack::NodeType::Double:
      return Type::Double;
    case MsgPack::NodeType::Float:
      return Type::Float;
    case MsgPack::NodeType::Missing:
    case MsgPack::NodeType::Nil:
    case MsgPack::NodeType::Bin:
    case MsgPack::NodeType::Ext:
      break;
  }
  return Type::Null;
}

// Non-arrays report 0, although Node::Length would also count string bytes.
uint32_t StructuredValue::GetArrayLength() const { return IsArray() ? m_node.Length() : 0; }

uint32_t StructuredValue::GetMapLength() const { return IsMap() ? m_node.Length() : 0; }

bool StructuredValue::GetValueByKey(const char* pKey, StructuredValue* pOutValue) const {
  if (pOutValue == nullptr) {
    return false;
  }
  MsgPack::Node value;
  // A nil value counts as not found, as do a null, absent or duplicated key; the output is written
  // in every case except a null pOutValue.
  const bool found = m_node.Find(pKey, &value);
  *pOutValue = StructuredValue(value, m_pTree);
  return found && !pOutValue->IsNull();
}

bool StructuredValue::GetValueByIndex(uint32_t index, StructuredValue* pOutValue) const {
  if (pOutValue == nullptr) {
    return false;
  }
  *pOutValue = StructuredValue(m_node.At(index), m_pTree);
  // Out-of-range indexes and nil elements both return false while still storing a Null value.
  return !pOutValue->IsNull();
}

bool StructuredValue::GetMapEntryByIndex(uint32_t index, StructuredValue* pOutKey,
                                         StructuredValue* pOutValue) const {
  // A missing key node means this is not a map or the index is past the end; either output may be
  // null to fetch only the other.
  const MsgPack::Node key = m_node.KeyAt(index);
  if (key.IsMissing()) {
    return false;
  }
  if (pOutKey != nullptr) {
    *pOutKey = StructuredValue(key, m_pTree);
  }
  if (pOutValue != nullptr) {
    *pOutValue = StructuredValue(m_node.ValueAt(index), m_pTree);
  }
  return true;
}

// Each getter leaves *pOut unchanged on failure, since the node getters write only on success.
bool StructuredValue::GetBool(bool* pOut) const { return m_node.Get(pOut); }
bool StructuredValue::GetUint8(uint8_t* pOut) const { return m_node.Get(pOut); }
bool StructuredValue::GetUint16(uint16_t* pOut) const { return m_node.Get(pOut); }
bool StructuredValue::GetUint32(uint32_t* pOut) const { return m_node.Get(pOut); }
bool StructuredValue::GetUint64(uint64_t* pOut) const { return m_node.Get(pOut); }
bool StructuredValue::GetInt8(int8_t* pOut) const { return m_node.Get(pOut); }
bool StructuredValue::GetInt16(int16_t* pOut) const { return m_node.Get(pOut); }
bool StructuredValue::GetInt32(int32_t* pOut) const { return m_node.Get(pOut); }
bool StructuredValue::GetInt64(int64_t* pOut) const { return m_node.Get(pOut); }
bool StructuredValue::GetFloat(float* pOut) const { return m_node.Get(pOut); }
bool StructuredValue::GetDouble(double* pOut) const { return m_node.Get(pOut); }

const char* StructuredValue::GetStringPtr() const {
  if (m_node.Type() != MsgPack::NodeType::Str) {
    return nullptr;
  }
  const uint32_t length = m_node.Length();
  const char* pBytes = m_node.Bytes();
  // Only strings whose last byte is zero qualify, which includes every string value converted from
  // JSON but not converted keys, stored without one. Example: value "ab" stored as 'a', 'b', 0 is
  // returned; key "ab" stored as two bytes gives null.
  return (length != 0 && pBytes[length - 1] == '\0') ? pBytes : nullptr;
}

bool StructuredValue::GetStringCopy(char* pBuffer, size_t bufferSize, size_t* pOutLength) const {
  if (m_node.Type() != MsgPack::NodeType::Str) {
    return false;
  }
  const char* pBytes = m_node.Bytes();
  const uint32_t size = m_node.Length();
  const bool terminated = size != 0 && pBytes[size - 1] == '\0';
  // The reported length leaves out the terminator. Example: 3 stored bytes 'a', 'b', 0 report 2
  // and need a buffer of at least 3.
  const size_t length = terminated ? size - 1 : size;
  if (pOutLength != nullptr) {
    *pOutLength = length;
  }
  // bufferSize 0 is a size query; it succeeds only when the length can be returned.
  if (bufferSize == 0) {
    return pOutLength != nullptr;
  }
  // Room is needed for the length plus the zero byte written below.
  if (pBuffer == nullptr || bufferSize <= length) {
    return false;
  }
  // A terminated string is checked as UTF-8; an unterminated one is refused if it holds a zero
  // byte, which would cut the copied C string short.
  if (terminated ? !IsValidUtf8(pBytes, length)
                 : (length != 0 && std::memchr(pBytes, '\0', length) != nullptr)) {
    return false;
  }
  if (length != 0) {
    std::memcpy(pBuffer, pBytes, length);
  }
  pBuffer[length] = '\0';
  return true;
}

}  // namespace Tarvek
