/*
 * Wraps the MessagePack library behind Writer, Node and Tree. Writer emits each value through a
 * short-lived C packer whose sink callback appends through Raw, so every byte passes one capacity
 * check and the overflow latch. Containers whose size is known only at their end reserve a 16-bit
 * header that EndContainer patches or widens. Tree::Parse first runs a validating pass that builds
 * nothing, then unpacks into a handle whose strings point into the input. Node is a bare pointer
 * to one library object and answers type, length, lookup and range-checked getter queries against
 * it.
 */
#include "protocols/structured/msgpack.h"

// The C packer writes floats as floats; the C++ packer of this version turns integral
// doubles into integers, which would change a document's types. Parsing uses the C++
// visitor interface. Both are header-only.
#define MSGPACK_NO_BOOST
#include <msgpack.h>
#include <msgpack.hpp>

#include <cstring>
#include <limits>
#include <new>

namespace Tarvek::MsgPack {

namespace {

// Header bytes of the 16- and 32-bit array and map forms; EndContainer recognises a reserved
// header by these tags and swaps the 16-bit tag for the 32-bit one when widening.
constexpr uint8_t kTagArray16 = 0xdc;
constexpr uint8_t kTagArray32 = 0xdd;
constexpr uint8_t kTagMap16 = 0xde;
constexpr uint8_t kTagMap32 = 0xdf;
// Largest length or count the 32-bit forms can carry, 4294967295; StrHeader, Bin and EndContainer
// latch overflow above it.
constexpr uint64_t kMaxLength = std::numeric_limits<uint32_t>::max();

// Sink for the C packer: a nonzero return tells the packer the write failed, which here means Raw
// latched the overflow.
int PackerSink(void* data, const char* bytes, size_t length) {
  auto* writer = static_cast<Writer*>(data);
  writer->Raw(bytes, length);
  return writer->Overflowed() ? -1 : 0;
}

// Runs one packer call against the writer; packers keep no state between calls.
template <typename Fn>
void Pack(Writer* writer, Fn&& fn) {
  // Once the latch is set no packer is built and nothing is written, so a partly written value
  // never gains more bytes.
  if (writer->Overflowed()) {
    return;
  }
  msgpack_packer packer;
  msgpack_packer_init(&packer, writer, PackerSink);
  fn(&packer);
}

// Example: 0x1234 becomes the bytes 0x12, 0x34.
void StoreBigEndian16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

// Most significant byte first: i = 0 takes bits 24..31. Example: 70000 (0x00011170) becomes 0x00,
// 0x01, 0x11, 0x70.
void StoreBigEndian32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  }
}

const msgpack::object* Obj(const void* object) { return static_cast<const msgpack::object*>(object); }

// A first pass over untrusted bytes that builds nothing. The tree builder allocates room for
// every element a header announces before reading them, so a few bytes claiming 2^32
// elements would make it allocate gigabytes; once this pass has seen the whole value, every
// announced element is known to be present.
struct ValidatingVisitor : msgpack::null_visitor {
  // Current nesting; each start increments before the comparison, so the 513th nested container
  // makes the callback return false and msgpack::parse fail.
  uint32_t depth = 0;
  bool start_array(uint32_t) { return ++depth <= kMaxDepth; }
  bool end_array() {
    --depth;
    return true;
  }
  bool start_map(uint32_t) { return ++depth <= kMaxDepth; }
  bool end_map() {
    --depth;
    return true;
  }
};

// Reference callback for unpack: returning true for every string, binary and extension makes the
// tree point into the input bytes instead of copying them, which is why those bytes must outlive
// the Tree.
bool ReferenceInput(msgpack::type::object_type, size_t, void*) { return true; }

template <typename T>
bool GetInteger(const void* object, T* out) {
  if (object == nullptr || out == nullptr) {
    return false;
  }
  const msgpack::object* o = Obj(object);
  // The library files every non-negative integer under POSITIVE_INTEGER whatever width it was
  // encoded with, so one comparison against the type's maximum decides the fit. Example: 300 into
  // uint8_t fails because 300 > 255.
  if (o->type == msgpack::type::POSITIVE_INTEGER) {
    if (o->via.u64 > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return false;
    }
    *out = static_cast<T>(o->via.u64);
    return true;
  }
  // Negative values fit only signed outputs; for an unsigned T this branch is compiled out and the
  // call returns false. Example: -129 into int8_t fails because -129 < -128.
  if (o->type == msgpack::type::NEGATIVE_INTEGER) {
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (o->via.i64 < static_cast<int64_t>(std::numeric_limits<T>::min())) {
        return false;
      }
      *out = static_cast<T>(o->via.i64);
      return true;
    }
  }
  return false;
}

}  // namespace

