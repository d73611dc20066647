// Session messages from a peer drive the session manager and its sessions through arbitrary
// sequences: bytes decide each message's header and payload, and interleave updates and
// application reads and writes. Nothing a peer sends may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channel/protocol_server.h"
#include "channel/session_protocol.h"
#include "testing/channel/recording_channel.h"

namespace {

using namespace Tarvek;

// Own client id of the recording channel; it is passed as the second id to every injected session
// message.
constexpr ClientId kOwnId = 0x0101;
constexpr uint8_t kProtocol = 65;
constexpr size_t kMaxSteps = 48;

// Server whose AcceptSession answers with m_accept, and which keeps the most recently established
// session in m_last until that session terminates, so the loop never reaches a session the manager
// has already ended.
class AcceptingServer final : public BaseProtocolServer {
 public:
  explicit AcceptingServer(IMsgChannel* channel)
      : BaseProtocolServer(channel, static_cast<Protocol>(kProtocol), 1, 3) {}
  bool AcceptSession(const SharedPointer<ISession>&) override { return m_accept; }
  void SessionEstablished(const SharedPointer<ISession>& session) override { m_last = session; }
  void UpdateSession(const SharedPointer<ISession>&) override {}
  void SessionTerminated(const SharedPointer<ISession>& session, Result) override {
    if (m_last == session) m_last = nullptr;
  }
  bool m_accept = true;
  SharedPointer<ISession> m_last;
};

// Input cursor that yields 0 once the bytes run out, so every step can keep reading without bounds
// checks.
struct Reader {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // Little-endian assembly: bytes 0x01 then 0x02 with n = 2 give 0x0201; past the end the missing
  // bytes count as 0.
  uint64_t Bytes(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{Byte()} << (8 * i);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  Testing::RecordingChannel channel(kOwnId);
  AcceptingServer server(&channel);
  // Without a registered server no session can be accepted, so the input is not used.
  if (channel.RegisterProtocolServer(&server) != Result::Success) return 0;
  SharedPointer<ISession> client;
  TK_UNHANDLED_RESULT(channel.EstablishSessionForClient(&client, {kProtocol, 1, 2, 0x0202, "fuzz"}));
  // Recent session ids make it likely that later messages hit live sessions.
  uint32_t ids[4] = {client ? client->GetSessionId() : 1, 0, 0, 0};

  // Stops after kMaxSteps operations or once the input is spent.
  for (size_t step = 0; step < kMaxSteps && in.size > 0; ++step) {
    const uint8_t op = in.Byte();
    // Operations 0 to 2 update, use a session or drop the client; the remaining five of eight
    // values inject a peer message.
    switch (op % 8) {
      case 0:
        channel.Update(0);
        break;
      case 1: {
        // Bit 7 picks the client session, otherwise the last server-side session; either may be
        // null.
        SharedPointer<ISession> target = (op & 0x80) != 0 ? client : server.m_last;
        if (target) {
          uint8_t buffer[kMaxPayloadSize];
          uint32_t got = 0;
          // Capacity steps by 8, from 0 up to 255 * 8 = 2040; Send is clamped to kMaxPayloadSize,
          // the size of the stack buffer.
          const uint32_t capacity = in.Byte() * 8u;
          if (op & 0x40) {
            TK_UNHANDLED_RESULT(
                target->Send(capacity > kMaxPayloadSize ? kMaxPayloadSize : capacity, buffer, 0));
          } else {
            TK_UNHANDLED_RESULT(target->Receive(capacity, buffer, &got, 0));
          }
        }
        break;
      }
      case 2:
        // Drops this code's reference to the client session.
        client = nullptr;
        break;
      default: {
        MessageBuffer message{};
        const auto kind = static_cast<SessionProtocol::SessionMessage>(in.Byte() % 8);
        const uint32_t idChoice = in.Byte();
        // With bit 2 set the id is four raw bytes; otherwise a recent id, e.g. idChoice 3 picks
        // ids[3].
        uint32_t sessionId = (idChoice & 4) != 0 ? static_cast<uint32_t>(in.Bytes(4)) : ids[idChoice % 4];
        // Bit 4 of op selects 0x0202, the id the client session was opened with, or the unknown
        // 0x0303; the last argument is 0 to 8 input bytes.
        SessionProtocol::InitSessionMessage(&message, (op & 0x10) != 0 ? 0x0202 : 0x0303, kOwnId, kind,
                                            sessionId, in.Bytes(in.Byte() % 9));
        message.header.windowSize = static_cast<uint16_t>(in.Bytes(2));
        // Payload sizes run from 0 to 23 bytes.
        const uint32_t payloadSize = in.Byte() % 24;
        message.header.payloadSize = payloadSize;
        for (uint32_t i = 0; i < payloadSize; ++i) message.payload[i] = in.Byte();
        channel.Manager().HandleReceivedSessionMessage(message);
        // Ids of sessions the manager answered go into slots 1 to 3, rotating by step, so later
        // messages can target them.
        for (const MessageBuffer& sent : channel.Take()) {
          ids[1 + (step % 3)] = sent.header.sessionId;
        }
        if (server.m_last) ids[3] = server.m_last->GetSessionId();
        break;
      }
    }
  }
  // References are released before the server is unregistered.
  client = nullptr;
  server.m_last = nullptr;
  TK_UNHANDLED_RESULT(channel.UnregisterProtocolServer(&server));
  return 0;
}
