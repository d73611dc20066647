#pragma once
// Event streaming on a message channel: the protocol server for protocol 6, one record per
// tool session, and the provider base that modules derive from.
//
// Tool session, as seen by EventServer:
//
//   AcceptSession ─► SessionEstablished ─► pending record ── Subscribe ──► subscribed
//                                               │                          │ Unsubscribe:
//                                               │ session ends             │ provider disabled,
//                                               ▼                          ▼ record released
//                                           released               answered Unavailable
//                                                                  until the session ends
//
// Locks, always taken in this order: the session manager's mutex (held around every protocol
// server callback), the server's lock (provider table, pending and subscribed records), a
// provider's lock (its pending chunks, timer and counters), then a record's pool lock or queue
// lock. Providers write from module threads under their own lock only; everything else runs
// on the channel's update thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "channel/protocol_server.h"
#include "channel/session.h"
#include "platform/hash.h"
#include "platform/platform.h"
#include "platform/vector.h"
#include "protocols/event_protocol.h"

namespace Tarvek {

namespace TransferProtocol {
class TransferManager;
class ServerBlock;
}  // namespace TransferProtocol

namespace EventProtocol {

class EventServer;
class EventServerSession;

inline constexpr size_t kEventChunkSize = 65536;
inline constexpr size_t kMaxPendingSessions = 16;
inline constexpr size_t kMaxPooledChunks = 64;
inline constexpr size_t kMaxChunksFreedPerTrim = 16;
inline constexpr uint64_t kPoolTrimIntervalInMs = 16;

// One 64 KiB allocation; writes that reach the end continue in the next chunk of the write.
struct EventChunk {
  uint32_t dataSize;
  uint8_t data[kEventChunkSize - sizeof(uint32_t)];

  size_t Room() const { return sizeof(data) - dataSize; }
};
static_assert(sizeof(EventChunk) == kEventChunkSize);
static_assert(offsetof(EventChunk, data) == 4);

// Decides which timing token, if any, precedes the next event. Times are the platform's
// counter; tokens carry it shifted right by 5.
class EventTimer {
 public:
  enum class Kind { None, Full, Delta };
  struct Stamp {
    Kind kind;
    uint64_t value;  // Full: counter >> 5; Delta: ticks since the last recorded time >> 5
    uint64_t frequency;
  };

  static constexpr uint64_t kFullTimestampThreshold = 1ull << 53;
  static constexpr uint64_t kMinDeltaTicks = 512;
  static constexpr unsigned kTimestampShift = 5;

  EventTimer();
  EventTimer(const EventTimer&) = delete;
  EventTimer& operator=(const EventTimer&) = delete;

  Stamp CreateTimestamp();
  // The same for a given counter value.
  Stamp CreateTimestampAt(uint64_t counter);
  void Reset();
  uint64_t GetFrequency() const { return m_frequency; }

 private:
  const uint64_t m_frequency;
  uint64_t m_lastCounter = 0;  // 0 = nothing recorded
  Platform::AtomicLock m_lock;
};

// Base of every event source. A provider is registered with one server, enabled by a
// subscription or an update, and writes into chunks lent by its subscribed session.
class BaseEventProvider {
 public:
  virtual uint32_t GetId() const = 0;
  virtual const char* GetName() const = 0;
  virtual const void* GetEventDescriptionData() const = 0;
  virtual uint32_t GetEventDescriptionDataSize() const = 0;
  virtual ~BaseEventProvider();
  BaseEventProvider(const BaseEventProvider&) = delete;
  BaseEventProvider& operator=(const BaseEventProvider&) = delete;

  // Any thread. Unavailable when not registered or (while enabled by an update alone) when no
  // session lends chunks; Rejected when not enabled; InsufficientMemory when no chunk could be
  // had, in which case nothing of the event was written.
  Result WriteEventWithHeader(uint32_t eventId, const void* header, size_t headerSize, const void* data,
                              size_t dataSize);
  Result QueryEventWriteStatus(uint32_t eventId) const;
  ProviderDescriptionHeader GetHeader() const;
  bool IsEnabled() const { return m_enabled.load(std::memory_order_acquire); }
  uint32_t GetNumEvents() const { return m_numEvents; }

  // Runs the flush-timer check unless a writer holds the lock (the update thread never waits).
  void Update();

  static constexpr size_t CalculateWorstCaseSize(size_t size) { return size + kEventWorstCaseOverhead; }

 protected:
  BaseEventProvider(const AllocCb& allocCb, uint32_t numEvents, uint32_t flushIntervalInMs);

  virtual void OnEnable() {}
  virtual void OnDisable() {}

 private:
  friend class EventServer;

  // Server side; called with the server's lock held.
  void AttachServer(EventServer* server) { m_server.store(server, std::memory_order_release); }
  void Unregister();
  void AcquireSession(EventServerSession* session);
  // Flushes, and forgets the session, under the provider lock.
  void ReleaseSession();
  void Enable();
  void Disable();
  EventServerSession* GetSession() const { return m_session; }

  // Caller holds m_lock.
  void FlushLocked();
  Result BeginStreamLocked();
  void WriteBytesLocked(size_t& chunkIndex, const void* bytes, size_t size);
  void GiveBackChunksLocked(size_t firstNewChunk);

