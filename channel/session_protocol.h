#pragma once
// Session protocol (bus protocol 253): the message kinds and the two handshake payloads.
// Sessions reuse the bus header: windowSize carries the sender's free receive room, sessionId
// the session and sequence the message's own number (Ack: highest in-order number received;
// Rst: the reason as a Result).

#include <cstddef>
#include <cstdint>

#include "bus/message.h"
#include "platform/result.h"

namespace Tarvek::SessionProtocol {

enum class SessionMessage : uint8_t {
  Unknown = 0,
  Syn = 1,
  SynAck = 2,
  Fin = 3,
  Data = 4,
  Ack = 5,
  Rst = 6,
};

// The session protocol version this implementation speaks; 0 marks an old peer that sends
// a single application version.
inline constexpr uint8_t kSessionProtocolVersion = 2;
inline constexpr size_t kWindowSize = 128;
inline constexpr size_t kSynPayloadSize = 8;
inline constexpr size_t kSynAckPayloadSize = 16;

struct SynPayload {
  uint16_t minVersion;     // offset 0
  uint8_t protocol;        // offset 2
  uint8_t sessionVersion;  // offset 3
  uint16_t maxVersion;     // offset 4; offset 6 reserved
};

struct SynAckPayload {
  uint64_t synSequence;      // offset 0
  uint32_t clientSessionId;  // offset 8
  uint16_t version;          // offset 12
  uint8_t sessionVersion;    // offset 14; offset 15 reserved
};

namespace SynLayout {
inline constexpr size_t kMinVersion = 0;
inline constexpr size_t kProtocol = 2;
inline constexpr size_t kSessionVersion = 3;
inline constexpr size_t kMaxVersion = 4;
}  // namespace SynLayout

namespace SynAckLayout {
inline constexpr size_t kSynSequence = 0;
inline constexpr size_t kClientSessionId = 8;
inline constexpr size_t kVersion = 12;
inline constexpr size_t kSessionVersion = 14;
}  // namespace SynAckLayout

static_assert(SynLayout::kMaxVersion + 2 + 2 == kSynPayloadSize);
static_assert(SynAckLayout::kSessionVersion + 1 + 1 == kSynAckPayloadSize);
static_assert(kSynAckPayloadSize <= kMaxPayloadSize);

// A session message from src to dst with every other header field zero.
void InitSessionMessage(MessageBuffer* message, ClientId src, ClientId dst, SessionMessage kind,
                        uint32_t sessionId, uint64_t sequence);

// Each encoder writes its payload and sets header.payloadSize.
void EncodeSyn(MessageBuffer* message, const SynPayload& payload);
void EncodeSynAck(MessageBuffer* message, const SynAckPayload& payload);

// Fail unless the payload is at least the record's size; the caller then answers or drops the
// message as an unusable one.
[[nodiscard]] Result DecodeSyn(const MessageBuffer& message, SynPayload* out);
[[nodiscard]] Result DecodeSynAck(const MessageBuffer& message, SynAckPayload* out);

}  // namespace Tarvek::SessionProtocol
