#pragma once
// One reliable, ordered, flow-controlled session between two bus clients, carried as bus
// protocol 253. The session manager creates it, feeds it incoming messages and drives its
// Update on the channel's update thread; applications use it through ISession from their own
// threads.
//
// States (client end on the left, server end on the right):
//
//            Connect                            BindToServer
//   Closed ──────────► SynSent          Closed ──────────────► Listening
//                         │ SynAck                                 │ Syn
//                         ▼                                        ▼
//                    Established ◄──────────── first Ack ──── SynReceived
//                     │        │
//   Shutdown(Success),│        │ peer's Fin
//   app reference     │        ▼
//   dropped, Rst(0)   │    FinReceived ── reader reaches the Fin ──► Closed
//                     ▼
//                  Closing ── send slot free, Fin queued ──► FinSent
//                                                              │ all acknowledged,
//                                                              │ or the peer's Fin
//                                                              ▼
//                                                            Closed
//
// Any state goes to Closed on an Rst with a non-zero reason, a failed write, six unanswered
// retransmission passes (NotReady) or Shutdown with a non-zero reason.
//
// Threads and locks: HandleMessage and Update run on the update thread under the manager's
// mutex. Send/Receive/Wait* run on application threads. The send lock guards the send window
// and the peer's window; the receive lock guards the receive window; no path holds both. State
// and close reason are atomics read without a lock. The send lock is a mutex, not a spin lock,
// because Send writes to the socket under it.

#include <atomic>
#include <cstdint>

#include "bus/message.h"
#include "channel/session_protocol.h"
#include "platform/result.h"
#include "platform/shared_pointer.h"
#include "platform/sync.h"

namespace Tarvek {

class IMsgChannel;
class IProtocolServer;

enum class SessionType : uint32_t { Unknown = 0, Client = 1, Server = 2 };

enum class SessionState : uint32_t {
  Closed = 0,
  Listening = 1,
  SynSent = 2,
  SynReceived = 3,
  Established = 4,
  Closing = 5,
  FinReceived = 6,
  FinSent = 7,
};

inline constexpr size_t kMaxSessionNameLength = 64;

// A session's payload with its size, for protocols that exchange whole session messages.
struct SizedPayloadContainer {
  uint32_t payloadSize;
  uint8_t payload[kMaxPayloadSize];
};

class ISession {
 public:
  virtual ~ISession() = default;
  // Queues one Data message and writes it at once when the peer's window has room; otherwise
  // the channel's update sends it. NotReady when no send slot freed up within the time-out.
  virtual Result Send(uint32_t size, const void* data, uint32_t timeoutInMs) = 0;
  // Takes the next message in order. InsufficientMemory leaves it in place; EndOfStream once
  // the peer's Fin is reached or the session closed while waiting.
  virtual Result Receive(uint32_t bufferSize, void* buffer, uint32_t* outSize, uint32_t timeoutInMs) = 0;
  virtual Result WaitForConnection(uint32_t timeoutInMs) = 0;
  virtual Result WaitForDisconnection(uint32_t timeoutInMs) = 0;
  virtual bool IsClosed() const = 0;
  virtual void* SetUserData(void* userData) = 0;
  virtual void* GetUserData() const = 0;
  virtual uint32_t GetSessionId() const = 0;
  virtual ClientId GetDestinationClientId() const = 0;
  virtual uint16_t GetVersion() const = 0;
  virtual uint8_t GetProtocol() const = 0;

  Result SendPayload(const SizedPayloadContainer& container, uint32_t timeoutInMs) {
    return Send(container.payloadSize, container.payload, timeoutInMs);
  }
  Result ReceivePayload(SizedPayloadContainer* container, uint32_t timeoutInMs) {
    return Receive(kMaxPayloadSize, container->payload, &container->payloadSize, timeoutInMs);
  }
};

class Session final : public ISession {
 public:
  Session(IMsgChannel* channel, SessionType type, uint8_t protocol, const char* name);
  ~Session() override = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result Send(uint32_t size, const void* data, uint32_t timeoutInMs) override;
  Result Receive(uint32_t bufferSize, void* buffer, uint32_t* outSize, uint32_t timeoutInMs) override;
  Result WaitForConnection(uint32_t timeoutInMs) override { return m_connected.Wait(timeoutInMs); }
  Result WaitForDisconnection(uint32_t timeoutInMs) override { return m_disconnected.Wait(timeoutInMs); }
  bool IsClosed() const override { return GetState() == SessionState::Closed; }
  void* SetUserData(void* userData) override { return m_userData.exchange(userData); }
  void* GetUserData() const override { return m_userData.load(); }
  uint32_t GetSessionId() const override { return m_sessionId.load(std::memory_order_relaxed); }
  ClientId GetDestinationClientId() const override { return m_peerClientId; }
  uint16_t GetVersion() const override { return m_version.load(std::memory_order_relaxed); }
  uint8_t GetProtocol() const override { return m_protocol; }

