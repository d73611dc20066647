/*
 * Keeps the table of open sessions, keyed by 32-bit session id, and a 256-entry table of protocol
 * servers, both changed under m_mutex. Incoming session messages enter through
 * HandleReceivedSessionMessage: a Syn creates and binds a server session, and a SynAck moves a
 * client session from its own id to the id the server chose. Every other kind goes to the open
 * session whose id and peer match; anything unmatched is answered with an Rst, except an Rst
 * itself. UpdateSessions drives each session's Update and erases those that report they are
 * finished. Shutting down first asks sessions to close in order and pumps the channel to drain
 * them, then forces the rest closed.
 */
#include "channel/session_manager.h"

#include <algorithm>

#include "channel/msg_channel.h"
#include "channel/protocol_server.h"
#include "channel/session_protocol.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace Tarvek {

using SessionProtocol::SessionMessage;

namespace {

using Guard = Platform::LockGuard<Platform::Mutex>;

}  // namespace

SessionManager::SessionManager(const AllocCb& allocCb) : m_allocCb(allocCb), m_sessions(allocCb) {}

// Destroy returns at once when Init never ran or Destroy already ran, so an explicit Destroy
// followed by the destructor does the work only once.
SessionManager::~SessionManager() { Destroy(); }

Result SessionManager::Init(IMsgChannel* channel) {
  if (channel == nullptr) {
    return Result::Error;
  }
  m_channel = channel;
  m_clientId = channel->GetClientId();
  // Seeding the counter from Random gives each manager a different starting point for the low 16
  // bits of the ids it hands out.
  Platform::Random random;
  m_sessionIdCounter.store(random.Generate());
  return Result::Success;
}

void SessionManager::Destroy() {
  if (m_channel == nullptr) {
    return;
  }
  // Sessions are shut down while the server table still holds its entries; only after that are the
  // servers forgotten.
  ShutDownAllSessions();
  {
    Guard guard(m_mutex);
    for (auto& server : m_servers) {
      server.store(nullptr, std::memory_order_release);
    }
  }
  // With m_channel null, HandleReceivedSessionMessage, EstablishSessionForClient and
  // ShutDownAllSessions all return without touching the table.
  m_channel = nullptr;
}

Result SessionManager::RegisterProtocolServer(IProtocolServer* server) {
  if (server == nullptr) {
    return Result::Error;
  }
  Guard guard(m_mutex);
  // The slot index is the protocol byte, so at most one server is registered per protocol and a
  // second one gets EntryExists. The release store pairs with the acquire load in
  // GetProtocolServer, which reads without the mutex.
  auto& slot = m_servers[static_cast<uint8_t>(server->GetProtocol())];
  if (slot.load(std::memory_order_relaxed) != nullptr) {
    return Result::EntryExists;
  }
  slot.store(server, std::memory_order_release);
  return Result::Success;
}

Result SessionManager::UnregisterProtocolServer(IProtocolServer* server) {
  if (server == nullptr) {
    return Result::Error;
  }
  Guard guard(m_mutex);
  auto& slot = m_servers[static_cast<uint8_t>(server->GetProtocol())];
  // Only the server that holds the slot may unregister; another server with the same protocol gets
  // Error and changes nothing.
  if (slot.load(std::memory_order_relaxed) != server) {
    return Result::Error;
  }
  const auto protocol = static_cast<uint8_t>(server->GetProtocol());
  // Each server session of this protocol hears of the unregistration while the slot still points
  // at the server; the slot is cleared only afterwards.
  for (auto& entry : m_sessions) {
    Session* session = entry.value.Get();
    if (session->GetType() == SessionType::Server && session->GetProtocol() == protocol) {
      session->HandleUnregisterProtocolServer(entry.value, server);
    }
  }
  slot.store(nullptr, std::memory_order_release);
  return Result::Success;
}

