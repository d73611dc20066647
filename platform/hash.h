#pragma once
// MetroHash64, the default key hashing, and the library's hash containers.
//
// HashSet<Key, NumBuckets> and HashMap<Key, Value, NumBuckets> keep a fixed table of bucket
// heads; each bucket is a chain of 128-byte groups holding as many entries as fit in 112
// bytes. Groups come from a pool of at most 32 blocks (block i holds 2^i groups), allocated
// zero-filled through the container's AllocCb when the previous block is used up, and are only
// given back by Clear() or the destructor. Remove moves the bucket's last entry into the hole,
// so entry addresses and iteration order change on removal. Containers are not thread-safe;
// their owners lock.
//
// Iteration (both containers): range-for, or explicit iterators with Erase.
//   for (auto& entry : map) { use(entry.key, entry.value); }      // HashMap: HashMapEntry&
//   for (uint32_t id : set) { ... }                                // HashSet: const Key&
//   for (auto it = map.begin(); it != map.end();) {
//     it = ShouldDrop(*it) ? map.Erase(it) : std::next(it);        // visits every entry once
//   }
// Inserting while iterating invalidates the iterators.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/fixed_string.h"
#include "platform/memory.h"
#include "platform/result.h"

namespace Tarvek {

namespace Util {

class MetroHash64 {
 public:
  // Writes the 64-bit hash into the 8 bytes at pOut, in the byte order of the machine.
  static void Hash(const uint8_t* pData, uint64_t length, uint8_t* pOut, uint64_t seed = 0);
  static uint64_t Hash64(const void* pData, uint64_t length, uint64_t seed = 0);
};

}  // namespace Util

namespace MetroHash {

// A 128-bit hash as four 32-bit words.
struct Hash {
  uint32_t dwords[4];
};

// Seed 0, over at most maxLength characters; 0 for null.
uint64_t HashCStr64(const char* pStr, size_t maxLength);
uint32_t Compact32(const Hash& hash);
uint64_t Compact64(const Hash& hash);

}  // namespace MetroHash

// MetroHash64 (seed 0) folded to 32 bits as high XOR low.
inline uint32_t FoldHash(uint64_t hash) {
  return static_cast<uint32_t>(hash >> 32) ^ static_cast<uint32_t>(hash);
}

template <typename Key>
struct DefaultHashFunc {
  static_assert(std::has_unique_object_representations_v<Key>, "key bytes must not contain padding");
  uint32_t operator()(const Key& key) const { return FoldHash(Util::MetroHash64::Hash64(&key, sizeof(Key))); }
};

template <>
struct DefaultHashFunc<const char*> {
  uint32_t operator()(const char* pKey) const {
    return (pKey == nullptr) ? 0 : FoldHash(Util::MetroHash64::Hash64(pKey, strlen(pKey)));
  }
};

template <size_t N>
struct DefaultHashFunc<FixedString<N>> {
  uint32_t operator()(const FixedString<N>& key) const {
    return FoldHash(Util::MetroHash64::Hash64(key.AsCStr(), key.Size()));
  }
};

template <typename Key>
struct DefaultEqualFunc {
  bool operator()(const Key& left, const Key& right) const { return left == right; }
};

template <>
struct DefaultEqualFunc<const char*> {
  bool operator()(const char* pLeft, const char* pRight) const {
    return (pLeft == nullptr || pRight == nullptr) ? pLeft == pRight : strcmp(pLeft, pRight) == 0;
  }
};

template <typename Key, typename Value>
struct HashMapEntry {
  const Key key;
  Value value;
};

// Storage shared by HashSet and HashMap. KeyOf maps an entry to its key.
template <typename Key, typename Entry, typename KeyOf, size_t NumBuckets, typename HashFunc,
          typename EqualFunc, size_t GroupSize>
class HashBase {
  static_assert(std::has_single_bit(NumBuckets), "the bucket count must be a power of two");