  // Session manager side.
  Result Connect(ClientId peerClientId, uint32_t sessionId, uint16_t lowestVersion, uint16_t highestVersion);
  Result BindToServer(IProtocolServer* server, ClientId peerClientId, uint8_t sessionProtocolVersion,
                      uint16_t version, uint32_t sessionId);
  void HandleMessage(const SharedPointer<Session>& sessionRef, const MessageBuffer& message);
  // True once the session is closed and everyone who had to hear of it was told; the
  // manager then drops it.
  bool Update(const SharedPointer<Session>& sessionRef);
  void Shutdown(Result reason);
  void HandleUnregisterProtocolServer(const SharedPointer<Session>& sessionRef, IProtocolServer* server);

  SessionState GetState() const { return m_state.load(); }
  SessionType GetType() const { return m_type; }
  Result GetCloseReason() const { return m_closeReason.load(); }
  // True when the last transmission pass stopped on a full socket; the channel then waits for
  // the socket to become writable instead of sleeping.
  bool IsTransmitBlocked() const { return m_transmitBlocked.load(std::memory_order_relaxed); }
  // Counts every resend, timed or fast; for tests and benchmarks.
  uint64_t GetResendCount() const { return m_resendCount.load(std::memory_order_relaxed); }

 private:
  struct SendSlot {
    MessageBuffer message;
    uint64_t sequence;
    uint64_t lastSentMs;
    bool pending;
  };
  struct ReceiveSlot {
    MessageBuffer message;
    uint64_t sequence;
    bool present;
  };

  void SetState(SessionState state) { m_state.store(state); }
  void Close(Result reason);
  Result QueueMessage(SessionProtocol::SessionMessage kind, const void* payload, uint32_t payloadSize,
                      uint32_t timeoutInMs);
  // Writes queued messages while the peer has room. Callers hold the send lock.
  Result TransmitNewLocked(uint64_t now);
  Result QueueSyn(uint16_t lowestVersion, uint16_t highestVersion);
  Result QueueSynAck(uint64_t synSequence, uint32_t clientSessionId);
  // Both return false when the write failed for good; the caller closes with Error.
  bool WriteNow(MessageBuffer* message);
  bool SendControl(SessionProtocol::SessionMessage kind, uint64_t sequence);
  void StoreReceived(const MessageBuffer& message);
  void StoreDuplicate(const MessageBuffer& message);
  void ProcessAck(uint64_t acknowledged);
  void SendDelayedAck();
  void UpdateSendWindow();
  void UpdateClosing();
  bool UpdateLifetime(const SharedPointer<Session>& sessionRef);
  // Callers hold the receive lock.
  uint16_t ComputeAdvertisedWindowLocked();
  void SignalEstablished(const SharedPointer<Session>& sessionRef);

  IMsgChannel* const m_channel;
  const SessionType m_type;
  const uint8_t m_protocol;
  ClientId m_ownClientId;
  ClientId m_peerClientId = 0;
  std::atomic<uint32_t> m_sessionId{0};
  std::atomic<uint16_t> m_version{0};
  uint16_t m_requestedLowestVersion = 0;
  uint8_t m_sessionProtocolVersion = SessionProtocol::kSessionProtocolVersion;
  char m_name[kMaxSessionNameLength + 1] = {};
  std::atomic<void*> m_userData{nullptr};
  IProtocolServer* m_server = nullptr;

  std::atomic<SessionState> m_state{SessionState::Closed};
  std::atomic<Result> m_closeReason{Result::Success};
  uint32_t m_notificationMark = 0;  // 0 none, 1 server told established, 2 told ended
  std::atomic<bool> m_transmitBlocked{false};
  std::atomic<uint64_t> m_resendCount{0};

  // Send window, under m_sendLock.
  Platform::Mutex m_sendLock;
  Platform::Semaphore m_freeSendSlots;
  SendSlot m_sendSlots[SessionProtocol::kWindowSize];
  uint64_t m_nextSequence = 1;
  uint64_t m_oldestUnacknowledged = 1;
  uint64_t m_lastTransmitted = 0;
  uint32_t m_duplicateAcks = 0;
  float m_roundTripMs = 50.0f;
  uint8_t m_retransmissions = 0;
  uint16_t m_peerWindow = 1;

  // Receive window, under m_receiveLock.
  Platform::AtomicLock m_receiveLock;
  Platform::Semaphore m_readyMessages;
  ReceiveSlot m_receiveSlots[SessionProtocol::kWindowSize];
  uint64_t m_readPosition = 0;
  uint64_t m_nextExpected = 0;
  uint64_t m_acknowledged = 0;
  // Written under the receive lock, read by the send paths without it.
  std::atomic<uint16_t> m_advertisedWindowShared{64};

  Platform::Event m_connected;
  Platform::Event m_disconnected;
};

}  // namespace Tarvek
