#pragma once
// Endpoints of application protocols that run over sessions. A protocol server is registered
// with a channel's session manager (one per protocol) and is called back on the channel's
// update thread with the manager's mutex held. A legacy protocol client runs one client
// session for request/response protocols.

#include <cstdint>

#include "bus/message.h"
#include "channel/session.h"
#include "platform/result.h"
#include "platform/shared_pointer.h"

namespace Tarvek {

class IMsgChannel;

class IProtocolServer {
 public:
  virtual ~IProtocolServer() = default;
  virtual Protocol GetProtocol() const = 0;
  virtual SessionType GetType() const = 0;
  virtual uint16_t GetMinVersion() const = 0;
  virtual uint16_t GetMaxVersion() const = 0;
  virtual void Finalize() = 0;
  // The version to run for a client that accepts [lowest, highest]; false when there is none.
  virtual bool GetSupportedVersion(uint16_t lowest, uint16_t highest, uint16_t* outVersion) const = 0;
  virtual bool AcceptSession(const SharedPointer<ISession>& session) = 0;
  virtual void SessionEstablished(const SharedPointer<ISession>& session) = 0;
  virtual void UpdateSession(const SharedPointer<ISession>& session) = 0;
  virtual void SessionTerminated(const SharedPointer<ISession>& session, Result terminationReason) = 0;
};

class BaseProtocolServer : public IProtocolServer {
 public:
  BaseProtocolServer(IMsgChannel* channel, Protocol protocol, uint16_t minVersion, uint16_t maxVersion)
      : m_channel(channel), m_protocol(protocol), m_minVersion(minVersion), m_maxVersion(maxVersion) {}
  BaseProtocolServer(const BaseProtocolServer&) = delete;
  BaseProtocolServer& operator=(const BaseProtocolServer&) = delete;

  Protocol GetProtocol() const override { return m_protocol; }
  SessionType GetType() const override { return SessionType::Server; }
  uint16_t GetMinVersion() const override { return m_minVersion; }
  uint16_t GetMaxVersion() const override { return m_maxVersion; }
  void Finalize() override { m_finalized = true; }
  bool GetSupportedVersion(uint16_t lowest, uint16_t highest, uint16_t* outVersion) const override;

 protected:
  static Result SendPayload(const SharedPointer<ISession>& session, const SizedPayloadContainer& container,
                            uint32_t timeoutInMs) {
    return session->SendPayload(container, timeoutInMs);
  }
  static Result ReceivePayload(const SharedPointer<ISession>& session, SizedPayloadContainer* container,
                               uint32_t timeoutInMs) {
    return session->ReceivePayload(container, timeoutInMs);
  }
  bool IsFinalized() const { return m_finalized; }

  IMsgChannel* const m_channel;

 private:
  const Protocol m_protocol;
  const uint16_t m_minVersion;
  const uint16_t m_maxVersion;
  bool m_finalized = false;
};

class LegacyProtocolClient {
 public:
  LegacyProtocolClient(IMsgChannel* channel, Protocol protocol, uint16_t minVersion, uint16_t maxVersion,
                       const char* sessionName = nullptr);
  virtual ~LegacyProtocolClient();
  LegacyProtocolClient(const LegacyProtocolClient&) = delete;
  LegacyProtocolClient& operator=(const LegacyProtocolClient&) = delete;

  virtual Protocol GetProtocol() const { return m_protocol; }
  virtual SessionType GetType() const { return SessionType::Client; }
  virtual uint16_t GetMinVersion() const { return m_minVersion; }
  virtual uint16_t GetMaxVersion() const { return m_maxVersion; }
  virtual uint16_t GetSessionVersion() const;
  virtual Result Connect(ClientId peerClientId, uint32_t timeoutInMs);
  virtual Result Connect(ClientId peerClientId);
  virtual void Disconnect();
  virtual bool IsConnected() const { return m_connected; }
  virtual ClientId GetRemoteClientId() const;
  virtual bool QueryConnectionStatus();
  virtual void ResetState() {}

  Result WaitForDisconnection(uint32_t timeoutInMs);
  // Sends the container, then receives the answer into it. Each phase retries NotReady
  // attempts of retryInMs until their summed time would exceed timeoutInMs.
  Result TransactPayloadContainer(SizedPayloadContainer* container, uint32_t timeoutInMs, uint32_t retryInMs);

 protected:
  IMsgChannel* const m_channel;
  SharedPointer<ISession> m_session;
  bool m_connected = false;

 private:
  const Protocol m_protocol;
  const uint16_t m_minVersion;
  const uint16_t m_maxVersion;
  char m_sessionName[kMaxSessionNameLength + 1] = {};
};

}  // namespace Tarvek
