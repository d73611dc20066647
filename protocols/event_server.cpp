/*
 * Collects events from providers into heap chunks and streams them to a subscribed session. A
 * provider writer reserves enough chunk room under its lock, then writes timing, data-token and
 * payload bytes across the chunks. It flushes the chunks to its session's queue on a timer, on
 * disable or on release. Each EventServerSession runs a receive, process, respond state machine.
 * While no request is waiting, it drains queued chunks as EventDataUpdate payloads of at most 1380
 * bytes. EventServer holds sessions as pending records until a subscribe ties one to a provider,
 * and its m_lock covers every record and provider lookup.
 */
#include "protocols/event_server.h"

#include <algorithm>
#include <cstring>

#include "channel/msg_channel.h"
#include "protocols/transfer_manager.h"

namespace Tarvek::EventProtocol {

using Platform::LockGuard;

// ---------------------------------------------------------------------------------------------
// EventTimer

EventTimer::EventTimer() : m_frequency(Platform::QueryTimestampFrequency()) {}

EventTimer::Stamp EventTimer::CreateTimestamp() { return CreateTimestampAt(Platform::QueryTimestamp()); }

// Chooses the cheapest timing token for the counter. A Full stamp is made on the first call after
// Reset, when the counter goes backwards, or when the gap reaches kFullTimestampThreshold. A Delta
// stamp is made when the gap is at least kMinDeltaTicks. Values are shifted right by
// kTimestampShift before use.
EventTimer::Stamp EventTimer::CreateTimestampAt(uint64_t counter) {
  LockGuard guard(m_lock);
  const uint64_t difference = counter - m_lastCounter;
  // The unsigned difference wraps when the counter moves backwards, which is why counter <
  // m_lastCounter is tested on its own.
  if (m_lastCounter == 0 || counter < m_lastCounter || difference >= kFullTimestampThreshold) {
    m_lastCounter = counter;
    return {Kind::Full, counter >> kTimestampShift, m_frequency};
  }
  if (difference >= kMinDeltaTicks) {
    m_lastCounter = counter;
    return {Kind::Delta, difference >> kTimestampShift, m_frequency};
  }
  // Left unrecorded, so the time is accounted for in the next delta.
  return {Kind::None, 0, m_frequency};
}

// Forces the next stamp to be Full, which BeginStreamLocked relies on for the provider token.
void EventTimer::Reset() {
  LockGuard guard(m_lock);
  m_lastCounter = 0;
}

// ---------------------------------------------------------------------------------------------
// BaseEventProvider

BaseEventProvider::BaseEventProvider(const AllocCb& allocCb, uint32_t numEvents, uint32_t flushIntervalInMs)
    : m_numEvents(numEvents), m_flushIntervalInMs(flushIntervalInMs), m_pendingChunks(allocCb) {}

BaseEventProvider::~BaseEventProvider() = default;

// The event id is ignored; status depends only on registration and the enable flag.
Result BaseEventProvider::QueryEventWriteStatus(uint32_t) const {
  if (m_server.load(std::memory_order_acquire) == nullptr) return Result::Unavailable;
  return IsEnabled() ? Result::Success : Result::Rejected;
}

ProviderDescriptionHeader BaseEventProvider::GetHeader() const {
  ProviderDescriptionHeader header = {};
  header.providerId = GetId();
  header.numEvents = m_numEvents;
  header.eventDescriptionDataSize = GetEventDescriptionDataSize();
  header.isEnabled = IsEnabled() ? 1 : 0;
  header.isSupported = 1;
  return header;
}

// The first two checks run without the lock so writers to an unused provider return quickly.
Result BaseEventProvider::WriteEventWithHeader(uint32_t eventId, const void* header, size_t headerSize,
                                               const void* data, size_t dataSize) {
  if (m_server.load(std::memory_order_acquire) == nullptr) return Result::Unavailable;
  if (!IsEnabled()) return Result::Rejected;

  LockGuard guard(m_lock);
  // The index is taken before the re-checks, so a rejected write still uses up an index.
  const uint32_t eventIndex = m_eventIndex++;
  // The flag and the session may have changed while this writer waited for the lock.
  if (!IsEnabled()) return Result::Rejected;
  if (m_session == nullptr) return Result::Unavailable;

  const size_t payloadSize = headerSize + dataSize;
  // Room is reserved up front for the worst-case timing token, the data token and the payload. The
  // byte writes that follow therefore never run out of chunk space.
  const size_t needed = CalculateWorstCaseSize(payloadSize);
  // Recorded before BeginStreamLocked, so a failure also gives back a chunk that was just begun.
  // The next write then starts the stream again with a fresh provider token.
  const size_t firstNewChunk = m_pendingChunks.Size();
  if (m_pendingChunks.IsEmpty()) {
    const Result result = BeginStreamLocked();
    if (result != Result::Success) return result;
  }
  // Writing resumes in the last pending chunk. Each chunk added in the loop below extends the room
  // that the writes may spill into.
  size_t chunkIndex = m_pendingChunks.Size() - 1;
  size_t room = m_pendingChunks.Back()->Room();
  while (room < needed) {
    EventChunk* chunk = nullptr;
    if (m_session->AllocateChunk(&chunk) != Result::Success) {
      GiveBackChunksLocked(firstNewChunk);
      return Result::InsufficientMemory;
    }
    if (!m_pendingChunks.PushBack(chunk)) {
      m_session->FreeChunk(chunk);
      GiveBackChunksLocked(firstNewChunk);
      return Result::InsufficientMemory;
    }
    room += chunk->Room();
  }

  const EventTimer::Stamp stamp = m_timer.CreateTimestamp();
  if (stamp.kind == EventTimer::Kind::Full) {
    uint8_t token[kTimestampTokenSize];
    WriteBytesLocked(chunkIndex, token, EncodeTimestampToken({stamp.frequency, stamp.value}, token));
  } else if (stamp.kind == EventTimer::Kind::Delta) {
    uint8_t token[kMaxTimeDeltaTokenSize];
    WriteBytesLocked(chunkIndex, token, EncodeTimeDeltaToken(stamp.value, token));
  }
  uint8_t dataToken[kDataTokenSize];
  WriteBytesLocked(chunkIndex, dataToken, EncodeDataToken({eventId, eventIndex, payloadSize}, dataToken));
  WriteBytesLocked(chunkIndex, header, headerSize);
  WriteBytesLocked(chunkIndex, data, dataSize);

  // Flushing empties the pending list, so the next event begins a new stream headed by a provider
  // token and a Full timestamp.
  if (m_flushIntervalInMs != 0) {
    const uint64_t now = Platform::GetCurrentTimeInMs();
    if (now >= m_nextFlushTimeInMs) {
      m_nextFlushTimeInMs = now + m_flushIntervalInMs;
      FlushLocked();
    }
  }
  return Result::Success;
}

// Every stream starts with a provider token carrying a Full stamp. m_timer is reset first so that
// the stamp cannot be a Delta or None.
Result BaseEventProvider::BeginStreamLocked() {
  EventChunk* chunk = nullptr;
  if (m_session->AllocateChunk(&chunk) != Result::Success) return Result::InsufficientMemory;
  if (!m_pendingChunks.PushBack(chunk)) {
    m_session->FreeChunk(chunk);
    return Result::InsufficientMemory;
  }
  m_timer.Reset();
  const EventTimer::Stamp stamp = m_timer.CreateTimestamp();
  uint8_t token[kProviderTokenSize];
  size_t chunkIndex = 0;
  WriteBytesLocked(chunkIndex, token, EncodeProviderToken({GetId(), 0, stamp.frequency, stamp.value}, token));
  return Result::Success;
}

// Copies bytes across chunks, moving chunkIndex on whenever a chunk is full. The caller's
// reservation guarantees the index stays within m_pendingChunks. chunkIndex is passed by reference
// so consecutive writes continue where the last one stopped.
void BaseEventProvider::WriteBytesLocked(size_t& chunkIndex, const void* bytes, size_t size) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    EventChunk* chunk = m_pendingChunks[chunkIndex];
    const size_t part = std::min(size, chunk->Room());
    if (part == 0) {
      ++chunkIndex;
      continue;
    }
    memcpy(chunk->data + chunk->dataSize, in, part);
    chunk->dataSize += static_cast<uint32_t>(part);
    in += part;
    size -= part;
  }
}