// A null buffer counts as capacity 0, so the first write goes straight to Grow, which the fixed
// writer refuses.
Writer::Writer(void* buffer, size_t capacity)
    : m_data(static_cast<uint8_t*>(buffer)), m_capacity(buffer != nullptr ? capacity : 0) {}

bool Writer::Grow(size_t) { return false; }

// Relies on m_size <= m_capacity, so m_capacity - m_size cannot wrap.
bool Writer::Reserve(size_t extra) {
  if (m_overflow) {
    return false;
  }
  if (extra <= m_capacity - m_size) {
    return true;
  }
  // The first test keeps m_size + extra from wrapping before it reaches Grow; capacity is checked
  // again afterwards because Grow may rebind a buffer that is still too small. Example: capacity
  // 16, size 10, extra 8: 8 > 6, Grow(18) is asked, the fixed writer refuses and overflow latches.
  if (extra > std::numeric_limits<size_t>::max() - m_size || !Grow(m_size + extra) ||
      extra > m_capacity - m_size) {
    m_overflow = true;
    return false;
  }
  return true;
}

void Writer::Raw(const void* data, size_t size) {
  // A zero-size write does nothing, even with null data, and never touches the latch.
  if (size == 0 || !Reserve(size)) {
    return;
  }
  if (data == nullptr) {
    m_overflow = true;
    return;
  }
  std::memcpy(m_data + m_size, data, size);
  m_size += size;
}

void Writer::Nil() {
  Pack(this, [](msgpack_packer* p) { msgpack_pack_nil(p); });
}

void Writer::Bool(bool value) {
  Pack(this, [value](msgpack_packer* p) { value ? msgpack_pack_true(p) : msgpack_pack_false(p); });
}

void Writer::Uint(uint64_t value) {
  Pack(this, [value](msgpack_packer* p) { msgpack_pack_uint64(p, value); });
}

void Writer::Int(int64_t value) {
  Pack(this, [value](msgpack_packer* p) { msgpack_pack_int64(p, value); });
}

void Writer::Float(float value) {
  Pack(this, [value](msgpack_packer* p) { msgpack_pack_float(p, value); });
}

void Writer::Double(double value) {
  Pack(this, [value](msgpack_packer* p) { msgpack_pack_double(p, value); });
}

void Writer::StrHeader(size_t length) {
  // The library would cut longer lengths to 32 bits without a word.
  if (length > kMaxLength) {
    m_overflow = true;
    return;
  }
  Pack(this, [length](msgpack_packer* p) { msgpack_pack_str(p, length); });
}

void Writer::Str(const char* text, size_t length) {
  // Null text with length 0 is allowed and writes an empty string.
  if (text == nullptr && length != 0) {
    m_overflow = true;
    return;
  }
  StrHeader(length);
  Raw(text, length);
}

void Writer::Str(const char* text) {
  if (text == nullptr) {
    m_overflow = true;
    return;
  }
  Str(text, std::strlen(text));
}

void Writer::Bin(const void* data, size_t size) {
  if (size > kMaxLength || (data == nullptr && size != 0)) {
    m_overflow = true;
    return;
  }
  // Header and data go through separate calls; if the header overflows, Raw sees the latch and
  // writes nothing.
  Pack(this, [size](msgpack_packer* p) { msgpack_pack_bin(p, size); });
  Raw(data, size);
}

void Writer::Map(uint32_t entries) {
  Pack(this, [entries](msgpack_packer* p) { msgpack_pack_map(p, entries); });
}

void Writer::Array(uint32_t elements) {
  Pack(this, [elements](msgpack_packer* p) { msgpack_pack_array(p, elements); });
}

// The placeholder is the tag plus two zero bytes. The returned offset is the size before the write
// even if it overflowed; EndContainer then does nothing because the latch is set.
size_t Writer::BeginContainer16(uint8_t tag) {
  const size_t offset = m_size;
  const uint8_t header[3] = {tag, 0, 0};
  Raw(header, sizeof(header));
  return offset;
}

size_t Writer::BeginMap16() { return BeginContainer16(kTagMap16); }

size_t Writer::BeginArray16() { return BeginContainer16(kTagArray16); }

