/*
 * Tests the transfer protocol's server blocks and the table that hands them out. ServerBlock is
 * driven directly through writes, reservation, close, reset and its pending-transfer count, and
 * its contents are checked byte for byte and against CRC32. A counting allocator shows which steps
 * allocate and makes allocation fail on demand. TransferManager is checked for its block ids, for
 * removing a block on close while other references keep it alive, for failing to open, and for
 * releasing its table references when destroyed.
 */
#include "protocols/transfer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/crc32.h"

namespace Tarvek::TransferProtocol {
namespace {

// Counts allocations and can be told to refuse them.
struct CountingAllocator {
  // Counts successful allocations only; frees pass through uncounted.
  std::atomic<int> allocations{0};
  std::atomic<bool> fail{false};

  AllocCb Callbacks() {
    return {this,
            [](void* user, size_t size, size_t alignment, bool zero) -> void* {
              auto* self = static_cast<CountingAllocator*>(user);
              // While fail is set, every allocation returns nullptr and is not counted.
              if (self->fail) return nullptr;
              ++self->allocations;
              return GenericAlloc(nullptr, size, alignment, zero);
            },
            [](void*, void* memory) { GenericFree(nullptr, memory); }};
  }
};

std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  // The i * 31 term repeats every 256 bytes. The i >> 12 term shifts it every 4096 bytes, so a
  // block of that size copied to the wrong place does not compare equal.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 12));
  return bytes;
}

TEST(ServerBlockTest, WritesStayContiguousAndIntactAcrossGrowth) {
  CountingAllocator allocator;
  ServerBlock block(allocator.Callbacks(), 7);
  const std::vector<uint8_t> data = Pattern(100000);
  // Uneven pieces cross page boundaries and the move out of the in-place pages.
  size_t offset = 0;
  // The pieces sum to 100000, so the block ends exactly at the size of the data.
  for (size_t piece : {1u, 4095u, 1u, 4096u, 27000u, 1380u, 63427u}) {
    ASSERT_EQ(block.Write(data.data() + offset, piece), Result::Success);
    offset += piece;
  }
  ASSERT_EQ(offset, data.size());
  ASSERT_EQ(block.GetBlockDataSize(), data.size());
  EXPECT_EQ(0, std::memcmp(block.GetBlockData(), data.data(), data.size()));
  EXPECT_EQ(block.GetCrc32(), CRC32(data.data(), data.size()));
  // 25 pages needed: capacity is the next power of two.
  EXPECT_EQ(block.GetCapacity(), 32u * kServerBlockPageSize);
}

TEST(ServerBlockTest, InPlacePagesNeedNoAllocation) {
  CountingAllocator allocator;
  ServerBlock block(allocator.Callbacks(), 7);
  const std::vector<uint8_t> data = Pattern(kServerBlockInPlacePages * kServerBlockPageSize);
  // Filling exactly the in-place pages allocates nothing. One more byte causes a single
  // allocation.
  ASSERT_EQ(block.Write(data.data(), data.size()), Result::Success);
  EXPECT_EQ(allocator.allocations, 0);
  ASSERT_EQ(block.Write(data.data(), 1), Result::Success);
  EXPECT_EQ(allocator.allocations, 1);
  EXPECT_EQ(block.GetCapacity(), 16u * kServerBlockPageSize);
}

// A push reserves once; the chunks that follow must not allocate.
TEST(ServerBlockTest, ReserveMakesLaterWritesAllocationFree) {
  CountingAllocator allocator;
  ServerBlock block(allocator.Callbacks(), 7);
  // Reserves 8 MiB up front. Capacity matches the request while the size stays 0.
  const size_t total = 8u << 20;
  ASSERT_EQ(block.Reserve(total), Result::Success);
  EXPECT_EQ(block.GetBlockDataSize(), 0u);
  EXPECT_EQ(block.GetCapacity(), total);
  const int afterReserve = allocator.allocations;
  const std::vector<uint8_t> chunk = Pattern(1380);
  // Writes 1380-byte chunks, with std::min shortening the last one, so exactly total bytes are
  // written.
  for (size_t written = 0; written < total; written += chunk.size()) {
    ASSERT_EQ(block.Write(chunk.data(), std::min(chunk.size(), total - written)), Result::Success);
  }
  EXPECT_EQ(allocator.allocations, afterReserve);
  EXPECT_EQ(block.GetBlockDataSize(), total);
}

TEST(ServerBlockTest, ReserveOnClosedBlockDoesNothing) {
  ServerBlock block(GenericAllocCb, 7);
  block.Close();
  // Still reports Success but leaves capacity at the in-place pages.
  EXPECT_EQ(block.Reserve(1u << 20), Result::Success);
  EXPECT_EQ(block.GetCapacity(), kServerBlockInPlacePages * kServerBlockPageSize);
}

TEST(ServerBlockTest, FailedGrowthWritesNothing) {
  CountingAllocator allocator;
  ServerBlock block(allocator.Callbacks(), 7);
  const std::vector<uint8_t> data = Pattern(40000);
  ASSERT_EQ(block.Write(data.data(), 100), Result::Success);
  allocator.fail = true;
  // A growing Write and a Reserve both fail with InsufficientMemory. The first 100 bytes and their
  // CRC stay as they were.
  EXPECT_EQ(block.Write(data.data(), data.size()), Result::InsufficientMemory);
  EXPECT_EQ(block.Reserve(data.size()), Result::InsufficientMemory);
  EXPECT_EQ(block.GetBlockDataSize(), 100u);
  EXPECT_EQ(block.GetCrc32(), CRC32(data.data(), 100));
}

TEST(ServerBlockTest, ResetEmptiesAndReopensButKeepsMemory) {
  CountingAllocator allocator;
  ServerBlock block(allocator.Callbacks(), 7);
  const std::vector<uint8_t> data = Pattern(50000);
  ASSERT_EQ(block.Write(data.data(), data.size()), Result::Success);
  block.Close();
  const size_t capacity = block.GetCapacity();
  const int allocations = allocator.allocations;
  // Reset reopens the closed block, zeroes its size and CRC and keeps its capacity, so writing the
  // same data again allocates nothing.
  block.Reset();
  EXPECT_FALSE(block.IsClosed());
  EXPECT_EQ(block.GetBlockDataSize(), 0u);
  EXPECT_EQ(block.GetCrc32(), 0u);
  EXPECT_EQ(block.GetCapacity(), capacity);
  ASSERT_EQ(block.Write(data.data(), data.size()), Result::Success);
  EXPECT_EQ(allocator.allocations, allocations);
  EXPECT_EQ(block.GetCrc32(), CRC32(data.data(), data.size()));
}

TEST(ServerBlockTest, PendingTransfersDriveTheEvent) {
  ServerBlock block(GenericAllocCb, 7);
  // A zero timeout only polls: Success when nothing is pending, NotReady otherwise.
  EXPECT_EQ(block.WaitForPendingTransfers(0), Result::Success);
  block.BeginTransfer();
  block.BeginTransfer();
  EXPECT_EQ(block.QueryNumPendingTransfers(), 2u);
  EXPECT_EQ(block.WaitForPendingTransfers(0), Result::NotReady);
  block.EndTransfer();
  EXPECT_TRUE(block.HasPendingTransfers());
  EXPECT_EQ(block.WaitForPendingTransfers(0), Result::NotReady);

  std::thread ender([&] { block.EndTransfer(); });
  // Waits, with a timeout of 5000, for the other thread's EndTransfer to bring the count to zero.
  EXPECT_EQ(block.WaitForPendingTransfers(5000), Result::Success);
  ender.join();
  EXPECT_FALSE(block.HasPendingTransfers());
  // An unmatched end must not wrap the count.
  block.EndTransfer();
  EXPECT_EQ(block.QueryNumPendingTransfers(), 0u);
}

TEST(TransferManagerTest, BlockIdsAreUniqueNonZeroAnd31Bit) {
  TransferManager manager(GenericAllocCb);
  std::unordered_set<uint32_t> ids;
  std::vector<SharedPointer<ServerBlock>> blocks;
  // All blocks are kept in blocks, so all 2000 are open at once and their ids must all differ.
  for (int i = 0; i < 2000; ++i) {
    SharedPointer<ServerBlock> block = manager.OpenServerBlock();
    ASSERT_TRUE(block);
    EXPECT_NE(block->GetBlockId(), 0u);
    EXPECT_LT(block->GetBlockId(), 1u << 31);
    EXPECT_TRUE(ids.insert(block->GetBlockId()).second);
    EXPECT_FALSE(block->IsClosed());
    EXPECT_EQ(block->GetBlockDataSize(), 0u);
    blocks.push_back(block);
  }
  EXPECT_EQ(manager.GetBlockCount(), 2000u);
}

TEST(TransferManagerTest, CloseRemovesFromTableWhileHoldersKeepTheBlock) {
  TransferManager manager(GenericAllocCb);
  SharedPointer<ServerBlock> owner = manager.OpenServerBlock();
  ASSERT_TRUE(owner);
  const uint32_t id = owner->GetBlockId();
  SharedPointer<ServerBlock> transfer = manager.GetServerBlock(id);
  ASSERT_EQ(transfer.Get(), owner.Get());

  // CloseServerBlock empties the caller's pointer and drops the table entry, but transfer still
  // holds the block.
  manager.CloseServerBlock(owner);
  EXPECT_FALSE(owner);
  EXPECT_FALSE(manager.GetServerBlock(id));
  EXPECT_EQ(manager.GetBlockCount(), 0u);
  // The running transfer still reads its block.
  ASSERT_EQ(transfer->Write("abc", 3), Result::Success);
  EXPECT_EQ(transfer->GetBlockDataSize(), 3u);

  SharedPointer<ServerBlock> empty;
  // Closing an empty pointer is accepted, and id 0 is not found.
  manager.CloseServerBlock(empty);
  EXPECT_FALSE(manager.GetServerBlock(0));
}

TEST(TransferManagerTest, OpenReportsAllocationFailure) {
  CountingAllocator allocator;
  TransferManager manager(allocator.Callbacks());
  allocator.fail = true;
  // When allocation is refused, OpenServerBlock returns an empty pointer and adds nothing to the
  // table.
  EXPECT_FALSE(manager.OpenServerBlock());
  EXPECT_EQ(manager.GetBlockCount(), 0u);
}

TEST(TransferManagerTest, DestructionReleasesTableBlocks) {
  CountingAllocator allocator;
  SharedPointer<ServerBlock> survivor;
  {
    TransferManager manager(allocator.Callbacks());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(manager.OpenServerBlock());
    survivor = manager.OpenServerBlock();
  }
  // The table's references are gone; ours still works (ASan checks the rest).
  ASSERT_TRUE(survivor);
  // A use count of 1 shows that destroying the manager dropped its table reference to survivor.
  EXPECT_EQ(survivor.UseCount(), 1u);
}

}  // namespace
}  // namespace Tarvek::TransferProtocol