// Frees chunks from the back until only those that existed before the failed write remain.
void BaseEventProvider::GiveBackChunksLocked(size_t firstNewChunk) {
  while (m_pendingChunks.Size() > firstNewChunk) {
    m_session->FreeChunk(m_pendingChunks.Back());
    m_pendingChunks.PopBack();
  }
}

// Hands the chunk pointers to the session queue, which takes ownership. Clear keeps the vector's
// capacity for the next stream.
void BaseEventProvider::FlushLocked() {
  if (m_pendingChunks.IsEmpty() || m_session == nullptr) return;
  m_session->QueueChunks({m_pendingChunks.Data(), m_pendingChunks.Size()});
  m_pendingChunks.Clear();
}

// TryLock keeps the polling thread from blocking on a writer; a busy provider just skips this
// flush check.
void BaseEventProvider::Update() {
  if (!m_lock.TryLock()) return;
  if (m_flushIntervalInMs != 0) {
    const uint64_t now = Platform::GetCurrentTimeInMs();
    if (now >= m_nextFlushTimeInMs) {
      m_nextFlushTimeInMs = now + m_flushIntervalInMs;
      FlushLocked();
    }
  }
  m_lock.Unlock();
}

// Pending events are flushed before the server pointer is cleared. Later writes then return
// Unavailable.
void BaseEventProvider::Unregister() {
  LockGuard guard(m_lock);
  FlushLocked();
  m_server.store(nullptr, std::memory_order_release);
}

