/*
 * Checks the hashing helpers and the chained hash containers. MetroHash and CRC32 are pinned to
 * fixed expected outputs. The HashSet and HashMap tests cover group allocation seen through a
 * RecordingAllocator, allocation failure and a randomized comparison against std::set. They also
 * cover erasing during iteration, ownership of SharedPointer values and content comparison of
 * string keys.
 */
#include "platform/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "platform/crc32.h"
#include "platform/shared_pointer.h"
#include "platform/tests/test_allocator.h"

namespace Tarvek {
namespace {

using Testing::RecordingAllocator;

TEST(MetroHashTest, PublishedVectors) {
  const char* pKey = "012345678901234567890123456789012345678901234567890123456789012";
  // The expected bytes depend on all 63 characters, so the length is asserted first.
  ASSERT_EQ(strlen(pKey), 63u);
  const uint8_t seed0[8] = {0x6B, 0x75, 0x3D, 0xAE, 0x06, 0x70, 0x4B, 0xAD};
  const uint8_t seed1[8] = {0x3B, 0x0D, 0x48, 0x1C, 0xF4, 0xB9, 0xB8, 0xDF};
  uint8_t out[8];
  Util::MetroHash64::Hash(reinterpret_cast<const uint8_t*>(pKey), 63, out, 0);
  EXPECT_EQ(memcmp(out, seed0, 8), 0);
  Util::MetroHash64::Hash(reinterpret_cast<const uint8_t*>(pKey), 63, out, 1);
  EXPECT_EQ(memcmp(out, seed1, 8), 0);
}

TEST(MetroHashTest, KeyHashingAndCompaction) {
  const uint64_t full = Util::MetroHash64::Hash64("info", 4);
  // HashCStr64 hashes at most maxLength characters, so "information" cut to 4 matches "info", and
  // a null string hashes to 0.
  EXPECT_EQ(MetroHash::HashCStr64("info", 64), full);
  EXPECT_EQ(MetroHash::HashCStr64("information", 4), full) << "bounded by maxLength";
  EXPECT_EQ(MetroHash::HashCStr64(nullptr, 64), 0u);

  // A string's 32-bit hash is the XOR of the high and low halves of its 64-bit hash, and a
  // FixedString hashes the same as its text.
  EXPECT_EQ(DefaultHashFunc<const char*>()("info"),
            static_cast<uint32_t>(full >> 32) ^ static_cast<uint32_t>(full));
  EXPECT_EQ(DefaultHashFunc<const char*>()(nullptr), 0u);
  EXPECT_EQ(DefaultHashFunc<FixedString<64>>()(FixedString<64>("info")),
            DefaultHashFunc<const char*>()("info"));
  const uint32_t key = 0x12345678;
  // Integer keys are hashed over their 4 bytes and then folded the same way.
  EXPECT_EQ(DefaultHashFunc<uint32_t>()(key), FoldHash(Util::MetroHash64::Hash64(&key, 4)));

  // Compact32 XORs all four words, giving 0xFFFFFFFF. Compact64 puts words 0 and 2 in the high
  // half (0x1 ^ 0x4 = 0x5) and words 1 and 3 in the low half (0x2 ^ 0x8 = 0xA).
  const MetroHash::Hash hash{{0x11111111, 0x22222222, 0x44444444, 0x88888888}};
  EXPECT_EQ(MetroHash::Compact32(hash), 0xFFFFFFFFu);
  EXPECT_EQ(MetroHash::Compact64(hash), 0x55555555AAAAAAAAull);
}

TEST(Crc32Test, StandardCheckValueAndContinuation) {
  // Passing a previous CRC as the third argument continues it, so "12345" then "6789" equals the
  // whole string. An empty input returns the passed value unchanged.
  EXPECT_EQ(CRC32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(CRC32("6789", 4, CRC32("12345", 5)), 0xCBF43926u);
  EXPECT_EQ(CRC32("", 0, 0xDEADBEEF), 0xDEADBEEFu);
  EXPECT_EQ(CRC32("a", 1), 0xE8B7BE43u);
}

// One bucket, so every key shares one chain: 56 u16 keys per group, block i of 2^i groups.
TEST(HashContainerTest, GroupsComeFromDoublingBlocks) {
  RecordingAllocator heap;
  HashSet<uint16_t, 1> set(heap.Callbacks());
  static_assert(HashSet<uint16_t, 1>::kEntriesPerGroup == 56);
  static_assert(HashSet<uint32_t, 1>::kEntriesPerGroup == 28);

  // Seven groups, 392 keys, fill blocks of 1, 2 and 4 groups (128, 256 and 512 bytes). Key 392
  // then needs an eighth group and a new 1024-byte block of 8.
  for (uint16_t key = 0; key < 56 * 7; ++key) {
    ASSERT_EQ(set.Insert(key), Result::Success);
  }
  ASSERT_EQ(heap.allocations.size(), 3u);
  EXPECT_EQ(heap.allocations[0].size, 128u);
  EXPECT_EQ(heap.allocations[1].size, 256u);
  EXPECT_EQ(heap.allocations[2].size, 512u);
  // Blocks are requested zeroed.
  EXPECT_TRUE(heap.allocations[2].zero);
  ASSERT_EQ(set.Insert(56 * 7), Result::Success);
  ASSERT_EQ(heap.allocations.size(), 4u);
  EXPECT_EQ(heap.allocations[3].size, 1024u);

  // Removing and re-inserting reuses the bucket's groups instead of taking new ones.
  for (uint16_t key = 0; key < 200; ++key) {
    ASSERT_TRUE(set.Remove(key));
  }
  for (uint16_t key = 0; key < 200; ++key) {
    ASSERT_EQ(set.Insert(key), Result::Success);
  }
  EXPECT_EQ(heap.allocations.size(), 4u);
  EXPECT_EQ(set.Size(), 56u * 7 + 1);

  // Clear returns every block to the heap, and the set stays usable afterwards.
  set.Clear();
  EXPECT_EQ(heap.Outstanding(), 0u);
  EXPECT_TRUE(set.IsEmpty());
  EXPECT_FALSE(set.Contains(5));
  ASSERT_EQ(set.Insert(5), Result::Success);
  EXPECT_TRUE(set.Contains(5));
}

TEST(HashContainerTest, FailedGroupAllocationFailsTheInsert) {
  RecordingAllocator heap;
  heap.fail = true;
  HashMap<uint32_t, int, 4> map(heap.Callbacks());
  // A failed group allocation reports InsufficientMemory and leaves no partial entry; the same
  // insert succeeds once memory is available.
  EXPECT_EQ(map.Insert(1, 1), Result::InsufficientMemory);
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_EQ(map.Find(1), nullptr);
  heap.fail = false;
  EXPECT_EQ(map.Insert(1, 1), Result::Success);
}

// Random inserts and removes across few buckets (long chains, emptied tail groups) checked
// against a model.
TEST(HashContainerTest, MatchesAModelUnderRandomInsertsAndRemoves) {
  HashSet<uint32_t, 4> set;
  std::set<uint32_t> model;
  // The fixed seed makes the sequence, and any failing step, reproducible; about two thirds of the
  // steps insert.
  std::mt19937 random(12345);
  for (int step = 0; step < 20000; ++step) {
    const uint32_t key = random() % 600;
    if (random() % 3 != 0) {
      ASSERT_EQ(set.Insert(key), Result::Success);
      model.insert(key);
    } else {
      ASSERT_EQ(set.Remove(key), model.erase(key) == 1) << "step " << step;
    }
    ASSERT_EQ(set.Size(), model.size()) << "step " << step;
    if (step % 1000 == 0) {
      // Every 1000 steps, iteration must yield exactly the model's keys.
      std::set<uint32_t> seen(set.begin(), set.end());
      ASSERT_EQ(seen, model) << "step " << step;
    }
  }
  for (uint32_t key = 0; key < 600; ++key) {
    EXPECT_EQ(set.Contains(key), model.count(key) == 1) << key;
  }
}

TEST(HashContainerTest, EraseWhileIteratingVisitsEveryEntryOnce) {
  HashMap<uint32_t, uint32_t, 8> map;
  for (uint32_t key = 0; key < 3000; ++key) {
    ASSERT_EQ(map.Insert(key, key * 2), Result::Success);
  }
  std::set<uint32_t> visited;
  for (auto it = map.begin(); it != map.end();) {
    EXPECT_TRUE(visited.insert(it->key).second) << "visited twice: " << it->key;
    // Erase returns the following entry, so nothing is skipped or visited twice. Keys divisible by
    // 3 stay, which is 1000 of 0 to 2999.
    it = (it->key % 3 != 0) ? map.Erase(it) : std::next(it);
  }
  EXPECT_EQ(visited.size(), 3000u);
  EXPECT_EQ(map.Size(), 1000u);
  for (const auto& entry : map) {
    EXPECT_EQ(entry.key % 3, 0u);
    EXPECT_EQ(entry.value, entry.key * 2);
  }
}

TEST(HashContainerTest, MapInsertFindRemove) {
  HashMap<uint32_t, int, 16> map;
  // Insert never overwrites and reports EntryExists, while InsertOrAssign replaces the value.
  // Remove can move the value out and returns false for an absent key.
  EXPECT_EQ(map.Insert(7, 70), Result::Success);
  EXPECT_EQ(map.Insert(7, 71), Result::EntryExists);
  EXPECT_EQ(*map.Find(7), 70);
  EXPECT_EQ(map.InsertOrAssign(7, 72), Result::Success);
  EXPECT_EQ(*map.Find(7), 72);
  EXPECT_EQ(map.Size(), 1u);
  int removed = 0;
  EXPECT_TRUE(map.Remove(7, &removed));
  EXPECT_EQ(removed, 72);
  EXPECT_FALSE(map.Remove(7));
  EXPECT_EQ(map.Find(7), nullptr);
}

TEST(HashContainerTest, OwnedValuesAreReleasedOnRemoveAndClear) {
  HashMap<uint32_t, SharedPointer<int>, 2> map;
  auto value = SharedPointer<int>::Create(GenericAllocCb, 5);
  for (uint32_t key = 0; key < 100; ++key) {
    ASSERT_EQ(map.Insert(key, value), Result::Success);
  }
  // The count is 101: the local pointer plus 100 stored copies.
  EXPECT_EQ(value.UseCount(), 101u);
  SharedPointer<int> out;
  ASSERT_TRUE(map.Remove(3, &out));
  EXPECT_EQ(value.UseCount(), 101u) << "moved out, not copied";
  // Dropping out leaves 100. Removing keys 0 to 49 then takes 49 more, since key 3 is already
  // gone, leaving 51.
  out.Clear();
  for (uint32_t key = 0; key < 50; ++key) {
    map.Remove(key);
  }
  EXPECT_EQ(value.UseCount(), 51u);
  for (uint32_t key = 50; key < 100; ++key) {
    ASSERT_NE(map.Find(key), nullptr);
    EXPECT_EQ(**map.Find(key), 5);
  }
  // Clear releases every stored value, leaving only the local reference.
  map.Clear();
  EXPECT_EQ(value.UseCount(), 1u);
}

TEST(HashContainerTest, StringKeysCompareByContent) {
  HashSet<const char*, 8> names;
  char first[] = "RouterUtilsRpc";
  char second[] = "RouterUtilsRpc";
  // Two separate arrays with equal text are the same key. A set Insert of an existing key returns
  // Success and keeps the size at 1, unlike HashMap::Insert.
  ASSERT_EQ(names.Insert(first), Result::Success);
  EXPECT_TRUE(names.Contains(second));
  EXPECT_EQ(names.Insert(second), Result::Success);
  EXPECT_EQ(names.Size(), 1u);

  HashMap<FixedString<64>, int, 16> sources;
  ASSERT_EQ(sources.Insert(FixedString<64>("gpu"), 1), Result::Success);
  ASSERT_EQ(sources.Insert(FixedString<64>("cpu"), 2), Result::Success);
  EXPECT_EQ(*sources.Find(FixedString<64>(std::string("gpu").c_str())), 1);
  // The plain C string converts to FixedString<64> and finds "cpu" already present.
  EXPECT_EQ(sources.Insert("cpu", 3), Result::EntryExists);
}

}  // namespace
}  // namespace Tarvek