  std::atomic<EventServer*> m_server{nullptr};
  EventServerSession* m_session = nullptr;  // written under both the server lock and m_lock
  std::atomic<bool> m_enabled{false};
  const uint32_t m_numEvents;
  EventTimer m_timer;
  const uint32_t m_flushIntervalInMs;
  uint32_t m_eventIndex = 0;
  Platform::AtomicLock m_lock;
  uint64_t m_nextFlushTimeInMs = 0;
  Vector<EventChunk*, 8> m_pendingChunks;  // the last one is being filled
};

// The server's record of one tool session: answers its requests and streams the chunks of
// the provider it subscribed to. Its request state and sending run on the update thread; its
// chunk pool and queue are also touched by writers, each under its own lock.
class EventServerSession {
 public:
  EventServerSession(EventServer* server, const SharedPointer<ISession>& session, const AllocCb& allocCb,
                     TransferProtocol::TransferManager* transferManager);
  ~EventServerSession();
  EventServerSession(const EventServerSession&) = delete;
  EventServerSession& operator=(const EventServerSession&) = delete;

  // One round of request handling and sending; update thread, server lock held.
  void UpdateSession();

  // Chunk pool (writers and update thread).
  Result AllocateChunk(EventChunk** outChunk);
  void FreeChunk(EventChunk* chunk);
  // Queues filled chunks for sending; empty ones go back to the pool.
  void QueueChunks(std::span<EventChunk* const> chunks);

  uint32_t GetSessionId() const { return m_session->GetSessionId(); }
  const SharedPointer<ISession>& GetSession() const { return m_session; }
  uint32_t GetProviderId() const { return m_providerId; }
  bool IsSubscribed() const { return m_subscribed; }
  bool HasUnsubscribed() const { return m_unsubscribed; }
  // For tests: chunks waiting or being sent.
  bool HasQueuedData() const;

 private:
  enum class State : uint32_t { Receive = 0, Process = 1, SendResponse = 2 };

  void ProcessRequest();
  void SendEventData();
  void TrimPool();
  void Answer(size_t payloadSize);
  Result BuildProviderList(uint32_t* outBlockId);
  Result ApplyProviderUpdates();
  bool PopQueuedChunk(EventChunk** outChunk);

  EventServer* const m_server;
  SharedPointer<ISession> m_session;
  const AllocCb m_allocCb;
  TransferProtocol::TransferManager* const m_transferManager;
  SharedPointer<TransferProtocol::ServerBlock> m_updateBlock;
  SharedPointer<TransferProtocol::ServerBlock> m_providerListBlock;

  SizedPayloadContainer m_container;
  State m_state = State::Receive;
  SizedPayloadContainer m_dataUpdate;
  bool m_dataUpdatePending = false;
  EventChunk* m_currentChunk = nullptr;
  size_t m_chunkOffset = 0;
  uint32_t m_providerId = 0;
  bool m_subscribed = false;
  bool m_unsubscribed = false;

  Platform::AtomicLock m_poolLock;
  Vector<EventChunk*, kMaxPooledChunks + 1> m_pool;
  mutable Platform::AtomicLock m_queueLock;
  Vector<EventChunk*, 16> m_queue;
  size_t m_queueHead = 0;
  uint64_t m_nextTrimTimeInMs = 0;

  friend class EventServer;
};

// Protocol server for protocol 6 on one message channel.
class EventServer final : public BaseProtocolServer {
 public:
  // Records get the channel's allocation callbacks and transfer manager.
  explicit EventServer(IMsgChannel* channel);
  // The same with both given, for a server driven without a channel.
  EventServer(IMsgChannel* channel, const AllocCb& allocCb,
              TransferProtocol::TransferManager* transferManager);
  ~EventServer() override;
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  Result RegisterProvider(BaseEventProvider* provider);
  Result UnregisterProvider(BaseEventProvider* provider);

  bool AcceptSession(const SharedPointer<ISession>& session) override;
  void SessionEstablished(const SharedPointer<ISession>& session) override;
  void UpdateSession(const SharedPointer<ISession>& session) override;
  void SessionTerminated(const SharedPointer<ISession>& session, Result reason) override;

  // Record side; called from a record's update, with the server's lock held.
  Result AssignSessionToProvider(EventServerSession* record, uint32_t providerId);
  void UnassignSessionFromProvider(EventServerSession* record, uint32_t providerId);
  Result ApplyProviderUpdate(const ProviderUpdateHeader& header);
  // Writes the provider list into a block; InsufficientMemory when the block cannot grow.
  Result WriteProviderList(TransferProtocol::ServerBlock& block);

 private:
  BaseEventProvider* FindProviderLocked(uint32_t providerId);
  void DestroyRecord(EventServerSession* record);
  bool RemovePendingLocked(EventServerSession* record);

  const AllocCb m_allocCb;
  TransferProtocol::TransferManager* const m_transferManager;
  HashMap<uint32_t, BaseEventProvider*, 16> m_providers;
  EventServerSession* m_pending[kMaxPendingSessions] = {};
  size_t m_numPending = 0;
  Platform::AtomicLock m_lock;
};

}  // namespace EventProtocol
}  // namespace Tarvek