void BaseEventProvider::AcquireSession(EventServerSession* session) {
  LockGuard guard(m_lock);
  m_session = session;
}

void BaseEventProvider::ReleaseSession() {
  LockGuard guard(m_lock);
  FlushLocked();
  m_session = nullptr;
}

// OnEnable runs after the flag is set and without the lock.
void BaseEventProvider::Enable() {
  if (IsEnabled()) return;
  m_enabled.store(true, std::memory_order_release);
  OnEnable();
}

// Events already collected are flushed to the session before the flag drops, so they still get
// sent.
void BaseEventProvider::Disable() {
  if (!IsEnabled()) return;
  {
    LockGuard guard(m_lock);
    FlushLocked();
    m_enabled.store(false, std::memory_order_release);
  }
  OnDisable();
}

// ---------------------------------------------------------------------------------------------
// EventServerSession

EventServerSession::EventServerSession(EventServer* server, const SharedPointer<ISession>& session,
                                       const AllocCb& allocCb,
                                       TransferProtocol::TransferManager* transferManager)
    : m_server(server),
      m_session(session),
      m_allocCb(allocCb),
      m_transferManager(transferManager),
      m_pool(allocCb),
      m_queue(allocCb) {
  m_container.payloadSize = 0;
  m_dataUpdate.payloadSize = 0;
}

// Only queue entries from m_queueHead onwards are still owned here; earlier ones were popped
// already. Both transfer blocks are closed when a manager exists.
EventServerSession::~EventServerSession() {
  if (m_currentChunk != nullptr) m_allocCb.Free(m_currentChunk);
  for (size_t i = m_queueHead; i < m_queue.Size(); ++i) m_allocCb.Free(m_queue[i]);
  for (EventChunk* chunk : m_pool) m_allocCb.Free(chunk);
  // Blocks left in the manager's table would outlive the session for nothing.
  if (m_transferManager != nullptr) {
    m_transferManager->CloseServerBlock(m_updateBlock);
    m_transferManager->CloseServerBlock(m_providerListBlock);
  }
}

