/*
 * Checks the allocation helpers against a RecordingAllocator that records sizes, alignments, zero
 * flags and frees, and can be set to fail. It covers alignment raising in AllocCb, TK_NEW and
 * Destroy across multiple inheritance, and SharedPointer lifetime within one allocation. It also
 * covers Vector growth, failed growth, and moves between inline and heap storage.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/memory.h"
#include "platform/shared_pointer.h"
#include "platform/tests/test_allocator.h"
#include "platform/vector.h"

namespace Tarvek {
namespace {

using Testing::RecordingAllocator;

// Alignments below 16, and the overload that takes none, reach the heap as 16, while larger ones
// such as 64 pass through unchanged.
TEST(AllocCbTest, AlignmentIsRaisedTo16) {
  RecordingAllocator heap;
  const AllocCb allocCb = heap.Callbacks();
  allocCb.Free(allocCb.Alloc(10, 4, false));
  allocCb.Free(allocCb.Alloc(10, true));
  void* pWide = allocCb.Alloc(10, 64, true);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pWide) % 64, 0u);
  allocCb.Free(pWide);
  ASSERT_EQ(heap.allocations.size(), 3u);
  EXPECT_EQ(heap.allocations[0].alignment, 16u);
  EXPECT_EQ(heap.allocations[1].alignment, 16u);
  EXPECT_TRUE(heap.allocations[1].zero);
  EXPECT_EQ(heap.allocations[2].alignment, 64u);
  EXPECT_EQ(heap.Outstanding(), 0u);
}

struct Left {
  virtual ~Left() = default;
  int left = 1;
};
struct Right {
  virtual ~Right() = default;
  int right = 2;
};
// Right is the second base, so a Right* points inside the object rather than at its start.
struct Both : Left, Right {
  explicit Both(int* pDestroyed) : m_pDestroyed(pDestroyed) {}
  ~Both() override { ++*m_pDestroyed; }
  int* m_pDestroyed;
};

TEST(AllocCbTest, NewAndDestroyThroughSecondBaseFreeTheOriginalAddress) {
  RecordingAllocator heap;
  const AllocCb allocCb = heap.Callbacks();
  int destroyed = 0;
  // TK_NEW requests zeroed memory and passes the trailing arguments to the constructor.
  Both* pBoth = TK_NEW(Both, allocCb)(&destroyed);
  ASSERT_NE(pBoth, nullptr);
  EXPECT_TRUE(heap.allocations.at(0).zero);
  Right* pRight = pBoth;
  ASSERT_NE(static_cast<void*>(pRight), static_cast<void*>(pBoth));
  // Destroy through the Right pointer runs ~Both through the virtual destructor and frees the
  // start of the allocation, not the Right address.
  Destroy(pRight, allocCb);
  EXPECT_EQ(destroyed, 1);
  ASSERT_EQ(heap.frees.size(), 1u);
  EXPECT_EQ(heap.frees[0], static_cast<void*>(pBoth));

  heap.fail = true;
  // With allocation failing, TK_NEW yields null and no constructor runs.
  EXPECT_EQ(TK_NEW(Both, allocCb)(&destroyed), nullptr);
  EXPECT_EQ(destroyed, 1) << "no constructor ran";
}

struct Base {
  int base = 1;
};
struct Derived : Base {
  explicit Derived(int* pDestroyed) : m_pDestroyed(pDestroyed) {}
  ~Derived() { ++*m_pDestroyed; }
  int* m_pDestroyed;
};

TEST(SharedPointerTest, OneAllocationFreedByTheLastRelease) {
  RecordingAllocator heap;
  int destroyed = 0;
  // The object and its count share a single allocation.
  auto derived = SharedPointer<Derived>::Create(heap.Callbacks(), &destroyed);
  ASSERT_TRUE(derived);
  EXPECT_EQ(heap.allocations.size(), 1u);

  // Converting to a base pointer shares the count, and moving afterwards transfers it without
  // changing it.
  SharedPointer<Base> base = derived;
  EXPECT_EQ(derived.UseCount(), 2u);
  EXPECT_EQ(base.Get(), static_cast<Base*>(derived.Get()));
  SharedPointer<Base> moved = std::move(base);
  EXPECT_TRUE(base.IsNull());
  EXPECT_EQ(moved.UseCount(), 2u);

  // Casting back adds a third owner that compares equal to derived.
  SharedPointer<Derived> back = StaticPointerCast<Derived>(moved);
  EXPECT_EQ(back, derived);
  EXPECT_EQ(back.UseCount(), 3u);

  // Two owners drop here, but the object and its allocation remain for moved.
  derived = nullptr;
  back.Clear();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(heap.Outstanding(), 1u);
  // Only a base pointer remains and Base has no virtual destructor: the derived one still runs.
  moved = SharedPointer<Base>();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(heap.Outstanding(), 0u);
}

TEST(SharedPointerTest, FailedAllocationGivesAnEmptyPointer) {
  RecordingAllocator heap;
  heap.fail = true;
  int destroyed = 0;
  auto pointer = SharedPointer<Derived>::Create(heap.Callbacks(), &destroyed);
  // A failed Create gives a null pointer with count 0 and constructs nothing.
  EXPECT_TRUE(pointer.IsNull());
  EXPECT_EQ(pointer.UseCount(), 0u);
}

struct alignas(64) Wide {
  char bytes[64];
};

TEST(SharedPointerTest, OverAlignedObject) {
  auto wide = SharedPointer<Wide>::Create(GenericAllocCb);
  ASSERT_TRUE(wide);
  // The object must keep its 64-byte alignment inside the combined allocation.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.Get()) % 64, 0u);
}

TEST(VectorTest, GrowsByPowersOfTwoAndResetsToInlineRoom) {
  RecordingAllocator heap;
  Vector<uint32_t, 8> vector(heap.Callbacks());
  // Eight elements fit inline with no heap use. The ninth moves storage to the heap at capacity
  // 16, and Reserve(100) rounds up to 128.
  for (uint32_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(vector.PushBack(i));
  }
  EXPECT_EQ(vector.Capacity(), 8u);
  EXPECT_TRUE(heap.allocations.empty());
  ASSERT_TRUE(vector.PushBack(8));
  EXPECT_EQ(vector.Capacity(), 16u);
  ASSERT_TRUE(vector.Reserve(100));
  EXPECT_EQ(vector.Capacity(), 128u);
  for (uint32_t i = 0; i < 9; ++i) {
    EXPECT_EQ(vector[i], i);
  }
  // Erase(0) shifts the remaining elements down.
  vector.Erase(0);
  EXPECT_EQ(vector.Size(), 8u);
  EXPECT_EQ(vector.Front(), 1u);
  EXPECT_EQ(vector.Back(), 8u);

  heap.fail = true;
  // A failed Reserve returns false and keeps the existing storage.
  EXPECT_FALSE(vector.Reserve(1000));
  EXPECT_EQ(vector.Size(), 8u) << "a failed growth keeps the contents";
  heap.fail = false;

  // Reset frees the heap storage and returns to the inline capacity of 8.
  vector.Reset();
  EXPECT_EQ(vector.Capacity(), 8u);
  EXPECT_EQ(heap.Outstanding(), 0u);
}

TEST(VectorTest, MovesOwnedElementsInAndOutOfTheInlineRoom) {
  int destroyed = 0;
  {
    Vector<SharedPointer<Derived>, 2> small;
    ASSERT_TRUE(small.PushBack(SharedPointer<Derived>::Create(GenericAllocCb, &destroyed)));
    // Moving out of inline storage moves each element: the count stays 1 and the source is left
    // empty.
    Vector<SharedPointer<Derived>, 2> inlineMoved(std::move(small));
    EXPECT_EQ(small.Size(), 0u);
    ASSERT_EQ(inlineMoved.Size(), 1u);
    EXPECT_EQ(inlineMoved[0].UseCount(), 1u);

    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(inlineMoved.PushBack(SharedPointer<Derived>::Create(GenericAllocCb, &destroyed)));
    }
    Vector<SharedPointer<Derived>, 2> heapMoved;
    // With 5 elements the storage is on the heap, and move assignment takes it over.
    heapMoved = std::move(inlineMoved);
    EXPECT_EQ(heapMoved.Size(), 5u);
    heapMoved.PopBack();
    EXPECT_EQ(destroyed, 1);
  }
  // PopBack destroyed one element, and leaving the scope destroys the other 4.
  EXPECT_EQ(destroyed, 5);
}

}  // namespace
}  // namespace Tarvek
