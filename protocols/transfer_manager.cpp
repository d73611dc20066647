/*
 * Keeps each server block's bytes in one contiguous run of 4096-byte pages, with a CRC extended on
 * every append, and keeps the manager's id table of shared blocks along with the transfer server
 * it creates. Pushes reserve capacity up front, Write appends, and Reset empties a block for
 * reuse. BeginTransfer and EndTransfer count running transfers under their own mutex, and they
 * clear or signal the event that WaitForPendingTransfers waits on. Destroy does nothing without a
 * server and runs again in the destructor before the table's blocks are released.
 */
#include "protocols/transfer_manager.h"

#include <cstring>
#include <new>

#include "channel/session_manager.h"
#include "platform/crc32.h"
#include "protocols/transfer_server.h"

namespace Tarvek::TransferProtocol {

ServerBlock::ServerBlock(const AllocCb& allocCb, uint32_t blockId) : m_blockId(blockId), m_pages(allocCb) {}

Result ServerBlock::GrowToPages(size_t numPages) {
  if (numPages <= m_pages.Size()) {
    return Result::Success;
  }
  // Reserving first means a failed allocation leaves the pages untouched, so Write returns before
  // copying anything.
  if (!m_pages.Reserve(numPages)) {
    return Result::InsufficientMemory;
  }
  // Within the capacity now, so these appends never allocate.
  while (m_pages.Size() < numPages) {
    m_pages.EmplaceBack();
  }
  return Result::Success;
}

Result ServerBlock::Write(const void* pData, size_t size) {
  if (size == 0) {
    return Result::Success;
  }
  // The SIZE_MAX check keeps m_size + size from wrapping.
  if (pData == nullptr || size > SIZE_MAX - m_size) {
    return Result::InvalidParameter;
  }
  const size_t newSize = m_size + size;
  // Rounds up: a newSize of 5000 gives 1 + 1 = 2 pages, and 8192 gives exactly 2.
  const size_t numPages = newSize / kServerBlockPageSize + (newSize % kServerBlockPageSize != 0 ? 1 : 0);
  const Result result = GrowToPages(numPages);
  if (result != Result::Success) {
    return result;
  }
  // The pages form one contiguous array, so a write that crosses a page boundary is still a single
  // copy at byte offset m_size.
  memcpy(reinterpret_cast<uint8_t*>(m_pages.Data()) + m_size, pData, size);
  // Seeding with the previous value makes the CRC cover every byte written since the last Reset.
  m_crc32 = CRC32(pData, size, m_crc32);
  m_size = newSize;
  return Result::Success;
}

Result ServerBlock::Reserve(size_t size) {
  // A closed block takes no more writes, so there is nothing to reserve.
  if (IsClosed()) {
    return Result::Success;
  }
  // Rounds up like Write, so 10000 bytes reserve 3 pages. Only the capacity grows, not m_size or
  // the page count.
  const size_t numPages = size / kServerBlockPageSize + (size % kServerBlockPageSize != 0 ? 1 : 0);
  return m_pages.Reserve(numPages) ? Result::Success : Result::InsufficientMemory;
}

void ServerBlock::Reset() {
  m_closed.store(false, std::memory_order_release);
  m_size = 0;
  m_crc32 = 0;
  m_pages.Clear();
}

void ServerBlock::BeginTransfer() {
  Platform::LockGuard<Platform::Mutex> lock(m_pendingMutex);
  // The count is compared before the increment, so only the first of several transfers clears the
  // event and makes waiters block.
  if (m_pendingTransfers++ == 0) {
    m_noPendingTransfers.Clear();
  }
}

void ServerBlock::EndTransfer() {
  Platform::LockGuard<Platform::Mutex> lock(m_pendingMutex);
  // An EndTransfer at zero changes nothing; the call that brings the count to zero signals the
  // waiters.
  if (m_pendingTransfers > 0 && --m_pendingTransfers == 0) {
    m_noPendingTransfers.Signal();
  }
}

uint32_t ServerBlock::QueryNumPendingTransfers() const {
  Platform::LockGuard<Platform::Mutex> lock(m_pendingMutex);
  return m_pendingTransfers;
}

TransferManager::TransferManager(const AllocCb& allocCb) : m_allocCb(allocCb), m_blocks(allocCb) {}

TransferManager::~TransferManager() {
  // Destroy runs first, so the server is unregistered and freed before the table's blocks are
  // released.
  Destroy();
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  m_blocks.Clear();
}

Result TransferManager::Init(IMsgChannel* channel, SessionManager* sessionManager) {
  m_channel = channel;
  m_sessionManager = sessionManager;
  m_server = TK_NEW(TransferServer, m_allocCb)(channel, this, m_allocCb);
  if (m_server == nullptr) {
    return Result::Error;
  }
  if (m_sessionManager != nullptr) {
    TK_UNHANDLED_RESULT(m_sessionManager->RegisterProtocolServer(m_server));
  }
  return Result::Success;
}

void TransferManager::Destroy() {
  // Returns early when there is no server, so a second call, as the destructor makes after an
  // explicit Destroy, has no effect.
  if (m_server == nullptr) {
    return;
  }
  if (m_sessionManager != nullptr) {
    TK_UNHANDLED_RESULT(m_sessionManager->UnregisterProtocolServer(m_server));
  }
  Tarvek::Destroy(m_server, m_allocCb);
  m_server = nullptr;
}

SharedPointer<ServerBlock> TransferManager::OpenServerBlock() {
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  uint32_t blockId;
  do {
    blockId = m_random.Generate();
  } while (blockId == 0 || m_blocks.Contains(blockId));
  SharedPointer<ServerBlock> block = SharedPointer<ServerBlock>::Create(m_allocCb, m_allocCb, blockId);
  // When insertion fails the block is dropped, so a block outside the table is never returned.
  if (block && m_blocks.Insert(blockId, block) != Result::Success) {
    block = nullptr;
  }
  return block;
}

SharedPointer<ServerBlock> TransferManager::GetServerBlock(uint32_t blockId) {
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  const SharedPointer<ServerBlock>* pBlock = m_blocks.Find(blockId);
  return (pBlock != nullptr) ? *pBlock : SharedPointer<ServerBlock>();
}

void TransferManager::CloseServerBlock(SharedPointer<ServerBlock>& block) {
  if (!block) {
    return;
  }
  // The table's reference is released outside the lock: the last release frees the block.
  SharedPointer<ServerBlock> removed;
  {
    Platform::LockGuard<Platform::Mutex> lock(m_mutex);
    SharedPointer<ServerBlock>* pEntry = m_blocks.Find(block->GetBlockId());
    // Only this very block: a caller holding a stale block must not remove a newer one.
    if (pEntry != nullptr && pEntry->Get() == block.Get()) {
      TK_UNHANDLED_RESULT(BoolToResult(m_blocks.Remove(block->GetBlockId(), &removed)));
    }
  }
  // The caller's pointer is cleared even when the table held a different block, or none, under
  // that id.
  block = nullptr;
}

size_t TransferManager::GetBlockCount() const {
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  return m_blocks.Size();
}

}  // namespace Tarvek::TransferProtocol