// The pool is touched only under m_poolLock, and heap allocation happens outside it. dataSize is
// reset because pooled chunks keep their old contents.
Result EventServerSession::AllocateChunk(EventChunk** outChunk) {
  EventChunk* chunk = nullptr;
  {
    LockGuard guard(m_poolLock);
    if (!m_pool.IsEmpty()) {
      chunk = m_pool.Back();
      m_pool.PopBack();
    }
  }
  if (chunk == nullptr) {
    chunk = static_cast<EventChunk*>(m_allocCb.Alloc(sizeof(EventChunk), false));
    if (chunk == nullptr) return Result::InsufficientMemory;
  }
  chunk->dataSize = 0;
  *outChunk = chunk;
  return Result::Success;
}

// The chunk is kept while the pool holds at most kMaxPooledChunks entries. It is freed instead
// when the pool is larger or the append fails.
void EventServerSession::FreeChunk(EventChunk* chunk) {
  {
    LockGuard guard(m_poolLock);
    if (m_pool.Size() <= kMaxPooledChunks && m_pool.PushBack(chunk)) return;
  }
  m_allocCb.Free(chunk);
}

// Empty chunks go back to the pool before m_queueLock is taken, so the pool lock is never held
// inside the queue lock here. Non-empty chunks keep their order.
void EventServerSession::QueueChunks(std::span<EventChunk* const> chunks) {
  for (EventChunk* chunk : chunks) {
    if (chunk->dataSize == 0) FreeChunk(chunk);
  }
  LockGuard guard(m_queueLock);
  for (EventChunk* chunk : chunks) {
    // Only an exhausted heap refuses the append; the chunk's events are then lost.
    if (chunk->dataSize != 0 && !m_queue.PushBack(chunk)) m_allocCb.Free(chunk);
  }
}

// The queue is a head index over a vector. Once the head reaches the end, the vector is cleared
// and the head reset. For example, with 3 entries the head goes 0, 1, 2, 3, and the clear happens
// after the third pop.
bool EventServerSession::PopQueuedChunk(EventChunk** outChunk) {
  LockGuard guard(m_queueLock);
  if (m_queueHead == m_queue.Size()) return false;
  *outChunk = m_queue[m_queueHead++];
  if (m_queueHead == m_queue.Size()) {
    m_queue.Clear();
    m_queueHead = 0;
  }
  return true;
}

bool EventServerSession::HasQueuedData() const {
  LockGuard guard(m_queueLock);
  return m_dataUpdatePending || m_currentChunk != nullptr || m_queueHead != m_queue.Size();
}

// Event data is sent only while no request is waiting (ReceivePayload gives NotReady); other
// receive results do nothing. A received request can be processed and answered in the same call. A
// failed send is retried on later calls before receiving again.
void EventServerSession::UpdateSession() {
  if (m_state == State::Receive) {
    const Result result = m_session->ReceivePayload(&m_container, 0);
    if (result == Result::Success) {
      m_state = State::Process;
    } else if (result == Result::NotReady) {
      SendEventData();
    }
  }
  if (m_state == State::Process) {
    ProcessRequest();
  }
  if (m_state == State::SendResponse) {
    if (m_session->SendPayload(m_container, 0) == Result::Success) m_state = State::Receive;
  }
  TrimPool();
}

void EventServerSession::Answer(size_t payloadSize) {
  m_container.payloadSize = static_cast<uint32_t>(payloadSize);
  m_state = State::SendResponse;
}

