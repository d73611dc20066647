#pragma once
// The project's one door to the MessagePack library: a writer into caller memory and a tree
// reader with typed, checked access. No other file includes the library's headers, so the
// library can be swapped without touching the callers.

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace Tarvek::MsgPack {

// Deepest nesting of arrays and maps that Tree::Parse accepts. Deeper documents are refused
// rather than risking unbounded work in callers that walk the tree recursively.
inline constexpr uint32_t kMaxDepth = 512;

// Writes MessagePack values into a buffer owned by the caller, each in its shortest form.
// The first write that does not fit latches the overflow: nothing more is written and
// Overflowed() stays true. Values MessagePack cannot represent (strings, binaries or counts
// of 2^32 or more) latch it too. One thread at a time.
class Writer {
 public:
  Writer(void* buffer, size_t capacity);
  virtual ~Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Nil();
  void Bool(bool value);
  void Uint(uint64_t value);
  void Int(int64_t value);  // non-negative values take the unsigned forms
  void Float(float value);
  void Double(double value);
  void Str(const char* text, size_t length);
  void Str(const char* text);  // a C string without its terminator
  void Bin(const void* data, size_t size);
  void Map(uint32_t entries);
  void Array(uint32_t elements);

  // A string header announcing `length` bytes; the caller follows it with exactly that many
  // bytes through Raw().
  void StrHeader(size_t length);
  void Raw(const void* data, size_t size);

  // Containers whose count is known only at their end: a 16-bit count header is reserved and
  // patched by EndContainer. A count above 65535 widens the header to the 32-bit form,
  // moving what was written after it. Returns the header's offset for EndContainer.
  size_t BeginMap16();
  size_t BeginArray16();
  void EndContainer(size_t headerOffset, uint64_t count);

  bool Overflowed() const { return m_overflow; }
  size_t Size() const { return m_size; }
  const uint8_t* Data() const { return m_data; }

 protected:
  // Asked for room for `required` bytes in all when the buffer is full. A growing writer
  // allocates, calls Rebind and returns true; the fixed writer refuses.
  virtual bool Grow(size_t required);
  void Rebind(uint8_t* data, size_t capacity) {
    m_data = data;
    m_capacity = capacity;
  }
  size_t Capacity() const { return m_capacity; }

 private:
  bool Reserve(size_t extra);
  size_t BeginContainer16(uint8_t tag);

  uint8_t* m_data;
  size_t m_capacity;
  size_t m_size = 0;
  bool m_overflow = false;
};

enum class NodeType : uint8_t {
  Missing,  // no such node: a failed lookup, or a default Node
  Nil,
  Bool,
  Uint,  // a non-negative integer, whatever form it was encoded in
  Int,   // a negative integer
  Float,
  Double,
  Str,
  Bin,
  Ext,
  Array,
  Map,
};

// One value of a Tree: a small handle, copied freely, valid while its tree lives. Getters
// fail (return false, leave the output alone) on a wrong kind or a value that does not fit.
class Node {
 public:
  Node() = default;

  NodeType Type() const;
  bool IsMissing() const { return m_object == nullptr; }
  // Elements of an array, entries of a map, bytes of a string, binary or extension; else 0.
  uint32_t Length() const;

  // The array element, or a missing node past the end or on a non-array.
  Node At(uint32_t index) const;
  // The key or value of a map entry, or a missing node.
  Node KeyAt(uint32_t index) const;
  Node ValueAt(uint32_t index) const;
  // The value under a string key (exact bytes). Fails, with a missing node, on a non-map, an
  // absent key, or a key present more than once (which entry is meant cannot be told).
  [[nodiscard]] bool Find(const char* key, size_t keyLength, Node* outValue) const;
  [[nodiscard]] bool Find(const char* key, Node* outValue) const;

  // Integers of either sign, when the value fits the output type.
  [[nodiscard]] bool Get(uint64_t* out) const;
  [[nodiscard]] bool Get(uint32_t* out) const;
  [[nodiscard]] bool Get(uint16_t* out) const;
  [[nodiscard]] bool Get(uint8_t* out) const;
  [[nodiscard]] bool Get(int64_t* out) const;
  [[nodiscard]] bool Get(int32_t* out) const;
  [[nodiscard]] bool Get(int16_t* out) const;
  [[nodiscard]] bool Get(int8_t* out) const;
  [[nodiscard]] bool Get(bool* out) const;
  // Float nodes only.
  [[nodiscard]] bool Get(float* out) const;
  // Float or double nodes.
  [[nodiscard]] bool Get(double* out) const;

  // The bytes of a string, binary or extension (Length() of them, not terminated; for an
  // extension the data after its type byte); null for other kinds. They point into the
  // parsed buffer.
  const char* Bytes() const;

 private:
  friend class Tree;
  explicit Node(const void* object) : m_object(object) {}
  const void* m_object = nullptr;
};

// A parsed MessagePack value. The tree refers to the bytes it was parsed from (strings are
// not copied), so they must outlive it. Not copyable; one thread at a time.
class Tree {
 public:
  Tree() = default;
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Parses the first value in the bytes; bytes after it are left alone (see ParsedSize).
  // InvalidParameter for bytes that are not one complete value within `size` or that nest
  // deeper than kMaxDepth; InsufficientMemory when the tree cannot be allocated. On failure
  // the tree is empty.
  [[nodiscard]] Result Parse(const void* data, size_t size);
  void Clear();

  // The root, or a missing node when nothing is parsed.
  Node Root() const;
  // Bytes the root value took.
  size_t ParsedSize() const { return m_parsedSize; }

 private:
  struct Impl;
  Impl* m_impl = nullptr;
  size_t m_parsedSize = 0;
};

}  // namespace Tarvek::MsgPack