void Writer::EndContainer(size_t headerOffset, uint64_t count) {
  if (m_overflow) {
    return;
  }
  // The offset must point at a full 3-byte header still carrying a 16-bit map or array tag;
  // anything else latches overflow rather than patching unrelated bytes.
  if (headerOffset > m_size || m_size - headerOffset < 3 ||
      (m_data[headerOffset] != kTagMap16 && m_data[headerOffset] != kTagArray16) || count > kMaxLength) {
    m_overflow = true;
    return;
  }
  uint8_t* header = m_data + headerOffset;
  // Counts up to 65535 are patched in place and nothing moves.
  if (count <= 0xffff) {
    StoreBigEndian16(header + 1, static_cast<uint16_t>(count));
    return;
  }
  // The tag is read while the old pointer is still valid, since Grow inside Reserve may rebind the
  // buffer.
  const bool isMap = header[0] == kTagMap16;
  if (!Reserve(2)) {
    return;
  }
  header = m_data + headerOffset;  // Reserve may have moved the buffer
  // Only bytes after this header shift; containers close innermost first, so every container still
  // open began before it and keeps its offset. Example: an array at offset 10 with 70000 elements
  // moves bytes 13.. to 15.., and the header becomes 0xdd 00 01 11 70.
  std::memmove(header + 5, header + 3, m_size - headerOffset - 3);
  m_size += 2;
  header[0] = isMap ? kTagMap32 : kTagArray32;
  StoreBigEndian32(header + 1, static_cast<uint32_t>(count));
}

NodeType Node::Type() const {
  if (m_object == nullptr) {
    return NodeType::Missing;
  }
  switch (Obj(m_object)->type) {
    case msgpack::type::NIL:
      return NodeType::Nil;
    case msgpack::type::BOOLEAN:
      return NodeType::Bool;
    case msgpack::type::POSITIVE_INTEGER:
      return NodeType::Uint;
    case msgpack::type::NEGATIVE_INTEGER:
      return NodeType::Int;
    case msgpack::type::FLOAT32:
      return NodeType::Float;
    case msgpack::type::FLOAT64:
      return NodeType::Double;
    case msgpack::type::STR:
      return NodeType::Str;
    case msgpack::type::BIN:
      return NodeType::Bin;
    case msgpack::type::EXT:
      return NodeType::Ext;
    case msgpack::type::ARRAY:
      return NodeType::Array;
    case msgpack::type::MAP:
      return NodeType::Map;
  }
  // Any library type not listed reports Missing.
  return NodeType::Missing;
}

uint32_t Node::Length() const {
  if (m_object == nullptr) {
    return 0;
  }
  const msgpack::object* o = Obj(m_object);
  switch (o->type) {
    case msgpack::type::ARRAY:
      return o->via.array.size;
    case msgpack::type::MAP:
      return o->via.map.size;
    case msgpack::type::STR:
      return o->via.str.size;
    case msgpack::type::BIN:
      return o->via.bin.size;
    case msgpack::type::EXT:
      return o->via.ext.size;
    default:
      return 0;
  }
}

Node Node::At(uint32_t index) const {
  if (Type() != NodeType::Array || index >= Obj(m_object)->via.array.size) {
    return Node();
  }
  return Node(&Obj(m_object)->via.array.ptr[index]);
}

Node Node::KeyAt(uint32_t index) const {
  if (Type() != NodeType::Map || index >= Obj(m_object)->via.map.size) {
    return Node();
  }
  return Node(&Obj(m_object)->via.map.ptr[index].key);
}

Node Node::ValueAt(uint32_t index) const {
  if (Type() != NodeType::Map || index >= Obj(m_object)->via.map.size) {
    return Node();
  }
  return Node(&Obj(m_object)->via.map.ptr[index].val);
}

bool Node::Find(const char* key, size_t keyLength, Node* outValue) const {
  if (outValue == nullptr) {
    return false;
  }
  *outValue = Node();
  // A null key with length 0 is accepted and matches an empty string key.
  if (Type() != NodeType::Map || (key == nullptr && keyLength != 0)) {
    return false;
  }
  const msgpack::object_map& map = Obj(m_object)->via.map;
  Node found;
  for (uint32_t i = 0; i < map.size; ++i) {
    const msgpack::object& k = map.ptr[i].key;
    // Only string keys are compared, byte for byte; integer or other keys never match.
    if (k.type != msgpack::type::STR || k.via.str.size != keyLength ||
        (keyLength != 0 && std::memcmp(k.via.str.ptr, key, keyLength) != 0)) {
      continue;
    }
    // The scan continues past a match so a second entry with the same key is caught; the lookup
    // then fails with the missing node set above. Example: {"a":1,"a":2} gives false for "a".
    if (!found.IsMissing()) {
      return false;
    }
    found = Node(&map.ptr[i].val);
  }
  *outValue = found;
  return !found.IsMissing();
}