// The answer is encoded into the same payload buffer that holds the request. Every decode from
// request therefore happens before the matching encode.
void EventServerSession::ProcessRequest() {
  const std::span<const uint8_t> request(m_container.payload, m_container.payloadSize);
  const std::span<uint8_t> out(m_container.payload);
  EventMessage id = EventMessage::Unknown;
  if (DecodeMessageId(request, id) != Result::Success) {
    m_state = State::Receive;
    return;
  }
  switch (id) {
    case EventMessage::QueryProvidersRequest: {
      uint32_t blockId = 0;
      const Result result = BuildProviderList(&blockId);
      // Answered even on failure, with block id 0.
      Answer(EncodeBlockResponse(EventMessage::QueryProvidersResponse, result, blockId, out));
      return;
    }
    case EventMessage::AllocateProviderUpdatesRequest: {
      // One update block is opened per session and reused by later pushes.
      if (m_updateBlock.IsNull() && m_transferManager != nullptr) {
        m_updateBlock = m_transferManager->OpenServerBlock();
      }
      const bool open = !m_updateBlock.IsNull();
      Answer(EncodeBlockResponse(EventMessage::AllocateProviderUpdatesResponse,
                                 open ? Result::Success : Result::Error,
                                 open ? m_updateBlock->GetBlockId() : 0, out));
      return;
    }
    case EventMessage::ApplyProviderUpdatesRequest: {
      const Result result = ApplyProviderUpdates();
      Answer(EncodeResultResponse(EventMessage::ApplyProviderUpdatesResponse, result, out));
      return;
    }
    case EventMessage::SubscribeToProviderRequest: {
      uint32_t providerId = 0;
      Result result = DecodeU32Argument(request, providerId);
      if (result == Result::Success) result = m_server->AssignSessionToProvider(this, providerId);
      Answer(EncodeResultResponse(EventMessage::SubscribeToProviderResponse, result, out));
      return;
    }
    // Unsubscribe gets no answer. The flag it leads to makes EventServer destroy this record.
    case EventMessage::UnsubscribeFromProviderRequest:
      if (m_subscribed) m_server->UnassignSessionFromProvider(this, m_providerId);
      m_state = State::Receive;
      return;
    default:
      // Answers and ids this server does not know are dropped; the session stays served.
      m_state = State::Receive;
      return;
  }
}

// The previous list block is closed first. On a write failure the new block is closed too, so no
// half-written list stays open.
Result EventServerSession::BuildProviderList(uint32_t* outBlockId) {
  *outBlockId = 0;
  if (m_transferManager == nullptr) return Result::InsufficientMemory;
  // Only the latest list stays pullable; older ones would pile up in the manager's table.
  m_transferManager->CloseServerBlock(m_providerListBlock);
  SharedPointer<TransferProtocol::ServerBlock> block = m_transferManager->OpenServerBlock();
  if (block.IsNull()) return Result::InsufficientMemory;
  const Result result = m_server->WriteProviderList(*block);
  if (result != Result::Success) {
    m_transferManager->CloseServerBlock(block);
    return result;
  }
  block->Close();
  *outBlockId = block->GetBlockId();
  m_providerListBlock = std::move(block);
  return Result::Success;
}

// Updates are applied in order until the first malformed record or unknown provider. Earlier
// updates stay applied. An empty block returns Success, and the block is reset each time so the
// next push starts empty.
Result EventServerSession::ApplyProviderUpdates() {
  if (m_updateBlock.IsNull()) return Result::Error;
  ProviderUpdateReader reader({m_updateBlock->GetBlockData(), m_updateBlock->GetBlockDataSize()});
  Result result = Result::Success;
  for (;;) {
    ProviderUpdateHeader header;
    const Result next = reader.Next(header);
    if (next == Result::EndOfStream) break;
    result = (next == Result::Success) ? m_server->ApplyProviderUpdate(header) : Result::Error;
    if (result != Result::Success) break;
  }
  m_updateBlock->Reset();
  return result;
}

