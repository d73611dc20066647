#pragma once
// The session side of one message channel: keeps the protocol servers (one per protocol),
// allocates session ids, opens client sessions, answers a peer's Syn with a server session,
// routes incoming session messages by id (or answers them with Rst) and drives every
// session's update.
//
// Lifecycle: constructed with the channel → Init in Register → Destroy in Unregister (all
// sessions shut down, servers forgotten).
//
// Threads and locks: one mutex guards the session table and server registration; message
// handling, session updates and the protocol servers' callbacks run under it on the channel's
// update thread. Protocol-server look-ups read an atomic table without the mutex.

#include <atomic>
#include <cstdint>

#include "bus/message.h"
#include "channel/session.h"
#include "platform/hash.h"
#include "platform/memory.h"
#include "platform/result.h"
#include "platform/shared_pointer.h"
#include "platform/sync.h"

namespace Tarvek {

class IMsgChannel;
class IProtocolServer;

struct EstablishSessionInfo {
  uint8_t protocol;
  uint16_t minProtocolVersion;
  uint16_t maxProtocolVersion;
  ClientId remoteClientId;
  const char* pSessionName;  // may be null
};

inline constexpr uint32_t kShutdownDrainTimeoutMs = 5000;

class SessionManager {
 public:
  explicit SessionManager(const AllocCb& allocCb);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  Result Init(IMsgChannel* channel);
  void Destroy();

  Result RegisterProtocolServer(IProtocolServer* server);
  Result UnregisterProtocolServer(IProtocolServer* server);
  IProtocolServer* GetProtocolServer(Protocol protocol) const {
    return m_servers[static_cast<uint8_t>(protocol)].load(std::memory_order_acquire);
  }
  bool HasProtocolServer(Protocol protocol) const { return GetProtocolServer(protocol) != nullptr; }

  Result EstablishSessionForClient(SharedPointer<ISession>* outSession, const EstablishSessionInfo& info);

  void HandleReceivedSessionMessage(const MessageBuffer& message);
  void UpdateSessions();
  void HandleClientDisconnection(ClientId clientId);
  void HandleTransportDisconnect();
  void ShutDownAllSessions();

  // A session's last transmission stopped on a full socket; the update thread then polls
  // again soon instead of waiting out its full read time-out.
  bool IsTransmitBlocked() const;
  size_t GetSessionCount() const;
  // Sum over the sessions in the table; for benchmarks and tests.
  uint64_t GetResendCount() const;

 private:
  uint32_t NewSessionIdLocked(uint32_t prefix);
  void ReplyRst(const MessageBuffer& message, Result reason, uint16_t version);
  void HandleSyn(const MessageBuffer& message);
  void HandleSynAck(const MessageBuffer& message);
  void ShutdownEachLocked(Result reason);

  const AllocCb m_allocCb;
  IMsgChannel* m_channel = nullptr;
  ClientId m_clientId = 0;
  std::atomic<uint32_t> m_sessionIdCounter{0};
  mutable Platform::Mutex m_mutex;
  HashMap<uint32_t, SharedPointer<Session>, 16> m_sessions;
  std::atomic<IProtocolServer*> m_servers[256] = {};
  std::atomic<bool> m_transmitBlocked{false};
};

}  // namespace Tarvek
