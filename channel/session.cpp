/*
 * Runs one end of a reliable, windowed session over an IMsgChannel, with kWindowSize send slots
 * and receive slots each indexed by sequence modulo the window. Application threads call Send and
 * Receive, which block on the waitable counters m_freeSendSlots and m_readyMessages. The update
 * thread calls HandleMessage for each incoming message and Update on each pass to send delayed
 * Acks, retransmit, advance a close and decide when the session leaves the table. Send state is
 * guarded by m_sendLock and receive state by m_receiveLock, and control messages are written only
 * after the receive lock is released. A client starts with Connect, a server end with BindToServer
 * followed by the peer's Syn.
 */
#include "channel/session.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

#include "channel/msg_channel.h"
#include "channel/protocol_server.h"
#include "platform/clock.h"

namespace Tarvek {

using SessionProtocol::kWindowSize;
using SessionProtocol::SessionMessage;

namespace {

// Longest wait for a free send slot when queuing a Syn, SynAck or Fin.
constexpr uint32_t kHandshakeSlotTimeoutMs = 1000;
// Ceiling of the receive room advertised to the peer; unread in-order messages are subtracted from
// it.
constexpr uint16_t kMaxAdvertisedWindow = 64;
// Once more than this many resend passes pass without the oldest message being acknowledged,
// UpdateSendWindow closes the session with NotReady.
constexpr uint8_t kMaxRetransmissionPasses = 5;
// Floor of the back-off base; with a round-trip estimate of 20 ms the base is 100, so the first
// resend waits 200 ms.
constexpr float kMinRetransmitBaseMs = 100.0f;
// Cap on the back-off; with a base of 300 and three passes, 16 × 300 = 4800 is cut to 2000.
constexpr uint64_t kMaxRetransmitTimeoutMs = 2000;
// An immediate Ack goes out once more than this many in-order messages wait for one.
constexpr uint64_t kAckBacklog = 4;

// Inclusive comparison of the underlying values, so every range test depends on the declaration
// order of SessionState.
bool InRange(SessionState state, SessionState low, SessionState high) {
  return static_cast<uint32_t>(state) >= static_cast<uint32_t>(low) &&
         static_cast<uint32_t>(state) <= static_cast<uint32_t>(high);
}

}  // namespace

// Without a channel the own client id is 0. All kWindowSize send slots start free and no message
// is ready to read.
Session::Session(IMsgChannel* channel, SessionType type, uint8_t protocol, const char* name)
    : m_channel(channel),
      m_type(type),
      m_protocol(protocol),
      m_ownClientId(channel != nullptr ? channel->GetClientId() : 0),
      m_freeSendSlots(kWindowSize, kWindowSize),
      m_readyMessages(0, kWindowSize),
      m_connected(false),
      m_disconnected(false) {
  if (name != nullptr) {
    std::strncpy(m_name, name, kMaxSessionNameLength);
  }
  for (auto& slot : m_sendSlots) {
    slot.sequence = 0;
    slot.lastSentMs = 0;
    slot.pending = false;
  }
  for (auto& slot : m_receiveSlots) {
    slot.sequence = 0;
    slot.present = false;
  }
}

// Success means only that the message was queued; delivery is confirmed later by ProcessAck
// freeing its slot.
Result Session::Send(uint32_t size, const void* data, uint32_t timeoutInMs) {
  if (GetState() == SessionState::Closed) {
    return Result::Error;
  }
  if (size > kMaxPayloadSize) {
    return Result::InsufficientMemory;
  }
  return QueueMessage(SessionMessage::Data, data, size, timeoutInMs);
}

// Refused before the handshake is complete (states Closed through SynReceived). Messages are read
// strictly in sequence order from the slot at m_readPosition.
Result Session::Receive(uint32_t bufferSize, void* buffer, uint32_t* outSize, uint32_t timeoutInMs) {
  if (InRange(GetState(), SessionState::Closed, SessionState::SynReceived)) {
    return Result::Error;
  }
  const Result waited = m_readyMessages.Wait(timeoutInMs);
  if (GetState() == SessionState::Closed) {
    return Result::EndOfStream;
  }
  if (waited != Result::Success) {
    return waited;
  }
  Platform::LockGuard<Platform::AtomicLock> guard(m_receiveLock);
  ReceiveSlot& slot = m_receiveSlots[m_readPosition % kWindowSize];
  if (!slot.present || slot.sequence != m_readPosition) {
    // The ready count and the window disagree only if a close raced the wait.
    TK_UNHANDLED_RESULT(m_readyMessages.Signal());
    return Result::NotReady;
  }
  Result result;
  const MessageHeader& header = slot.message.header;
  if (header.messageId == static_cast<uint8_t>(SessionMessage::Fin)) {
    SetState(SessionState::Closed);
    result = Result::EndOfStream;
  } else {
    // The message stays in its slot and the ready count is restored, so a retry with a larger
    // buffer returns it.
    if (header.payloadSize > bufferSize) {
      TK_UNHANDLED_RESULT(m_readyMessages.Signal());
      return Result::InsufficientMemory;
    }
    if (header.payloadSize > 0) {
      std::memcpy(buffer, slot.message.payload, header.payloadSize);
    }
    if (outSize != nullptr) {
      *outSize = header.payloadSize;
    }
    result = Result::Success;
  }
  // Freeing the slot and advancing the read position enlarge the room advertised with the next
  // outgoing message.
  slot.present = false;
  ++m_readPosition;
  ComputeAdvertisedWindowLocked();
  return result;
}

// Only a closed client with nonzero peer and session ids may connect. The session id set here is
// replaced by the server's on SynAck, and the lowest version is kept as the fallback when the
// SynAck names none.
Result Session::Connect(ClientId peerClientId, uint32_t sessionId, uint16_t lowestVersion,
                        uint16_t highestVersion) {
  if (m_type != SessionType::Client || peerClientId == 0 || sessionId == 0 ||
      GetState() != SessionState::Closed) {
    return Result::Error;
  }
  m_peerClientId = peerClientId;
  m_sessionId.store(sessionId);
  m_requestedLowestVersion = lowestVersion;
  const Result result = QueueSyn(lowestVersion, highestVersion);
  if (result != Result::Success) {
    return result;
  }
  SetState(SessionState::SynSent);
  return Result::Success;
}

// The session protocol version becomes the lower of the peer's and ours. The session waits in
// Listening until the peer's Syn arrives through HandleMessage.
Result Session::BindToServer(IProtocolServer* server, ClientId peerClientId, uint8_t sessionProtocolVersion,
                             uint16_t version, uint32_t sessionId) {
  if (server == nullptr || server->GetType() != SessionType::Server || m_type != SessionType::Server ||
      peerClientId == 0 || sessionId == 0 || GetState() != SessionState::Closed) {
    return Result::Error;
  }
  m_server = server;
  m_peerClientId = peerClientId;
  m_version.store(version);
  m_sessionId.store(sessionId);
  m_sessionProtocolVersion = std::min(sessionProtocolVersion, SessionProtocol::kSessionProtocolVersion);
  SetState(SessionState::Listening);
  return Result::Success;
}

// Encodes into a scratch buffer and copies only the Syn payload. The Syn is queued as an ordinary
// sequenced message, so it is retransmitted and acknowledged like data.
Result Session::QueueSyn(uint16_t lowestVersion, uint16_t highestVersion) {
  uint8_t payload[SessionProtocol::kSynPayloadSize];
  MessageBuffer scratch;
  SessionProtocol::EncodeSyn(&scratch, {lowestVersion, m_protocol, m_sessionProtocolVersion, highestVersion});
  std::memcpy(payload, scratch.payload, sizeof(payload));
  return QueueMessage(SessionMessage::Syn, payload, sizeof(payload), kHandshakeSlotTimeoutMs);
}

// Echoes the Syn's sequence, so the client can acknowledge its Syn, and the client's session id.
Result Session::QueueSynAck(uint64_t synSequence, uint32_t clientSessionId) {
  uint8_t payload[SessionProtocol::kSynAckPayloadSize];
  MessageBuffer scratch;
  SessionProtocol::EncodeSynAck(&scratch,
                                {synSequence, clientSessionId, GetVersion(), m_sessionProtocolVersion});
  std::memcpy(payload, scratch.payload, sizeof(payload));
  return QueueMessage(SessionMessage::SynAck, payload, sizeof(payload), kHandshakeSlotTimeoutMs);
}

// Caller holds m_sendLock. Transmits queued messages in order while the peer has room, stopping at
// the first failure so that message is tried again later. Example: last transmitted 9, next
// sequence 13, peer window 2 sends 10 and 11 and leaves 12 queued.
Result Session::TransmitNewLocked(uint64_t now) {
  while (m_peerWindow > 0 && m_lastTransmitted + 1 < m_nextSequence) {
    const uint64_t s = m_lastTransmitted + 1;
    SendSlot& slot = m_sendSlots[s % kWindowSize];
    slot.message.header.sessionId = GetSessionId();
    slot.message.header.windowSize = m_advertisedWindowShared.load(std::memory_order_relaxed);
    const Result result = m_channel->Forward(slot.message);
    if (result != Result::Success) {
      return result;
    }
    slot.lastSentMs = now;
    m_lastTransmitted = s;
    --m_peerWindow;
  }
  return Result::Success;
}

// Returns the wait result when no slot frees up in time. A slot is freed only when ProcessAck
// acknowledges its message.
Result Session::QueueMessage(SessionMessage kind, const void* payload, uint32_t payloadSize,
                             uint32_t timeoutInMs) {
  const Result waited = m_freeSendSlots.Wait(timeoutInMs);
  if (waited != Result::Success) {
    return waited;
  }
  Result transmitted;
  {
    Platform::LockGuard<Platform::Mutex> guard(m_sendLock);
    // Waiting for a free slot bounds outstanding messages to kWindowSize, so this slot can no
    // longer hold an unacknowledged message.
    const uint64_t sequence = m_nextSequence;
    SendSlot& slot = m_sendSlots[sequence % kWindowSize];
    SessionProtocol::InitSessionMessage(&slot.message, m_ownClientId, m_peerClientId, kind, GetSessionId(),
                                        sequence);
    slot.message.header.payloadSize = payloadSize;
    if (payloadSize > 0) {
      std::memcpy(slot.message.payload, payload, payloadSize);
    }
    slot.sequence = sequence;
    slot.lastSentMs = 0;
    slot.pending = true;
    m_nextSequence = sequence + 1;
    // The transmission step of the update, run at once so the message does not wait for the
    // update thread's next pass.
    transmitted = TransmitNewLocked(Platform::GetCurrentTimeInMs());
  }
  // A failed write stays queued; the update's own pass meets the failure and closes.
  if (transmitted != Result::Success) {
    // Only a hint; UpdateSendWindow recomputes the flag on its next pass.
    m_transmitBlocked.store(true, std::memory_order_relaxed);
  }
  return Result::Success;
}

// Yields and retries for as long as the channel answers NotReady; any other failure returns false.
bool Session::WriteNow(MessageBuffer* message) {
  // Fields that may have changed since the message was queued: the client end adopts the
  // server's session id on SynAck, and the free receive room changes as the reader reads.
  message->header.sessionId = GetSessionId();
  message->header.windowSize = m_advertisedWindowShared.load(std::memory_order_relaxed);
  for (;;) {
    const Result result = m_channel->Forward(*message);
    if (result == Result::Success) {
      return true;
    }
    if (result != Result::NotReady) {
      return false;
    }
    sched_yield();
  }
}

// Control messages sit outside the send window. They are written at once and never retransmitted,
// and a failed write closes the session with Error.
bool Session::SendControl(SessionMessage kind, uint64_t sequence) {
  MessageBuffer message;
  SessionProtocol::InitSessionMessage(&message, m_ownClientId, m_peerClientId, kind, GetSessionId(),
                                      sequence);
  if (WriteNow(&message)) {
    return true;
  }
  Close(Result::Error);
  return false;
}

// The reason is stored before the state, so anyone who sees Closed reads the right reason.
void Session::Close(Result reason) {
  m_closeReason.store(reason);
  SetState(SessionState::Closed);
  // Wakes a reader blocked in Receive so it sees the close without waiting out its time-out.
  TK_UNHANDLED_RESULT(m_readyMessages.Signal());
}

// Caller holds m_receiveLock. The count of in-order messages not yet read is subtracted from the
// ceiling; for example, next expected 30 and read position 20 give 54. The result never drops
// below 1.
uint16_t Session::ComputeAdvertisedWindowLocked() {
  const uint64_t unread = m_nextExpected - m_readPosition;
  const uint16_t window =
      unread >= kMaxAdvertisedWindow ? uint16_t{1} : static_cast<uint16_t>(kMaxAdvertisedWindow - unread);
  m_advertisedWindowShared.store(window, std::memory_order_relaxed);
  return window;
}

// Runs on the update thread for each incoming message and dispatches on the state read once at
// entry. Afterwards it recomputes the peer's free room from the header and reports a new
// transition to Established.
void Session::HandleMessage(const SharedPointer<Session>& sessionRef, const MessageBuffer& message) {
  const MessageHeader& header = message.header;
  const SessionState before = GetState();
  const auto kind = static_cast<SessionMessage>(header.messageId);
  switch (kind) {
    case SessionMessage::Syn: {
      // A Syn arriving after our Fin ends the session.
      if (before == SessionState::FinSent) {
        Close(Result::Error);
        break;
      }
      // The SynAck is queued before the state changes. The receive cursors then move past the
      // Syn's sequence, so the first data expected is Syn + 1.
      if (QueueSynAck(header.sequence, header.sessionId) != Result::Success) {
        Close(Result::Error);
        break;
      }
      SetState(SessionState::SynReceived);
      Platform::LockGuard<Platform::AtomicLock> guard(m_receiveLock);
      m_readPosition = m_nextExpected = m_acknowledged = header.sequence + 1;
      ComputeAdvertisedWindowLocked();
      break;
    }
    case SessionMessage::SynAck: {
      SessionProtocol::SynAckPayload payload;
      // A malformed SynAck is ignored.
      if (SessionProtocol::DecodeSynAck(message, &payload) != Result::Success) {
        break;
      }
      if (before == SessionState::SynSent) {
        // The SynAck acknowledges our Syn and frees its send slot.
        ProcessAck(payload.synSequence);
        m_sessionProtocolVersion = payload.sessionVersion;
        m_sessionId.store(header.sessionId);
        // A version of 0 means the server named none, so the client's lowest requested version is
        // used.
        m_version.store(payload.version != 0 ? payload.version : m_requestedLowestVersion);
        SetState(SessionState::Established);
        {
          Platform::LockGuard<Platform::AtomicLock> guard(m_receiveLock);
          m_readPosition = m_nextExpected = m_acknowledged = header.sequence + 1;
          ComputeAdvertisedWindowLocked();
        }
        // Acknowledging the SynAck is what moves the server end from SynReceived to Established.
        SendControl(SessionMessage::Ack, header.sequence);
      } else if (InRange(before, SessionState::Established, SessionState::FinSent)) {
        ProcessAck(header.sequence);
        // A repeated SynAck means our Ack of it was lost; without a fresh one the server end
        // never leaves SynReceived.
        uint64_t ackFor = 0;
        {
          Platform::LockGuard<Platform::AtomicLock> guard(m_receiveLock);
          // Only a SynAck below the next expected sequence is a repeat that needs a new Ack.
          if (header.sequence < m_nextExpected) {
            ackFor = m_nextExpected - 1;
            ComputeAdvertisedWindowLocked();
          }
        }
        if (ackFor != 0) {
          SendControl(SessionMessage::Ack, ackFor);
        }
      }
      break;
    }
    case SessionMessage::Fin:
      if (InRange(before, SessionState::Closed, SessionState::Closing)) {
        // The state changes before the Fin becomes readable: a reader that takes it closes
        // the session, and that close must not be overwritten.
        m_closeReason.store(Result::Success);
        SetState(SessionState::FinReceived);
        // An oversized Fin is not stored, but the state change still stands.
        if (header.payloadSize <= kMaxPayloadSize) {
          StoreReceived(message);
        }
      } else if (before == SessionState::FinSent) {
        if (header.payloadSize <= kMaxPayloadSize) {
          StoreReceived(message);
        }
        uint64_t ackFor;
        {
          Platform::LockGuard<Platform::AtomicLock> guard(m_receiveLock);
          m_acknowledged = m_nextExpected;
          ComputeAdvertisedWindowLocked();
          ackFor = m_nextExpected - 1;
        }
        if (SendControl(SessionMessage::Ack, ackFor)) {
          m_closeReason.store(Result::Success);
          SetState(SessionState::Closed);
        }
      } else if (before == SessionState::FinReceived) {
        StoreDuplicate(message);
      }
      break;
    case SessionMessage::Data:
      // Oversized data is dropped without an Ack.
      if (header.payloadSize > kMaxPayloadSize) {
        break;
      }
      if (before == SessionState::Established || before == SessionState::Closing ||
          before == SessionState::FinSent) {
        StoreReceived(message);
      } else if (before == SessionState::FinReceived) {
        StoreDuplicate(message);
      }
      break;
    case SessionMessage::Ack:
      // The server's Ack of our SynAck completes the server handshake.
      if (before == SessionState::SynReceived) {
        SetState(SessionState::Established);
        ProcessAck(header.sequence);
      } else if (InRange(before, SessionState::Established, SessionState::FinSent)) {
        ProcessAck(header.sequence);
      }
      break;
    case SessionMessage::Rst: {
      // An Rst carries its reason in the low 32 bits of the sequence field. Success on an
      // established session starts an orderly close through Fin; an error closes at once.
      const auto reason = static_cast<Result>(static_cast<uint32_t>(header.sequence));
      if (before == SessionState::Closed) {
        break;
      }
      m_closeReason.store(reason);
      if (before == SessionState::Established) {
        SetState(reason == Result::Success ? SessionState::Closing : SessionState::Closed);
      } else if (InRange(before, SessionState::Closing, SessionState::FinSent)) {
        if (reason != Result::Success) {
          SetState(SessionState::Closed);
        }
      } else {
        SetState(SessionState::Closed);
      }
      // Wakes a blocked reader so it sees the close.
      if (GetState() == SessionState::Closed) {
        TK_UNHANDLED_RESULT(m_readyMessages.Signal());
      }
      break;
    }
    default:
      break;
  }

  // Example: the peer advertises 10 while sequences 5 to 7 are in flight (oldest 5, last
  // transmitted 7), so 3 are in flight and the peer window becomes 7.
  if (kind != SessionMessage::Syn) {
    // The advertised room was measured before our messages still in flight arrived; counting
    // it again for them would overrun the peer's receive window and force resends.
    Platform::LockGuard<Platform::Mutex> guard(m_sendLock);
    const uint64_t inFlight =
        m_lastTransmitted >= m_oldestUnacknowledged ? m_lastTransmitted - m_oldestUnacknowledged + 1 : 0;
    m_peerWindow = header.windowSize > inFlight ? static_cast<uint16_t>(header.windowSize - inFlight) : 0;
  }
  // Fires once, on the message that made the transition: the SynAck for a client, the Ack for a
  // server.
  if (GetState() != before && GetState() == SessionState::Established) {
    SignalEstablished(sessionRef);
  }
}

// A client wakes its Connect waiter. A server end informs the protocol server registered for this
// protocol; a mark of 1 records that it was told and will later receive SessionTerminated. Without
// a registered server the mark stays 0 and no server callbacks follow.
void Session::SignalEstablished(const SharedPointer<Session>& sessionRef) {
  if (m_type == SessionType::Client) {
    m_connected.Signal();
    return;
  }
  IProtocolServer* server = m_channel->GetProtocolServer(static_cast<Protocol>(m_protocol));
  if (server != nullptr) {
    server->SessionEstablished(SharedPointer<ISession>(sessionRef));
    m_notificationMark = 1;
  }
}

// A message older than the next expected one is a repeat and gets an Ack for everything received.
// A message within kWindowSize of the read position is stored, and one further away is dropped.
// Example: acknowledged 10, next expected 14, message 14 arrives, next expected becomes 15; 15 −
// 10 = 5 exceeds the backlog, so 14 is acknowledged at once.
void Session::StoreReceived(const MessageBuffer& message) {
  const uint64_t sequence = message.header.sequence;
  uint64_t ackFor = 0;
  bool sendAck = false;
  uint32_t readyAdded = 0;
  {
    Platform::LockGuard<Platform::AtomicLock> guard(m_receiveLock);
    if (sequence < m_nextExpected) {
      m_acknowledged = m_nextExpected;
      ComputeAdvertisedWindowLocked();
      ackFor = m_nextExpected - 1;
      sendAck = true;
    } else if (sequence - m_readPosition < kWindowSize) {
      ReceiveSlot& slot = m_receiveSlots[sequence % kWindowSize];
      std::memcpy(&slot.message, &message, kMessageHeaderSize + message.header.payloadSize);
      slot.sequence = sequence;
      slot.present = true;
      const bool hadUnacknowledged = m_nextExpected > m_acknowledged;
      // Keeps the next expected sequence within one window of the read position, so unread slots
      // are never overwritten.
      while (m_nextExpected - m_readPosition <= kWindowSize - 1) {
        ReceiveSlot& next = m_receiveSlots[m_nextExpected % kWindowSize];
        if (!next.present || next.sequence != m_nextExpected) {
          break;
        }
        ++m_nextExpected;
        ++readyAdded;
      }
      if (hadUnacknowledged && m_nextExpected - m_acknowledged > kAckBacklog) {
        m_acknowledged = m_nextExpected;
        ComputeAdvertisedWindowLocked();
        ackFor = m_nextExpected - 1;
        sendAck = true;
      }
    }
  }
  // One ready signal per message that became readable in order, sent after the lock is released.
  for (uint32_t i = 0; i < readyAdded; ++i) {
    TK_UNHANDLED_RESULT(m_readyMessages.Signal());
  }
  if (sendAck) {
    SendControl(SessionMessage::Ack, ackFor);
  }
}

void Session::StoreDuplicate(const MessageBuffer& message) {
  // After the peer's Fin only repeats can arrive; they still need an Ack or the peer keeps
  // resending until it gives up on a session that ended in order.
  bool duplicate;
  {
    Platform::LockGuard<Platform::AtomicLock> guard(m_receiveLock);
    duplicate = message.header.sequence < m_nextExpected;
  }
  if (duplicate) {
    StoreReceived(message);
  }
}

// Acknowledgements are cumulative: pending slots are freed from the oldest up to min(acknowledged,
// last transmitted). Round-trip samples count only when nothing was retransmitted; a new sample
// weighs 2/3, so an estimate of 90 and a sample of 30 give 50.
void Session::ProcessAck(uint64_t acknowledged) {
  uint32_t freed = 0;
  bool resendFailed = false;
  {
    Platform::LockGuard<Platform::Mutex> guard(m_sendLock);
    const uint64_t now = Platform::GetCurrentTimeInMs();
    const uint64_t last = std::min(acknowledged, m_lastTransmitted);
    uint64_t i = m_oldestUnacknowledged;
    float estimate = m_roundTripMs;
    while (i <= last) {
      SendSlot& slot = m_sendSlots[i % kWindowSize];
      if (slot.sequence != i || !slot.pending) {
        break;
      }
      slot.pending = false;
      if (m_retransmissions == 0) {
        estimate = 2.0f / 3.0f * static_cast<float>(now - slot.lastSentMs) + estimate / 3.0f;
      }
      ++freed;
      ++i;
    }
    if (i != m_oldestUnacknowledged) {
      m_oldestUnacknowledged = i;
      m_retransmissions = 0;
      m_duplicateAcks = 0;
      m_roundTripMs = estimate;
    } else {
      // Without progress, the third duplicate Ack resends the oldest message, the fourth the next
      // one, and so on.
      ++m_duplicateAcks;
      if (m_duplicateAcks >= 3) {
        // Only messages already on the wire can be resent; past that there is nothing to do.
        const uint64_t sequence = m_oldestUnacknowledged + (m_duplicateAcks - 3);
        SendSlot& slot = m_sendSlots[sequence % kWindowSize];
        if (sequence <= m_lastTransmitted && slot.pending && slot.sequence == sequence) {
          if (WriteNow(&slot.message)) {
            m_retransmissions = 0;
            m_resendCount.fetch_add(1, std::memory_order_relaxed);
          } else {
            resendFailed = true;
          }
        }
      }
    }
  }
  // Frees one slot per acknowledged message, after the send lock is released.
  for (uint32_t n = 0; n < freed; ++n) {
    TK_UNHANDLED_RESULT(m_freeSendSlots.Signal());
  }
  if (resendFailed) {
    Close(Result::Error);
  }
}

// Called on each update pass. Returns true once the session may leave the session table.
bool Session::Update(const SharedPointer<Session>& sessionRef) {
  SendDelayedAck();
  UpdateSendWindow();
  UpdateClosing();
  return UpdateLifetime(sessionRef);
}

// Acknowledges in-order messages not yet acknowledged, which StoreReceived left for this pass.
void Session::SendDelayedAck() {
  if (GetState() == SessionState::Closed) {
    return;
  }
  uint64_t ackFor = 0;
  bool sendAck = false;
  {
    Platform::LockGuard<Platform::AtomicLock> guard(m_receiveLock);
    if (m_nextExpected > m_acknowledged) {
      m_acknowledged = m_nextExpected;
      ComputeAdvertisedWindowLocked();
      ackFor = m_nextExpected - 1;
      sendAck = true;
    }
  }
  if (sendAck) {
    SendControl(SessionMessage::Ack, ackFor);
  }
}

// Resends timed-out messages from the oldest onward, stops at the first one not yet due, then
// transmits new ones. The wait is (2 << passes) × base, so 2 × base after no passes and 4 × base
// after one. NotReady from the channel only marks the session blocked; other failures close it
// with Error.
void Session::UpdateSendWindow() {
  if (GetState() == SessionState::Closed) {
    m_transmitBlocked.store(false, std::memory_order_relaxed);
    return;
  }
  bool failed = false;
  bool timedOut = false;
  bool blocked = false;
  {
    Platform::LockGuard<Platform::Mutex> guard(m_sendLock);
    const uint64_t now = Platform::GetCurrentTimeInMs();
    if (m_lastTransmitted >= m_oldestUnacknowledged) {
      if (m_retransmissions > kMaxRetransmissionPasses) {
        timedOut = true;
      } else {
        const float base = std::max(m_roundTripMs, kMinRetransmitBaseMs);
        const uint64_t timeout = std::min<uint64_t>(static_cast<uint64_t>((2u << m_retransmissions) * base),
                                                    kMaxRetransmitTimeoutMs);
        bool resent = false;
        for (uint64_t s = m_oldestUnacknowledged; s <= m_lastTransmitted && !failed; ++s) {
          SendSlot& slot = m_sendSlots[s % kWindowSize];
          if (!slot.pending || slot.sequence != s) {
            continue;
          }
          if (now - slot.lastSentMs <= timeout) {
            break;
          }
          if (!WriteNow(&slot.message)) {
            failed = true;
            break;
          }
          // Restarting the clock makes each back-off step a wait of its own; otherwise every
          // later update pass would resend the whole window again.
          slot.lastSentMs = now;
          resent = true;
          m_resendCount.fetch_add(1, std::memory_order_relaxed);
        }
        if (resent) {
          ++m_retransmissions;
        }
      }
    }
    if (!failed && !timedOut) {
      const Result result = TransmitNewLocked(now);
      blocked = result == Result::NotReady;
      failed = result != Result::Success && !blocked;
    }
  }
  m_transmitBlocked.store(blocked, std::memory_order_relaxed);
  if (timedOut) {
    Close(Result::NotReady);
  } else if (failed) {
    Close(Result::Error);
  }
}

// In Closing a Fin is queued; if no slot frees up, this is retried on later passes. In FinSent the
// session closes once everything is acknowledged, and from session protocol version 2 only when
// nothing is still untransmitted. In FinReceived it closes once the reader has reached the Fin, or
// at once for a server end already reported as terminated.
void Session::UpdateClosing() {
  SessionState state = GetState();
  if (state == SessionState::Closing) {
    if (QueueMessage(SessionMessage::Fin, nullptr, 0, kHandshakeSlotTimeoutMs) == Result::Success) {
      SetState(SessionState::FinSent);
      state = SessionState::FinSent;
    }
  }
  if (state == SessionState::FinSent) {
    bool done;
    {
      Platform::LockGuard<Platform::Mutex> guard(m_sendLock);
      done = m_oldestUnacknowledged > m_lastTransmitted &&
             (m_sessionProtocolVersion < 2 || m_lastTransmitted + 1 == m_nextSequence);
    }
    if (done) {
      Close(GetCloseReason());
    }
  } else if (state == SessionState::FinReceived) {
    if (m_type == SessionType::Server && m_notificationMark == 2) {
      Close(GetCloseReason());
      return;
    }
    bool finNext;
    {
      Platform::LockGuard<Platform::AtomicLock> guard(m_receiveLock);
      const ReceiveSlot& slot = m_receiveSlots[m_readPosition % kWindowSize];
      finNext = slot.present && slot.sequence == m_readPosition &&
                slot.message.header.messageId == static_cast<uint8_t>(SessionMessage::Fin);
    }
    if (finNext) {
      Close(GetCloseReason());
    }
  }
}

bool Session::UpdateLifetime(const SharedPointer<Session>& sessionRef) {
  // One reading of the state: a reader thread may close the session meanwhile, and the
  // session must not leave the table before that close was reported.
  const SessionState state = GetState();
  // A notified server end gets UpdateSession on each established pass. It leaves the table only
  // when Closed, after SessionTerminated has been reported once.
  if (m_type == SessionType::Server) {
    if (state == SessionState::Established) {
      if (m_server != nullptr && m_notificationMark == 1) {
        m_server->UpdateSession(SharedPointer<ISession>(sessionRef));
      }
      return false;
    }
    if (state != SessionState::Closed) {
      return false;
    }
    if (m_notificationMark == 1 && m_server != nullptr) {
      m_server->SessionTerminated(SharedPointer<ISession>(sessionRef), GetCloseReason());
      m_notificationMark = 2;
    }
    m_disconnected.Signal();
    return true;
  }
  SessionState now = state;
  // A use count of 1 means only the table holds the client session: an established one starts an
  // orderly close, and one still in the handshake closes at once.
  if (m_type == SessionType::Client && sessionRef.UseCount() == 1 && state != SessionState::Closed) {
    m_closeReason.store(Result::Success);
    if (state == SessionState::Established) {
      SetState(SessionState::Closing);
    } else if (InRange(state, SessionState::Listening, SessionState::SynReceived)) {
      Close(Result::Success);
      now = SessionState::Closed;
    }
  }
  if (now != SessionState::Closed) {
    return false;
  }
  m_disconnected.Signal();
  return true;
}

// Mirrors the Rst rules: Success leads to an orderly close through Fin, and an error closes at
// once.
void Session::Shutdown(Result reason) {
  const SessionState state = GetState();
  if (state == SessionState::Closed) {
    return;
  }
  m_closeReason.store(reason);
  if (state == SessionState::Established) {
    if (reason == Result::Success) {
      SetState(SessionState::Closing);
    } else {
      Close(reason);
    }
  } else if (InRange(state, SessionState::Closing, SessionState::FinSent)) {
    if (reason != Result::Success) {
      Close(reason);
    }
  } else {
    Close(reason);
  }
}

// The server is told first with EndOfStream and the mark becomes 2, so UpdateLifetime does not
// report the termination again. Then the session closes in order.
void Session::HandleUnregisterProtocolServer(const SharedPointer<Session>& sessionRef,
                                             IProtocolServer* server) {
  if (m_notificationMark == 1 && server != nullptr) {
    server->SessionTerminated(SharedPointer<ISession>(sessionRef), Result::EndOfStream);
    m_notificationMark = 2;
  }
  const SessionState state = GetState();
  if (state == SessionState::Closed) {
    return;
  }
  m_closeReason.store(Result::Success);
  if (state == SessionState::Established) {
    SetState(SessionState::Closing);
  } else if (InRange(state, SessionState::Listening, SessionState::SynReceived)) {
    Close(Result::Success);
  }
}

}  // namespace Tarvek