// m_chunkOffset has already moved past a pending update, so it is resent first before reading on.
// A chunk of 3000 bytes goes out as 1380, 1380 and 240 bytes. Each chunk returns to the pool once
// it is fully sent.
void EventServerSession::SendEventData() {
  if (m_dataUpdatePending) {
    if (m_session->SendPayload(m_dataUpdate, 0) != Result::Success) return;
    m_dataUpdatePending = false;
  }
  for (;;) {
    if (m_currentChunk == nullptr) {
      if (!PopQueuedChunk(&m_currentChunk)) return;
      m_chunkOffset = 0;
    }
    while (m_chunkOffset < m_currentChunk->dataSize) {
      const size_t count = std::min<size_t>(kMaxEventDataPerUpdate, m_currentChunk->dataSize - m_chunkOffset);
      m_dataUpdate.payloadSize = static_cast<uint32_t>(
          EncodeEventDataUpdate({m_currentChunk->data + m_chunkOffset, count}, m_dataUpdate.payload));
      m_chunkOffset += count;
      if (m_session->SendPayload(m_dataUpdate, 0) != Result::Success) {
        m_dataUpdatePending = true;
        return;
      }
    }
    FreeChunk(m_currentChunk);
    m_currentChunk = nullptr;
  }
}

// Runs at most once per kPoolTrimIntervalInMs. It skips when the pool lock is busy and frees at
// most kMaxChunksFreedPerTrim chunks above kMaxPooledChunks.
void EventServerSession::TrimPool() {
  const uint64_t now = Platform::GetCurrentTimeInMs();
  if (now < m_nextTrimTimeInMs) return;
  m_nextTrimTimeInMs = now + kPoolTrimIntervalInMs;
  if (!m_poolLock.TryLock()) return;
  for (size_t freed = 0; m_pool.Size() > kMaxPooledChunks && freed < kMaxChunksFreedPerTrim; ++freed) {
    m_allocCb.Free(m_pool.Back());
    m_pool.PopBack();
  }
  m_poolLock.Unlock();
}

// ---------------------------------------------------------------------------------------------
// EventServer

EventServer::EventServer(IMsgChannel* channel)
    : EventServer(channel, channel->GetAllocCb(), channel->GetTransferManager()) {}

EventServer::EventServer(IMsgChannel* channel, const AllocCb& allocCb,
                         TransferProtocol::TransferManager* transferManager)
    : BaseProtocolServer(channel, kProtocol, kMinVersion, kMaxVersion),
      m_allocCb(allocCb),
      m_transferManager(transferManager),
      m_providers(m_allocCb) {}

// ReleaseSession flushes a provider's events into its record just before the record is destroyed,
// along with its queue.
EventServer::~EventServer() {
  LockGuard guard(m_lock);
  for (auto& entry : m_providers) {
    BaseEventProvider* provider = entry.value;
    EventServerSession* record = provider->GetSession();
    provider->ReleaseSession();
    provider->Unregister();
    DestroyRecord(record);
  }
  m_providers.Clear();
  for (size_t i = 0; i < m_numPending; ++i) DestroyRecord(m_pending[i]);
  m_numPending = 0;
}

// Provider ids must be unique. A duplicate gives Error, and any other insert failure gives
// InsufficientMemory.
Result EventServer::RegisterProvider(BaseEventProvider* provider) {
  if (provider == nullptr) return Result::InvalidParameter;
  LockGuard guard(m_lock);
  const Result result = m_providers.Insert(provider->GetId(), provider);
  if (result == Result::EntryExists) return Result::Error;
  if (result != Result::Success) return Result::InsufficientMemory;
  provider->AttachServer(this);
  return Result::Success;
}