  static constexpr size_t kGroupHeaderSize = sizeof(void*) + sizeof(size_t);
  static constexpr size_t kEntryRoom = GroupSize - kGroupHeaderSize;

 public:
  // Entries larger than the room of one group still get one entry per (larger) group.
  static constexpr size_t kEntriesPerGroup = sizeof(Entry) <= kEntryRoom ? kEntryRoom / sizeof(Entry) : 1;
  static constexpr size_t kMaxBlocks = 32;

 private:
  static constexpr size_t kStorageSize = sizeof(Entry) <= kEntryRoom ? kEntryRoom : sizeof(Entry);

  struct Group {
    alignas(Entry) unsigned char storage[kStorageSize];
    Group* pNext;
    size_t count;

    Entry* At(size_t index) { return std::launder(reinterpret_cast<Entry*>(storage)) + index; }
  };
  static_assert(sizeof(Entry) > kEntryRoom || alignof(Entry) > 8 || sizeof(Group) == GroupSize);

 public:
  template <bool IsConst>
  class IteratorBase {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<IsConst, const Entry*, Entry*>;
    using reference = std::conditional_t<IsConst, const Entry&, Entry&>;

    IteratorBase() = default;
    // A const iterator from a mutable one.
    template <bool OtherConst>
    requires(IsConst && !OtherConst) IteratorBase(const IteratorBase<OtherConst>& other)
        : m_pContainer(other.m_pContainer),
          m_bucket(other.m_bucket),
          m_pGroup(other.m_pGroup),
          m_index(other.m_index) {}

    reference operator*() const { return *m_pGroup->At(m_index); }
    pointer operator->() const { return m_pGroup->At(m_index); }
    IteratorBase& operator++() {
      ++m_index;
      Settle();
      return *this;
    }
    IteratorBase operator++(int) {
      IteratorBase previous = *this;
      ++*this;
      return previous;
    }
    bool operator==(const IteratorBase& other) const {
      return m_pGroup == other.m_pGroup && m_index == other.m_index;
    }

   private:
    friend class HashBase;
    using ContainerPointer = std::conditional_t<IsConst, const HashBase*, HashBase*>;

    IteratorBase(ContainerPointer pContainer, size_t bucket, Group* pGroup, size_t index)
        : m_pContainer(pContainer), m_bucket(bucket), m_pGroup(pGroup), m_index(index) {
      Settle();
    }

    // Moves forward to the next valid entry at or after the current position.
    void Settle() {
      for (;;) {
        if (m_pGroup != nullptr) {
          if (m_index < m_pGroup->count) {
            return;
          }
          m_pGroup = m_pGroup->pNext;
        } else if (m_pContainer == nullptr || ++m_bucket >= NumBuckets) {
          m_bucket = NumBuckets;
          m_index = 0;
          return;
        } else {
          m_pGroup = m_pContainer->m_buckets[m_bucket];
        }
        m_index = 0;
      }
    }

    ContainerPointer m_pContainer = nullptr;
    size_t m_bucket = NumBuckets;
    Group* m_pGroup = nullptr;
    size_t m_index = 0;

    template <bool>
    friend class IteratorBase;
  };

  using iterator = IteratorBase<false>;
  using const_iterator = IteratorBase<true>;

  explicit HashBase(const AllocCb& allocCb) : m_allocCb(allocCb) {}
  ~HashBase() { Clear(); }
  HashBase(const HashBase&) = delete;
  HashBase& operator=(const HashBase&) = delete;

  size_t Size() const { return m_numEntries; }
  bool IsEmpty() const { return m_numEntries == 0; }

  bool Contains(const Key& key) const { return const_cast<HashBase*>(this)->FindEntry(key) != nullptr; }

