/*
 * Holds sessions that reached this protocol server in a queue until the owner takes them through
 * AcceptConnection. AcceptSession admits a new session only while fewer than m_maxPending wait.
 * SessionEstablished queues it and signals m_pendingEvent, and SessionTerminated drops a queued
 * session that died. The event stays set while the queue holds a session and is cleared once it
 * empties.
 */
#include "rpc/socket_server.h"

#include <utility>

namespace Tarvek {

namespace {
// Queue limit used when SocketServerCreateInfo::maxPending is 0.
constexpr uint32_t kDefaultMaxPending = 8;
}  // namespace

SocketServer::SocketServer(const SocketServerCreateInfo& info)
    : BaseProtocolServer(info.channel, static_cast<Protocol>(info.protocol), info.lowestVersion,
                         info.highestVersion),
      m_maxPending((info.maxPending == 0) ? kDefaultMaxPending : info.maxPending) {}

bool SocketServer::AcceptSession(const SharedPointer<ISession>&) {
  Platform::LockGuard<Platform::AtomicLock> guard(m_lock);
  return m_pending.Size() < m_maxPending;
}

void SocketServer::SessionEstablished(const SharedPointer<ISession>& session) {
  Platform::LockGuard<Platform::AtomicLock> guard(m_lock);
  // Without room the session stays unaccepted until its peer gives up on it.
  if (m_pending.PushBack(session)) {
    m_pendingEvent.Signal();
  }
}

void SocketServer::SessionTerminated(const SharedPointer<ISession>& session, Result) {
  Platform::LockGuard<Platform::AtomicLock> guard(m_lock);
  for (size_t i = 0; i < m_pending.Size(); ++i) {
    if (m_pending[i].Get() == session.Get()) {
      m_pending[i] = std::move(m_pending.Back());
      m_pending.PopBack();
      break;
    }
  }
  if (m_pending.IsEmpty()) {
    m_pendingEvent.Clear();
  }
}

Result SocketServer::AcceptConnection(SharedPointer<ISession>* outSession, uint32_t timeoutInMs) {
  // The wait runs outside m_lock so the update thread can still queue sessions meanwhile; by the
  // time the lock is taken a termination may have emptied the queue, which then yields NotReady.
  const Result waitResult = m_pendingEvent.Wait(timeoutInMs);
  if (waitResult != Result::Success) {
    return waitResult;
  }
  Platform::LockGuard<Platform::AtomicLock> guard(m_lock);
  Result result = Result::NotReady;
  if (!m_pending.IsEmpty()) {
    *outSession = std::move(m_pending.Front());
    m_pending.Erase(0);
    result = Result::Success;
  }
  // A flag left set over an empty queue would turn every later wait into a busy loop.
  if (m_pending.IsEmpty()) {
    m_pendingEvent.Clear();
  }
  return result;
}

}  // namespace Tarvek