Result EventServer::UnregisterProvider(BaseEventProvider* provider) {
  if (provider == nullptr) return Result::InvalidParameter;
  LockGuard guard(m_lock);
  BaseEventProvider** entry = m_providers.Find(provider->GetId());
  // The id must map to this very provider object, not just to the same id.
  if (entry == nullptr || *entry != provider) return Result::Error;
  EventServerSession* record = provider->GetSession();
  // Unregister flushes and clears the server pointer before the session goes away. The record is
  // then destroyed and the map entry removed.
  provider->Unregister();
  provider->ReleaseSession();
  DestroyRecord(record);
  m_providers.Remove(provider->GetId());
  return Result::Success;
}

BaseEventProvider* EventServer::FindProviderLocked(uint32_t providerId) {
  BaseEventProvider** entry = m_providers.Find(providerId);
  return (entry != nullptr) ? *entry : nullptr;
}

// Swaps the last entry into the hole, so pending order is not kept.
bool EventServer::RemovePendingLocked(EventServerSession* record) {
  for (size_t i = 0; i < m_numPending; ++i) {
    if (m_pending[i] == record) {
      m_pending[i] = m_pending[--m_numPending];
      m_pending[m_numPending] = nullptr;
      return true;
    }
  }
  return false;
}

void EventServer::DestroyRecord(EventServerSession* record) {
  if (record == nullptr) return;
  // The session may outlive its record; leave no dangling user data behind.
  if (record->GetSession()->GetUserData() == record) record->GetSession()->SetUserData(nullptr);
  Destroy(record, m_allocCb);
}

// Accepts only while pending slots remain and at least one registered provider has no session.
// With no providers it refuses.
bool EventServer::AcceptSession(const SharedPointer<ISession>&) {
  LockGuard guard(m_lock);
  if (m_numPending >= kMaxPendingSessions) return false;
  for (const auto& entry : m_providers) {
    if (entry.value->GetSession() == nullptr) return true;
  }
  return false;
}

void EventServer::SessionEstablished(const SharedPointer<ISession>& session) {
  LockGuard guard(m_lock);
  // Several sessions may pass AcceptSession before any is established.
  if (m_numPending >= kMaxPendingSessions) return;
  EventServerSession* record =
      TK_NEW(EventServerSession, m_allocCb)(this, session, m_allocCb, m_transferManager);
  // When allocation fails the session gets no record. Its later updates are then answered with
  // Unavailable.
  if (record == nullptr) return;
  session->SetUserData(record);
  m_pending[m_numPending++] = record;
}

// Subscribed records are found through the providers, and pending ones through m_pending. Requests
// are processed under m_lock, so the Locked helpers reached from ProcessRequest have it held.
void EventServer::UpdateSession(const SharedPointer<ISession>& session) {
  LockGuard guard(m_lock);
  const uint32_t sessionId = session->GetSessionId();
  BaseEventProvider* subscribedProvider = nullptr;
  for (auto& entry : m_providers) {
    EventServerSession* record = entry.value->GetSession();
    if (record != nullptr && record->GetSessionId() == sessionId) {
      subscribedProvider = entry.value;
      break;
    }
  }
  EventServerSession* record = nullptr;
  if (subscribedProvider != nullptr) {
    // Lets the provider's flush timer run before its session sends data.
    subscribedProvider->Update();
    record = subscribedProvider->GetSession();
  } else {
    for (size_t i = 0; i < m_numPending && record == nullptr; ++i) {
      if (m_pending[i]->GetSessionId() == sessionId) record = m_pending[i];
    }
  }
  // A session without a record gets a SubscribeToProviderResponse carrying Unavailable, whatever
  // it sent.
  if (record == nullptr) {
    SizedPayloadContainer answer;
    answer.payloadSize = static_cast<uint32_t>(
        EncodeResultResponse(EventMessage::SubscribeToProviderResponse, Result::Unavailable, answer.payload));
    TK_UNHANDLED_RESULT(SendPayload(session, answer, 0));
    return;
  }
  record->UpdateSession();
  // Released right away: nothing can reach an unsubscribed record any more.
  if (record->HasUnsubscribed()) DestroyRecord(record);
}