// Called with m_mutex held. The id is prefix in the upper 16 bits and the counter in the lower 16.
// For example, prefix 0x1234 with the counter at 0x00FF gives low 0x0100 and id 0x12340100. The
// prefix is shifted left, so only its low 16 bits survive. 0x10001 attempts reach every low value
// at least once, so 0, which callers read as failure, comes back only when no usable id of that
// prefix is free.
uint32_t SessionManager::NewSessionIdLocked(uint32_t prefix) {
  // Bounded so that a table holding every id of one prefix cannot spin forever.
  for (uint32_t attempt = 0; attempt <= 0x10000; ++attempt) {
    const uint32_t low = (m_sessionIdCounter.fetch_add(1) + 1) & 0xFFFFu;
    const uint32_t id = (prefix << 16) | low;
    if (id != 0 && !m_sessions.Contains(id)) {
      return id;
    }
  }
  return 0;
}

Result SessionManager::EstablishSessionForClient(SharedPointer<ISession>* outSession,
                                                 const EstablishSessionInfo& info) {
  if (outSession == nullptr || m_channel == nullptr) {
    return Result::Error;
  }
  // The session object is built before the mutex is taken; only id allocation, Connect and
  // insertion run under it.
  SharedPointer<Session> session = SharedPointer<Session>::Create(m_allocCb, m_channel, SessionType::Client,
                                                                  info.protocol, info.pSessionName);
  if (!session) {
    return Result::Error;
  }
  Guard guard(m_mutex);
  const uint32_t id = NewSessionIdLocked(0);
  // Connect runs before insertion. If the insert then fails, the session is shut down and the
  // error is reported as EntryExists or InsufficientMemory. outSession is written only on full
  // success.
  Result result = session->Connect(info.remoteClientId, id, info.minProtocolVersion, info.maxProtocolVersion);
  if (result != Result::Success) {
    return result;
  }
  result = m_sessions.Insert(id, session);
  if (result != Result::Success) {
    session->Shutdown(Result::InsufficientMemory);
    return result == Result::EntryExists ? Result::EntryExists : Result::InsufficientMemory;
  }
  *outSession = session;
  return Result::Success;
}

void SessionManager::ReplyRst(const MessageBuffer& message, Result reason, uint16_t version) {
  // The Rst goes back to the message's source under the same session id, with the reason in the
  // sequence field. The window field carries a version: the server's nearest supported version on
  // VersionMismatch, otherwise 0 or the matched session's version.
  MessageBuffer reply;
  SessionProtocol::InitSessionMessage(&reply, m_clientId, message.header.srcClientId, SessionMessage::Rst,
                                      message.header.sessionId, static_cast<uint32_t>(reason));
  reply.header.windowSize = version;
  TK_UNHANDLED_RESULT(m_channel->Forward(reply));
}

void SessionManager::HandleSyn(const MessageBuffer& message) {
  SessionProtocol::SynPayload syn;
  // A Syn too short to decode, or one naming a protocol without a server, gets Unavailable and
  // creates nothing.
  if (SessionProtocol::DecodeSyn(message, &syn) != Result::Success) {
    ReplyRst(message, Result::Unavailable, 0);
    return;
  }
  IProtocolServer* server = GetProtocolServer(static_cast<Protocol>(syn.protocol));
  if (server == nullptr) {
    ReplyRst(message, Result::Unavailable, 0);
    return;
  }
  const uint16_t lowest = syn.minVersion;
  // An old peer (session version 0) names exactly one version.
  const uint16_t highest = syn.sessionVersion != 0 ? std::max(lowest, syn.maxVersion) : lowest;
  uint16_t version = 0;
  // GetSupportedVersion fills version even when it refuses, so the Rst tells the peer the server's
  // maximum or minimum.
  if (!server->GetSupportedVersion(lowest, highest, &version)) {
    ReplyRst(message, Result::VersionMismatch, version);
    return;
  }
  SharedPointer<Session> session = SharedPointer<Session>::Create(
      m_allocCb, m_channel, SessionType::Server, static_cast<uint8_t>(server->GetProtocol()), nullptr);
  if (!session) {
    ReplyRst(message, Result::Rejected, version);
    return;
  }
  // The server id takes the client's session id as its prefix. For example, client id 0x1234
  // yields a server id whose upper half is 0x1234.
  const uint32_t id = NewSessionIdLocked(message.header.sessionId);
  if (id == 0 || session->BindToServer(server, message.header.srcClientId, syn.sessionVersion, version, id) !=
                     Result::Success) {
    session->Shutdown(Result::Rejected);
    ReplyRst(message, Result::Rejected, version);
    return;
  }
  // The session enters the table before AcceptSession, so the table holds it from then on.
  if (m_sessions.Insert(id, session) != Result::Success) {
    session->Shutdown(Result::Rejected);
    ReplyRst(message, Result::Rejected, version);
    return;
  }
  // The server sees the session before the Syn itself is handled. A refused session stays in the
  // table, closed, and the next UpdateSessions erases it.
  if (!server->AcceptSession(SharedPointer<ISession>(session))) {
    // The closed session leaves the table with the next update.
    session->Shutdown(Result::Rejected);
    ReplyRst(message, Result::Rejected, version);
    return;
  }
  // Handling the Syn in the new session is what writes the SynAck.
  session->HandleMessage(session, message);
}

