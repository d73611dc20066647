/*
 * Implements IMsgChannel in memory for session-layer tests. Session operations go to an owned
 * SessionManager, and each buffer passed to Forward is appended to a queue that Take drains,
 * unless recording is off or FailWritesWith set a failure. Registration, direct sends, receives
 * and discovery refuse with Error or NotReady, so nothing reaches a bus. Update only ticks the
 * manager, so a test drives session timing by calling it.
 */
#pragma once
// A message channel for unit tests and fuzzers of the session layer: it owns a session
// manager, records every message the sessions write instead of sending it, and reports a
// fixed client id. Update runs only the session updates.

#include <deque>
#include <mutex>
#include <vector>

#include "channel/msg_channel.h"
#include "channel/session_manager.h"

namespace Tarvek::Testing {

class RecordingChannel : public IMsgChannel {
 public:
  // The manager is given this channel in Init; the result of Init is not returned to the caller.
  explicit RecordingChannel(ClientId ownId, bool record = true)
      : m_ownId(ownId), m_record(record), m_manager(GenericAllocCb) {
    TK_UNHANDLED_RESULT(m_manager.Init(this));
  }
  // IsConnected turns false before Destroy, so the manager tears sessions down against a
  // disconnected channel.
  ~RecordingChannel() override {
    m_connected = false;
    m_manager.Destroy();
  }

  SessionManager& Manager() { return m_manager; }

  // Everything written since the last call.
  std::vector<MessageBuffer> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The queue is copied and cleared under one lock, so a concurrent Forward lands in either this
    // batch or the next, never lost.
    std::vector<MessageBuffer> out(m_sent.begin(), m_sent.end());
    m_sent.clear();
    return out;
  }
  // Any result other than Success makes every later Forward return it without recording; passing
  // Success restores normal writes.
  void FailWritesWith(Result result) { m_writeResult = result; }

  Result Register(uint32_t) override { return Result::Error; }
  void Unregister() override {}
  bool IsConnected() const override { return m_connected; }
  void SetBusEventCallback(const BusEventCallback&) override {}
  Result Send(ClientId, Protocol, uint8_t, const ClientMetadata&, uint32_t, const void*) override {
    return Result::Error;
  }
  Result Receive(MessageBuffer*, uint32_t) override { return Result::NotReady; }
  Result Forward(const MessageBuffer& buffer) override {
    // The failure check comes before recording, so failed writes are never kept.
    if (m_writeResult != Result::Success) return m_writeResult;
    if (m_record) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_sent.push_back(buffer);
    }
    return Result::Success;
  }
  Result RegisterProtocolServer(IProtocolServer* server) override {
    return m_manager.RegisterProtocolServer(server);
  }
  Result UnregisterProtocolServer(IProtocolServer* server) override {
    return m_manager.UnregisterProtocolServer(server);
  }
  IProtocolServer* GetProtocolServer(Protocol protocol) const override {
    return m_manager.GetProtocolServer(protocol);
  }
  Result EstablishSessionForClient(SharedPointer<ISession>* out, const EstablishSessionInfo& info) override {
    return m_manager.EstablishSessionForClient(out, info);
  }
  AllocCb GetAllocCb() const override { return GenericAllocCb; }
  Result DiscoverClients(const DiscoverClientsInfo&) override { return Result::NotReady; }
  Result FindFirstClient(const ClientMetadata&, ClientId*, uint32_t, ClientMetadata*) override {
    return Result::NotReady;
  }
  ClientId GetClientId() const override { return m_ownId; }
  ClientInfoRecord GetClientInfo() const override { return {}; }
  const char* GetTransportName() const override { return "Recording"; }
  Result SetStatusFlags(uint16_t) override { return Result::Success; }
  uint16_t GetStatusFlags() const override { return 0; }
  void Update(uint32_t) override { m_manager.UpdateSessions(); }

 private:
  const ClientId m_ownId;
  const bool m_record;
  std::mutex m_mutex;
  std::deque<MessageBuffer> m_sent;
  Result m_writeResult = Result::Success;
  bool m_connected = true;
  // Declared last, so it is built after the members Forward uses and destroyed before them.
  SessionManager m_manager;
};

}  // namespace Tarvek::Testing