  // Frees every block; the container is empty and usable afterwards.
  void Clear() {
    for (Group*& pHead : m_buckets) {
      for (Group* pGroup = pHead; pGroup != nullptr; pGroup = pGroup->pNext) {
        for (size_t i = 0; i < pGroup->count; ++i) {
          pGroup->At(i)->~Entry();
        }
      }
      pHead = nullptr;
    }
    for (size_t i = 0; i < m_blockCount; ++i) {
      m_allocCb.Free(m_blocks[i]);
      m_blocks[i] = nullptr;
    }
    m_blockCount = 0;
    m_groupsUsedInLastBlock = 0;
    m_numEntries = 0;
  }

  iterator begin() { return iterator(this, 0, m_buckets[0], 0); }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_iterator(this, 0, m_buckets[0], 0); }
  const_iterator end() const { return const_iterator(); }

  // Removes the entry and returns the iterator to visit next.
  iterator Erase(const_iterator position) {
    iterator it(this, position.m_bucket, position.m_pGroup, position.m_index);
    RemoveAt(it.m_pGroup, it.m_index);
    it.Settle();
    return it;
  }

 protected:
  Entry* FindEntry(const Key& key, Group** ppGroup = nullptr, size_t* pIndex = nullptr) {
    for (Group* pGroup = m_buckets[BucketOf(key)]; pGroup != nullptr; pGroup = pGroup->pNext) {
      for (size_t i = 0; i < pGroup->count; ++i) {
        Entry* pEntry = pGroup->At(i);
        if (EqualFunc()(KeyOf()(*pEntry), key)) {
          if (ppGroup != nullptr) {
            *ppGroup = pGroup;
            *pIndex = i;
          }
          return pEntry;
        }
      }
    }
    return nullptr;
  }

  // Constructs a new entry for a key known to be absent; null when no group can be allocated.
  template <typename... Args>
  Entry* EmplaceNew(const Key& key, Args&&... args) {
    Group** ppLink = &m_buckets[BucketOf(key)];
    // All groups before the first one with room are full; groups after it are empty.
    while (*ppLink != nullptr && (*ppLink)->count == kEntriesPerGroup) {
      ppLink = &(*ppLink)->pNext;
    }
    if (*ppLink == nullptr) {
      *ppLink = AllocateGroup();
      if (*ppLink == nullptr) {
        return nullptr;
      }
    }
    Group* pGroup = *ppLink;
    Entry* pEntry = new (pGroup->At(pGroup->count)) Entry{std::forward<Args>(args)...};
    ++pGroup->count;
    ++m_numEntries;
    return pEntry;
  }

  bool RemoveKey(const Key& key) {
    Group* pGroup = nullptr;
    size_t index = 0;
    if (FindEntry(key, &pGroup, &index) == nullptr) {
      return false;
    }
    RemoveAt(pGroup, index);
    return true;
  }

  void RemoveAt(Group* pGroup, size_t index) {
    Group* pLast = pGroup;
    while (pLast->pNext != nullptr && pLast->pNext->count != 0) {
      pLast = pLast->pNext;
    }
    Entry* pHole = pGroup->At(index);
    Entry* pMoved = pLast->At(pLast->count - 1);
    pHole->~Entry();
    if (pHole != pMoved) {
      new (pHole) Entry(std::move(*pMoved));
      pMoved->~Entry();
    }
    --pLast->count;
    --m_numEntries;
  }

 private:
  static size_t BucketOf(const Key& key) { return HashFunc()(key) & (NumBuckets - 1); }

  Group* AllocateGroup() {
    if (m_blockCount == 0 || m_groupsUsedInLastBlock == (size_t{1} << (m_blockCount - 1))) {
      if (m_blockCount == kMaxBlocks) {
        return nullptr;
      }
      const size_t groups = size_t{1} << m_blockCount;
      void* pBlock = m_allocCb.Alloc(groups * sizeof(Group), alignof(Group) > 8 ? alignof(Group) : 8, true);
      if (pBlock == nullptr) {
        return nullptr;
      }
      m_blocks[m_blockCount++] = static_cast<Group*>(pBlock);
      m_groupsUsedInLastBlock = 0;
    }
    return &m_blocks[m_blockCount - 1][m_groupsUsedInLastBlock++];
  }