void EventServer::SessionTerminated(const SharedPointer<ISession>& session, Result) {
  LockGuard guard(m_lock);
  const uint32_t sessionId = session->GetSessionId();
  // Returns right after RemovePendingLocked, so the swap it does never disturbs this loop.
  for (size_t i = 0; i < m_numPending; ++i) {
    EventServerSession* record = m_pending[i];
    if (record->GetSessionId() == sessionId) {
      RemovePendingLocked(record);
      DestroyRecord(record);
      return;
    }
  }
  for (auto& entry : m_providers) {
    BaseEventProvider* provider = entry.value;
    EventServerSession* record = provider->GetSession();
    if (record != nullptr && record->GetSessionId() == sessionId) {
      // Disable flushes into the record and then ReleaseSession clears the pointer. The queued
      // chunks are freed with the record.
      provider->Disable();
      provider->ReleaseSession();
      DestroyRecord(record);
      return;
    }
  }
}

Result EventServer::AssignSessionToProvider(EventServerSession* record, uint32_t providerId) {
  BaseEventProvider* provider = FindProviderLocked(providerId);
  // One subscription per session: a second one would leave two providers writing to it.
  if (provider == nullptr || provider->GetSession() != nullptr || record->m_subscribed) {
    return Result::Unavailable;
  }
  // The session is attached before Enable, so a writer that sees the flag also finds the session.
  provider->AcquireSession(record);
  provider->Enable();
  record->m_providerId = providerId;
  record->m_subscribed = true;
  RemovePendingLocked(record);
  return Result::Success;
}

void EventServer::UnassignSessionFromProvider(EventServerSession* record, uint32_t providerId) {
  BaseEventProvider* provider = FindProviderLocked(providerId);
  // Only the provider that holds this record can be unassigned; any other id is ignored.
  if (provider == nullptr || provider->GetSession() != record) return;
  provider->Disable();
  provider->ReleaseSession();
  record->m_subscribed = false;
  record->m_unsubscribed = true;
}

// An unknown provider id gives Error, which stops ApplyProviderUpdates.
Result EventServer::ApplyProviderUpdate(const ProviderUpdateHeader& header) {
  BaseEventProvider* provider = FindProviderLocked(header.providerId);
  if (provider == nullptr) return Result::Error;
  if (header.isEnabled != 0) {
    provider->Enable();
  } else {
    provider->Disable();
  }
  return Result::Success;
}

// Writes the count, then each provider's description header, zero state words in pieces of up to
// 64 bytes, and its description data. For example, 100 events give 16 zero bytes. The first failed
// write stops the list, and any failure is reported as InsufficientMemory.
Result EventServer::WriteProviderList(TransferProtocol::ServerBlock& block) {
  uint8_t listHeader[4];
  Result result = block.Write(listHeader, EncodeQueryProvidersResponseHeader(
                                              {static_cast<uint32_t>(m_providers.Size())}, listHeader));
  static constexpr uint8_t kZeroWords[64] = {};
  for (const auto& entry : m_providers) {
    if (result != Result::Success) break;
    const BaseEventProvider* provider = entry.value;
    uint8_t description[16];
    result = block.Write(description, EncodeProviderDescriptionHeader(provider->GetHeader(), description));
    // The event-state bits are kept zero.
    size_t stateBytes = size_t{EventStateWordCount(provider->GetNumEvents())} * 4;
    while (stateBytes > 0 && result == Result::Success) {
      const size_t part = std::min(stateBytes, sizeof(kZeroWords));
      result = block.Write(kZeroWords, part);
      stateBytes -= part;
    }
    const uint32_t descriptionSize = provider->GetEventDescriptionDataSize();
    if (descriptionSize != 0 && result == Result::Success) {
      result = block.Write(provider->GetEventDescriptionData(), descriptionSize);
    }
  }
  return (result == Result::Success) ? Result::Success : Result::InsufficientMemory;
}

}  // namespace Tarvek::EventProtocol