void SessionManager::HandleSynAck(const MessageBuffer& message) {
  const uint32_t serverId = message.header.sessionId;
  // The first lookup uses the header id. This catches a repeated SynAck for a session already
  // moved to the server's id, and a SynAck whose server id equals the client's.
  if (SharedPointer<Session>* found = m_sessions.Find(serverId)) {
    if ((*found)->GetDestinationClientId() == message.header.srcClientId) {
      SharedPointer<Session> session = *found;
      session->HandleMessage(session, message);
      return;
    }
  }
  SessionProtocol::SynAckPayload synAck;
  if (SessionProtocol::DecodeSynAck(message, &synAck) == Result::Success) {
    // Otherwise the payload names the client's own id; only a client session whose peer sent this
    // SynAck is moved.
    SharedPointer<Session>* found = m_sessions.Find(synAck.clientSessionId);
    if (found != nullptr && (*found)->GetDestinationClientId() == message.header.srcClientId &&
        (*found)->GetType() == SessionType::Client) {
      SharedPointer<Session> session = *found;
      // Remove then insert re-keys the session under the server's id. If the insert fails, the
      // session is shut down, the peer is reset, and the session is reinserted under its old id so
      // an update can finish it.
      TK_UNHANDLED_RESULT(BoolToResult(m_sessions.Remove(synAck.clientSessionId)));
      const Result inserted = m_sessions.Insert(serverId, session);
      if (inserted != Result::Success) {
        session->Shutdown(Result::Error);
        ReplyRst(message, Result::Error, 0);
        // Keep it reachable so the next update finishes it.
        TK_UNHANDLED_RESULT(m_sessions.Insert(synAck.clientSessionId, session));
        return;
      }
      session->HandleMessage(session, message);
      return;
    }
  }
  // A SynAck that matches nothing, such as one for a second server session made by a repeated Syn,
  // gets Unavailable.
  ReplyRst(message, Result::Unavailable, 0);
}

void SessionManager::HandleReceivedSessionMessage(const MessageBuffer& message) {
  // The mutex is held for the whole dispatch, so the session's HandleMessage and the server
  // callbacks run under it.
  Guard guard(m_mutex);
  if (m_channel == nullptr) {
    return;
  }
  const auto kind = static_cast<SessionMessage>(message.header.messageId);
  switch (kind) {
    case SessionMessage::Syn:
      HandleSyn(message);
      return;
    case SessionMessage::SynAck:
      HandleSynAck(message);
      return;
    case SessionMessage::Fin:
    case SessionMessage::Data:
    case SessionMessage::Ack:
    case SessionMessage::Rst: {
      SharedPointer<Session>* found = m_sessions.Find(message.header.sessionId);
      // Only the session's own peer may drive it; the router vouches for the source id.
      if (found != nullptr && !(*found)->IsClosed() &&
          (*found)->GetDestinationClientId() == message.header.srcClientId) {
        SharedPointer<Session> session = *found;
        session->HandleMessage(session, message);
        return;
      }
      // Answering an unmatched Rst would let two managers that both dropped a session bounce
      // Rsts between them forever.
      if (kind != SessionMessage::Rst) {
        // When a session was found but refused, for a wrong source or because it is closed, the
        // Rst carries that session's version; otherwise 0.
        const uint16_t version = found != nullptr ? (*found)->GetVersion() : 0;
        ReplyRst(message, Result::Unavailable, version);
      }
      return;
    }
    default:
      ReplyRst(message, Result::Unavailable, 0);
      return;
  }
}