bool Node::Find(const char* key, Node* outValue) const {
  if (key == nullptr) {
    if (outValue != nullptr) {
      *outValue = Node();
    }
    return false;
  }
  return Find(key, std::strlen(key), outValue);
}

bool Node::Get(uint64_t* out) const { return GetInteger(m_object, out); }
bool Node::Get(uint32_t* out) const { return GetInteger(m_object, out); }
bool Node::Get(uint16_t* out) const { return GetInteger(m_object, out); }
bool Node::Get(uint8_t* out) const { return GetInteger(m_object, out); }
bool Node::Get(int64_t* out) const { return GetInteger(m_object, out); }
bool Node::Get(int32_t* out) const { return GetInteger(m_object, out); }
bool Node::Get(int16_t* out) const { return GetInteger(m_object, out); }
bool Node::Get(int8_t* out) const { return GetInteger(m_object, out); }

bool Node::Get(bool* out) const {
  if (out == nullptr || Type() != NodeType::Bool) {
    return false;
  }
  *out = Obj(m_object)->via.boolean;
  return true;
}

// The library keeps both float kinds in its double field; a Float node came from a 32-bit value,
// so narrowing it back is exact.
bool Node::Get(float* out) const {
  if (out == nullptr || Type() != NodeType::Float) {
    return false;
  }
  *out = static_cast<float>(Obj(m_object)->via.f64);
  return true;
}

// Accepts Float nodes too, widening them, while Get(float) rejects Double nodes so no precision is
// lost silently.
bool Node::Get(double* out) const {
  const NodeType type = Type();
  if (out == nullptr || (type != NodeType::Float && type != NodeType::Double)) {
    return false;
  }
  *out = Obj(m_object)->via.f64;
  return true;
}

const char* Node::Bytes() const {
  switch (Type()) {
    case NodeType::Str:
      return Obj(m_object)->via.str.ptr;
    case NodeType::Bin:
      return Obj(m_object)->via.bin.ptr;
    case NodeType::Ext:
      return Obj(m_object)->via.ext.data();  // after the type byte
    default:
      return nullptr;
  }
}

// Owns the unpacked objects; deleting Impl frees them with the handle.
struct Tree::Impl {
  msgpack::object_handle handle;
};

Tree::~Tree() { Clear(); }

// Also run at the start of Parse, so no earlier tree survives a new parse, successful or not.
void Tree::Clear() {
  delete m_impl;
  m_impl = nullptr;
  m_parsedSize = 0;
}

Result Tree::Parse(const void* data, size_t size) {
  Clear();
  if (data == nullptr || size == 0) {
    return Result::InvalidParameter;
  }
  const char* bytes = static_cast<const char*>(data);
  Result result = Result::InvalidParameter;
  try {
    // First pass builds nothing and bounds the depth, so the second pass only ever sees one
    // complete value of acceptable nesting.
    ValidatingVisitor visitor;
    size_t offset = 0;
    // Fails on truncated or malformed bytes, or when the visitor refuses a nesting level.
    if (!msgpack::parse(bytes, size, offset, visitor)) {
      return Result::InvalidParameter;
    }
    m_impl = new (std::nothrow) Impl;
    if (m_impl == nullptr) {
      return Result::InsufficientMemory;
    }
    // The second pass restarts at the first byte; afterwards offset is the number of bytes the
    // root took, with trailing bytes left unread.
    offset = 0;
    m_impl->handle = msgpack::unpack(bytes, size, offset, ReferenceInput);
    m_parsedSize = offset;
    result = Result::Success;
  } catch (const std::bad_alloc&) {
    result = Result::InsufficientMemory;
  } catch (...) {
    result = Result::InvalidParameter;
  }
  // Clear drops an m_impl that was allocated before the failure, so failure always leaves the tree
  // empty.
  if (result != Result::Success) {
    Clear();
  }
  return result;
}

// The node points into the handle, so it is valid only until the next Parse, Clear or destruction.
Node Tree::Root() const { return m_impl != nullptr ? Node(&m_impl->handle.get()) : Node(); }

}  // namespace Tarvek::MsgPack
