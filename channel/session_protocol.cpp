/*
 * Builds session message headers, and packs and unpacks the Syn and SynAck payloads byte by byte
 * at the fixed offsets of SynLayout and SynAckLayout in little-endian order. The wire format
 * therefore depends neither on struct padding nor on host byte order. Each encoder zeroes its
 * whole record first, so reserved bytes go out as zero. Each decoder checks the size and then
 * reads only the named fields.
 */
#include "channel/session_protocol.h"

#include <cstring>

#include "bus/little_endian.h"

namespace Tarvek::SessionProtocol {
using LittleEndian::Get16;
using LittleEndian::Get32;
using LittleEndian::Get64;
using LittleEndian::Put16;
using LittleEndian::Put32;
using LittleEndian::Put64;

void InitSessionMessage(MessageBuffer* message, ClientId src, ClientId dst, SessionMessage kind,
                        uint32_t sessionId, uint64_t sequence) {
  // Clearing the whole header means payloadSize, windowSize and any other field not set here start
  // at zero even in a reused buffer; callers set them afterwards.
  std::memset(&message->header, 0, sizeof(message->header));
  message->header.srcClientId = src;
  message->header.dstClientId = dst;
  message->header.protocolId = static_cast<uint8_t>(Protocol::Session);
  message->header.messageId = static_cast<uint8_t>(kind);
  message->header.sessionId = sessionId;
  message->header.sequence = sequence;
}

void EncodeSyn(MessageBuffer* message, const SynPayload& payload) {
  uint8_t* out = message->payload;
  // The zeroing also covers the reserved bytes at offsets 6 and 7.
  std::memset(out, 0, kSynPayloadSize);
  Put16(out + SynLayout::kMinVersion, payload.minVersion);
  out[SynLayout::kProtocol] = payload.protocol;
  out[SynLayout::kSessionVersion] = payload.sessionVersion;
  Put16(out + SynLayout::kMaxVersion, payload.maxVersion);
  message->header.payloadSize = kSynPayloadSize;
}

void EncodeSynAck(MessageBuffer* message, const SynAckPayload& payload) {
  uint8_t* out = message->payload;
  // Zeroing covers the reserved byte at offset 15.
  std::memset(out, 0, kSynAckPayloadSize);
  Put64(out + SynAckLayout::kSynSequence, payload.synSequence);
  Put32(out + SynAckLayout::kClientSessionId, payload.clientSessionId);
  Put16(out + SynAckLayout::kVersion, payload.version);
  out[SynAckLayout::kSessionVersion] = payload.sessionVersion;
  message->header.payloadSize = kSynAckPayloadSize;
}

Result DecodeSyn(const MessageBuffer& message, SynPayload* out) {
  // The upper bound rejects a header size larger than the payload buffer. A payload longer than
  // the record but within bounds passes, and its extra bytes are ignored. For example, a SynAck of
  // size 15 fails, and so does a Syn of size 7.
  if (message.header.payloadSize < kSynPayloadSize || message.header.payloadSize > kMaxPayloadSize) {
    return Result::Error;
  }
  const uint8_t* in = message.payload;
  out->minVersion = Get16(in + SynLayout::kMinVersion);
  out->protocol = in[SynLayout::kProtocol];
  out->sessionVersion = in[SynLayout::kSessionVersion];
  out->maxVersion = Get16(in + SynLayout::kMaxVersion);
  return Result::Success;
}

Result DecodeSynAck(const MessageBuffer& message, SynAckPayload* out) {
  // Same size rule as DecodeSyn, for the 16-byte record.
  if (message.header.payloadSize < kSynAckPayloadSize || message.header.payloadSize > kMaxPayloadSize) {
    return Result::Error;
  }
  const uint8_t* in = message.payload;
  out->synSequence = Get64(in + SynAckLayout::kSynSequence);
  out->clientSessionId = Get32(in + SynAckLayout::kClientSessionId);
  out->version = Get16(in + SynAckLayout::kVersion);
  out->sessionVersion = in[SynAckLayout::kSessionVersion];
  return Result::Success;
}

}  // namespace Tarvek::SessionProtocol