void SessionManager::UpdateSessions() {
  Guard guard(m_mutex);
  bool blocked = false;
  // Erase returns the iterator after the erased entry, so erasing while walking skips nothing.
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    SharedPointer<Session>& session = it->value;
    if (session->Update(session)) {
      it = m_sessions.Erase(it);
    } else {
      // Only sessions that stay in the table count toward the blocked flag. The flag is stored
      // once after the loop, so readers see the result of a whole pass.
      blocked = blocked || session->IsTransmitBlocked();
      ++it;
    }
  }
  m_transmitBlocked.store(blocked, std::memory_order_relaxed);
}

bool SessionManager::IsTransmitBlocked() const { return m_transmitBlocked.load(std::memory_order_relaxed); }

size_t SessionManager::GetSessionCount() const {
  // ShutDownAllSessions polls this between channel updates; the mutex is taken only inside this
  // call, so it is free while m_channel->Update runs.
  Guard guard(m_mutex);
  return m_sessions.Size();
}

uint64_t SessionManager::GetResendCount() const {
  Guard guard(m_mutex);
  // Sums only the sessions still in the table; resends of sessions already erased are no longer
  // counted.
  uint64_t total = 0;
  for (const auto& entry : m_sessions) {
    total += entry.value->GetResendCount();
  }
  return total;
}

void SessionManager::HandleClientDisconnection(ClientId clientId) {
  Guard guard(m_mutex);
  for (auto& entry : m_sessions) {
    if (entry.value->GetDestinationClientId() == clientId) {
      // Every session with that peer closes with NotReady, whatever its state.
      entry.value->Shutdown(Result::NotReady);
    }
  }
}

void SessionManager::HandleTransportDisconnect() {
  bool any;
  {
    Guard guard(m_mutex);
    // The emptiness check takes the mutex, but ShutDownAllSessions is called after it is released,
    // because that call takes the mutex itself and pumps the channel.
    any = !m_sessions.IsEmpty();
  }
  if (any) {
    ShutDownAllSessions();
  }
}

// Callers hold m_mutex.
void SessionManager::ShutdownEachLocked(Result reason) {
  for (auto& entry : m_sessions) {
    entry.value->Shutdown(reason);
  }
}

void SessionManager::ShutDownAllSessions() {
  if (m_channel == nullptr) {
    return;
  }
  // While connected, sessions get Shutdown(Success) for an orderly close. The channel is then
  // pumped until the table empties, the connection drops or kShutdownDrainTimeoutMs (5000 ms)
  // passes.
  if (m_channel->IsConnected()) {
    {
      Guard guard(m_mutex);
      ShutdownEachLocked(Result::Success);
    }
    const uint64_t start = Platform::GetCurrentTimeInMs();
    while (GetSessionCount() != 0 && m_channel->IsConnected() &&
           Platform::GetCurrentTimeInMs() - start < kShutdownDrainTimeoutMs) {
      m_channel->Update(kChannelUpdateTimeoutMs);
    }
  }
  bool remaining;
  {
    Guard guard(m_mutex);
    remaining = !m_sessions.IsEmpty();
    if (remaining) {
      // Whatever is left after draining, or everything when the channel is not connected, is
      // closed with EndOfStream. One UpdateSessions pass then lets those sessions report and
      // leave.
      ShutdownEachLocked(Result::EndOfStream);
    }
  }
  if (remaining) {
    UpdateSessions();
  }
}

}  // namespace Tarvek
