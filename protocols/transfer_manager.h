#pragma once
// Server blocks and the transfer manager every message channel owns.
//
// A ServerBlock is a buffer of bytes that tools pull (once it is closed) or push into (while it
// is open), addressed by a 31-bit id in the manager's table. Lifecycle: OpenServerBlock (empty,
// open) → Write or a tool's push → Close (or a push whose CRC matches) → pulled any number of
// times → CloseServerBlock removes it from the table; running transfers keep their own reference
// until they end.
//
// Threads and locks: the manager's mutex guards the block table. A block's data is not locked:
// it is written only while open and read only once closed; the closed flag is an atomic that
// publishes the data to the thread that sees it set. The pending-transfer count has its own
// mutex. Block owners and the transfer server (on the channel's update thread) share blocks
// through SharedPointer.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/hash.h"
#include "platform/memory.h"
#include "platform/random.h"
#include "platform/result.h"
#include "platform/shared_pointer.h"
#include "platform/sync.h"
#include "platform/vector.h"

namespace Tarvek {

class IMsgChannel;
class SessionManager;

namespace TransferProtocol {

class TransferServer;

inline constexpr size_t kServerBlockPageSize = 4096;
inline constexpr size_t kServerBlockInPlacePages = 8;

class ServerBlock {
 public:
  ServerBlock(const AllocCb& allocCb, uint32_t blockId);
  ~ServerBlock() = default;
  ServerBlock(const ServerBlock&) = delete;
  ServerBlock& operator=(const ServerBlock&) = delete;

  // Appends after the current end and extends the running CRC. Does not look at the closed
  // flag. InsufficientMemory (nothing written) when the pages cannot grow.
  Result Write(const void* pData, size_t size);
  // Grows the capacity of an open block to hold size bytes; the size does not change.
  Result Reserve(size_t size);
  void Close() { m_closed.store(true, std::memory_order_release); }
  // Empty and open again; the memory stays.
  void Reset();

  bool IsClosed() const { return m_closed.load(std::memory_order_acquire); }
  uint32_t GetCrc32() const { return m_crc32; }
  uint32_t GetBlockId() const { return m_blockId; }
  size_t GetBlockDataSize() const { return m_size; }
  // One contiguous buffer of GetBlockDataSize() bytes.
  const uint8_t* GetBlockData() const { return reinterpret_cast<const uint8_t*>(m_pages.Data()); }
  // Bytes the pages can hold without growing.
  size_t GetCapacity() const { return m_pages.Capacity() * kServerBlockPageSize; }

  void BeginTransfer();
  void EndTransfer();
  bool HasPendingTransfers() const { return QueryNumPendingTransfers() != 0; }
  uint32_t QueryNumPendingTransfers() const;
  // Success once no transfer is running; NotReady on time-out.
  Result WaitForPendingTransfers(uint32_t timeoutInMs) { return m_noPendingTransfers.Wait(timeoutInMs); }

 private:
  struct Page {
    Page() {}  // left uninitialised: pages are always written before they are read
    uint8_t bytes[kServerBlockPageSize];
  };
  static_assert(sizeof(Page) == kServerBlockPageSize);

  Result GrowToPages(size_t numPages);

  const uint32_t m_blockId;
  size_t m_size = 0;
  uint32_t m_crc32 = 0;
  std::atomic<bool> m_closed{false};
  Vector<Page, kServerBlockInPlacePages> m_pages;

  mutable Platform::Mutex m_pendingMutex;
  uint32_t m_pendingTransfers = 0;
  Platform::Event m_noPendingTransfers{true};
};

class TransferManager {
 public:
  explicit TransferManager(const AllocCb& allocCb);
  // Releases every block still in the table; Destroy must have run.
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Creates the transfer server and registers it with the session manager. Error only when the
  // server cannot be allocated.
  Result Init(IMsgChannel* channel, SessionManager* sessionManager);
  // Unregisters and frees the server.
  void Destroy();

  // A new empty open block under a fresh id; empty when it cannot be allocated.
  SharedPointer<ServerBlock> OpenServerBlock();
  // The registered block with that id, or empty.
  SharedPointer<ServerBlock> GetServerBlock(uint32_t blockId);
  // Removes the block from the table and clears the caller's pointer. Running transfers keep
  // the block alive until they let it go.
  void CloseServerBlock(SharedPointer<ServerBlock>& block);

  IMsgChannel* GetChannel() const { return m_channel; }
  TransferServer* GetServer() const { return m_server; }
  size_t GetBlockCount() const;

 private:
  const AllocCb m_allocCb;
  IMsgChannel* m_channel = nullptr;
  SessionManager* m_sessionManager = nullptr;
  TransferServer* m_server = nullptr;
  Platform::Random m_random;
  mutable Platform::Mutex m_mutex;
  HashMap<uint32_t, SharedPointer<ServerBlock>, 16> m_blocks;
};

}  // namespace TransferProtocol
}  // namespace Tarvek