  AllocCb m_allocCb;
  Group* m_buckets[NumBuckets] = {};
  Group* m_blocks[kMaxBlocks] = {};
  size_t m_blockCount = 0;
  size_t m_groupsUsedInLastBlock = 0;
  size_t m_numEntries = 0;
};

namespace Detail {

struct SetKeyOf {
  template <typename Key>
  const Key& operator()(const Key& key) const {
    return key;
  }
};

struct MapKeyOf {
  template <typename Entry>
  const auto& operator()(const Entry& entry) const {
    return entry.key;
  }
};

}  // namespace Detail

template <typename Key, size_t NumBuckets, typename HashFunc = DefaultHashFunc<Key>,
          typename EqualFunc = DefaultEqualFunc<Key>, size_t GroupSize = 128>
class HashSet : public HashBase<Key, Key, Detail::SetKeyOf, NumBuckets, HashFunc, EqualFunc, GroupSize> {
  using Base = HashBase<Key, Key, Detail::SetKeyOf, NumBuckets, HashFunc, EqualFunc, GroupSize>;

 public:
  explicit HashSet(const AllocCb& allocCb = GenericAllocCb) : Base(allocCb) {}

  // Success when inserted or already present; InsufficientMemory when no group can be had.
  Result Insert(const Key& key) {
    if (this->FindEntry(key) != nullptr) {
      return Result::Success;
    }
    return (this->EmplaceNew(key, key) != nullptr) ? Result::Success : Result::InsufficientMemory;
  }

  // False when the key was not present.
  bool Remove(const Key& key) { return this->RemoveKey(key); }
};

template <typename Key, typename Value, size_t NumBuckets, typename HashFunc = DefaultHashFunc<Key>,
          typename EqualFunc = DefaultEqualFunc<Key>, size_t GroupSize = 128>
class HashMap : public HashBase<Key, HashMapEntry<Key, Value>, Detail::MapKeyOf, NumBuckets, HashFunc,
                                EqualFunc, GroupSize> {
  using Base =
      HashBase<Key, HashMapEntry<Key, Value>, Detail::MapKeyOf, NumBuckets, HashFunc, EqualFunc, GroupSize>;

 public:
  using Entry = HashMapEntry<Key, Value>;

  explicit HashMap(const AllocCb& allocCb = GenericAllocCb) : Base(allocCb) {}

  // EntryExists (value left unchanged) when the key is present; InsufficientMemory when no
  // group can be had.
  Result Insert(const Key& key, Value value) {
    if (this->FindEntry(key) != nullptr) {
      return Result::EntryExists;
    }
    return (this->EmplaceNew(key, key, std::move(value)) != nullptr) ? Result::Success
                                                                     : Result::InsufficientMemory;
  }

  // Replaces the value of a present key.
  Result InsertOrAssign(const Key& key, Value value) {
    if (Entry* pEntry = this->FindEntry(key)) {
      pEntry->value = std::move(value);
      return Result::Success;
    }
    return (this->EmplaceNew(key, key, std::move(value)) != nullptr) ? Result::Success
                                                                     : Result::InsufficientMemory;
  }

  // Null when absent. The pointer is valid until the next insert or remove.
  Value* Find(const Key& key) {
    Entry* pEntry = this->FindEntry(key);
    return (pEntry != nullptr) ? &pEntry->value : nullptr;
  }
  const Value* Find(const Key& key) const { return const_cast<HashMap*>(this)->Find(key); }

  // False when the key was not present.
  bool Remove(const Key& key) { return this->RemoveKey(key); }

  // Moves the value out before removing, so that e.g. the last reference of a shared pointer
  // can be released after the caller drops its lock.
  bool Remove(const Key& key, Value* pRemovedValue) {
    if (Value* pValue = Find(key)) {
      *pRemovedValue = std::move(*pValue);
      return this->RemoveKey(key);
    }
    return false;
  }
};

}  // namespace Tarvek
