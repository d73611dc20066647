/*
 * Negotiates protocol versions for protocol servers and wraps one channel session for older
 * protocol clients. LegacyProtocolClient asks its IMsgChannel to establish a session and keeps it
 * only after WaitForConnection succeeds. Connect, Disconnect and a closed-session check in
 * QueryConnectionStatus all drop the session and call ResetState. TransactPayloadContainer sends a
 * request and receives its reply in the same container, retrying each step while the session
 * answers NotReady.
 */
#include "channel/protocol_server.h"

#include <cstring>

#include "channel/msg_channel.h"
#include "platform/timeouts.h"

namespace Tarvek {

// Picks the highest version both sides share. With the server at 2..5: a request for 1..4 gives 4,
// for 3..7 gives 5, both supported; 6..8 gives 5 and 0..1 gives 2, both unsupported.
bool BaseProtocolServer::GetSupportedVersion(uint16_t lowest, uint16_t highest, uint16_t* outVersion) const {
  uint16_t version;
  bool supported;
  if (m_minVersion <= highest && highest <= m_maxVersion) {
    version = highest;
    supported = true;
  } else if (lowest <= m_maxVersion && m_maxVersion < highest) {
    version = m_maxVersion;
    supported = true;
  } else {
    version = m_maxVersion < lowest ? m_maxVersion : m_minVersion;
    supported = false;
  }
  if (outVersion != nullptr) {
    *outVersion = version;
  }
  return supported;
}

LegacyProtocolClient::LegacyProtocolClient(IMsgChannel* channel, Protocol protocol, uint16_t minVersion,
                                           uint16_t maxVersion, const char* sessionName)
    : m_channel(channel), m_protocol(protocol), m_minVersion(minVersion), m_maxVersion(maxVersion) {
  if (sessionName != nullptr) {
    std::strncpy(m_sessionName, sessionName, kMaxSessionNameLength);
  }
}

LegacyProtocolClient::~LegacyProtocolClient() = default;

uint16_t LegacyProtocolClient::GetSessionVersion() const { return m_session ? m_session->GetVersion() : 0; }

ClientId LegacyProtocolClient::GetRemoteClientId() const {
  return m_session ? m_session->GetDestinationClientId() : 0;
}

// Any earlier session is released first, so a failed Connect leaves the client disconnected.
Result LegacyProtocolClient::Connect(ClientId peerClientId, uint32_t timeoutInMs) {
  if (m_connected) {
    m_session = nullptr;
    m_connected = false;
  }
  ResetState();
  if (m_channel == nullptr) {
    return Result::Error;
  }
  EstablishSessionInfo info{};
  info.protocol = static_cast<uint8_t>(m_protocol);
  info.minProtocolVersion = m_minVersion;
  info.maxProtocolVersion = m_maxVersion;
  info.remoteClientId = peerClientId;
  info.pSessionName = m_sessionName;
  SharedPointer<ISession> session;
  Result result = m_channel->EstablishSessionForClient(&session, info);
  if (result != Result::Success) {
    return result;
  }
  result = session->WaitForConnection(timeoutInMs);
  if (result != Result::Success) {
    return result;
  }
  // The session is stored only once connected, so a failed wait never leaves a half-open session
  // behind.
  m_session = session;
  m_connected = true;
  return Result::Success;
}

Result LegacyProtocolClient::Connect(ClientId peerClientId) {
  return Connect(peerClientId, g_timeoutConstants.connectTimeoutInMs);
}

void LegacyProtocolClient::Disconnect() {
  if (m_connected) {
    m_session = nullptr;
    m_connected = false;
  }
  ResetState();
}

bool LegacyProtocolClient::QueryConnectionStatus() {
  if (!m_session) {
    return false;
  }
  // Once the session reports closed, the client releases it and resets, as Disconnect would.
  if (!m_session->IsClosed()) {
    return true;
  }
  if (m_connected) {
    m_session = nullptr;
    m_connected = false;
  }
  ResetState();
  return false;
}

Result LegacyProtocolClient::WaitForDisconnection(uint32_t timeoutInMs) {
  return m_session ? m_session->WaitForDisconnection(timeoutInMs) : Result::Error;
}

Result LegacyProtocolClient::TransactPayloadContainer(SizedPayloadContainer* container, uint32_t timeoutInMs,
                                                      uint32_t retryInMs) {
  // Works on a local copy of the shared pointer, so clearing m_session during the transaction does
  // not change the session in use.
  SharedPointer<ISession> session = m_session;
  if (!session || container == nullptr) {
    return Result::Error;
  }
  Result result;
  uint32_t waited = 0;
  // Each attempt counts retryInMs. With timeoutInMs 100 and retryInMs 30, up to four attempts run
  // before the loop stops at 120.
  do {
    result = session->Send(container->payloadSize, container->payload, retryInMs);
    waited += retryInMs;
  } while (result == Result::NotReady && waited <= timeoutInMs);
  if (result != Result::Success) {
    return result;
  }
  waited = 0;
  do {
    // The reply overwrites the request in the container and sets its payloadSize.
    result = session->Receive(kMaxPayloadSize, container->payload, &container->payloadSize, retryInMs);
    waited += retryInMs;
  } while (result == Result::NotReady && waited <= timeoutInMs);
  return result;
}

}  // namespace Tarvek
