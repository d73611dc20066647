#pragma once
// The protocol server behind a listening socket: queues established sessions of its protocol
// until the owner accepts them. The session manager calls the IProtocolServer side on the
// channel's update thread; AcceptConnection runs on the owner's thread. The queue and the
// event's flag change only under m_lock.

#include <cstdint>

#include "channel/protocol_server.h"
#include "platform/shared_pointer.h"
#include "platform/sync.h"
#include "platform/vector.h"

namespace Tarvek {

struct SocketServerCreateInfo {
  IMsgChannel* channel = nullptr;
  uint8_t protocol = 0;
  uint16_t lowestVersion = 0;
  uint16_t highestVersion = 0;
  uint32_t maxPending = 0;
};

class SocketServer final : public BaseProtocolServer {
 public:
  explicit SocketServer(const SocketServerCreateInfo& info);
  ~SocketServer() override = default;

  bool AcceptSession(const SharedPointer<ISession>& session) override;
  void SessionEstablished(const SharedPointer<ISession>& session) override;
  void UpdateSession(const SharedPointer<ISession>&) override {}
  void SessionTerminated(const SharedPointer<ISession>& session, Result reason) override;

  // Takes the oldest pending session. NotReady when none arrived within the time-out.
  Result AcceptConnection(SharedPointer<ISession>* outSession, uint32_t timeoutInMs);

 private:
  const uint32_t m_maxPending;
  Platform::AtomicLock m_lock;
  Vector<SharedPointer<ISession>, 8> m_pending;
  Platform::Event m_pendingEvent{false};
};

}  // namespace Tarvek
