/*
 * Converts bus messages, client-info records and client-management payloads to fixed little-endian
 * byte layouts and back. A header fills bytes 0 to 23: source and destination ids, protocol and
 * message ids, window size, payload size, session id and a 64-bit sequence. Decoding validates the
 * total size against the header's payload size before any payload is copied. Out-of-band
 * client-management messages are recognised by broadcast source and destination ids, and they
 * carry the bus version in the sequence field.
 */
#include "bus/message.h"

#include <cstring>

#include "bus/little_endian.h"

namespace Tarvek {
namespace {

using namespace LittleEndian;

// Bounded copy that always terminates and leaves the rest of the field zero.
void CopyText(char* dst, const char* src, size_t size) {
  // Zeroing first leaves every byte after the text zero. Limiting strnlen to size - 1 keeps at
  // least one terminator, so with size 4, "abcdef" becomes "abc\0".
  std::memset(dst, 0, size);
  if (src == nullptr) return;
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
}

}  // namespace

// Reads only protocols, clientType and status, so any reserved bits in value are not carried over,
// unlike DecodeClientInfoRecord below.
ClientMetadata ClientMetadata::FromU64(uint64_t value) {
  ClientMetadata m;
  m.protocols = static_cast<uint16_t>(value);
  m.clientType = static_cast<uint8_t>(value >> 32);
  m.status = static_cast<uint16_t>(value >> 48);
  return m;
}

uint64_t ClientMetadata::ToU64() const {
  // Bit layout: protocols in 0–15, reserved0 in 16–31, clientType in 32–39, reserved1 in 40–47 and
  // status in 48–63. For example, protocols 3, clientType 2 and status 1 give 0x0001000200000003.
  return uint64_t{protocols} | (uint64_t{reserved0} << 16) | (uint64_t{clientType} << 32) |
         (uint64_t{reserved1} << 40) | (uint64_t{status} << 48);
}

void EncodeMessageHeader(const MessageHeader& h, uint8_t* out) {
  Put16(out + 0, h.srcClientId);
  Put16(out + 2, h.dstClientId);
  out[4] = h.protocolId;
  out[5] = h.messageId;
  Put16(out + 6, h.windowSize);
  Put32(out + 8, h.payloadSize);
  Put32(out + 12, h.sessionId);
  Put64(out + 16, h.sequence);
}

MessageHeader DecodeMessageHeader(const uint8_t* in) {
  MessageHeader h;
  h.srcClientId = Get16(in + 0);
  h.dstClientId = Get16(in + 2);
  h.protocolId = in[4];
  h.messageId = in[5];
  h.windowSize = Get16(in + 6);
  h.payloadSize = Get32(in + 8);
  h.sessionId = Get32(in + 12);
  h.sequence = Get64(in + 16);
  return h;
}

size_t EncodeMessage(const MessageBuffer& message, uint8_t* out, size_t capacity) {
  const uint32_t payloadSize = message.header.payloadSize;
  // Returns 0 for an oversized payload or a buffer too small for header plus payload. Otherwise it
  // returns the bytes written; an 8-byte payload gives kMessageHeaderSize + 8.
  if (payloadSize > kMaxPayloadSize || capacity < kMessageHeaderSize + payloadSize) return 0;
  EncodeMessageHeader(message.header, out);
  std::memcpy(out + kMessageHeaderSize, message.payload, payloadSize);
  return kMessageHeaderSize + payloadSize;
}

Result ValidateMessageSize(const MessageHeader& header, size_t size) {
  // The total must lie within the message bounds and must also equal the header plus the declared
  // payload exactly.
  if (size < kMessageHeaderSize || size > kMaxMessageSize) return Result::Error;
  // Compare in 64 bits: payloadSize is peer-controlled and may be near UINT32_MAX.
  if (uint64_t{header.payloadSize} + kMessageHeaderSize != size) return Result::Error;
  return Result::Success;
}

Result ValidateMessageBuffer(const void* bytes, size_t size) {
  // Caller misuse (null or empty input) gives InvalidParameter, while bad data gives Error.
  if (bytes == nullptr || size == 0) return Result::InvalidParameter;
  if (size < kMessageHeaderSize) return Result::Error;
  return ValidateMessageSize(DecodeMessageHeader(static_cast<const uint8_t*>(bytes)), size);
}

Result DecodeMessage(const uint8_t* bytes, size_t size, MessageBuffer* out) {
  if (out == nullptr) return Result::InvalidParameter;
  Result result = ValidateMessageBuffer(bytes, size);
  if (result != Result::Success) return result;
  out->header = DecodeMessageHeader(bytes);
  // The copy is bounded because validation proved payloadSize equals size minus the header, and
  // size is at most kMaxMessageSize.
  std::memcpy(out->payload, bytes + kMessageHeaderSize, out->header.payloadSize);
  return Result::Success;
}

void EncodeClientInfoRecord(const ClientInfoRecord& record, uint8_t* out) {
  // The whole record is cleared first, so bytes between fields are zero on the wire.
  std::memset(out, 0, kClientInfoRecordSize);
  CopyText(reinterpret_cast<char*>(out + ClientInfoRecordLayout::kClientName), record.clientName,
           kClientInfoTextSize);
  CopyText(reinterpret_cast<char*>(out + ClientInfoRecordLayout::kClientDescription),
           record.clientDescription, kClientInfoTextSize);
  Put64(out + ClientInfoRecordLayout::kMetadata, record.metadata.ToU64());
  Put32(out + ClientInfoRecordLayout::kProcessId, record.processId);
}

Result DecodeClientInfoRecord(const uint8_t* bytes, size_t size, ClientInfoRecord* out) {
  if (bytes == nullptr || out == nullptr) return Result::InvalidParameter;
  if (size != kClientInfoRecordSize) return Result::Error;
  // Peer texts may lack a terminator; the last byte is forced to NUL.
  std::memcpy(out->clientName, bytes + ClientInfoRecordLayout::kClientName, kClientInfoTextSize);
  out->clientName[kClientInfoTextSize - 1] = '\0';
  std::memcpy(out->clientDescription, bytes + ClientInfoRecordLayout::kClientDescription,
              kClientInfoTextSize);
  out->clientDescription[kClientInfoTextSize - 1] = '\0';
  // Reserved bytes are preserved as received: filters compare the whole 32-bit word.
  const uint64_t raw = Get64(bytes + ClientInfoRecordLayout::kMetadata);
  out->metadata.protocols = static_cast<uint16_t>(raw);
  out->metadata.reserved0 = static_cast<uint16_t>(raw >> 16);
  out->metadata.clientType = static_cast<uint8_t>(raw >> 32);
  out->metadata.reserved1 = static_cast<uint8_t>(raw >> 40);
  out->metadata.status = static_cast<uint16_t>(raw >> 48);
  out->processId = Get32(bytes + ClientInfoRecordLayout::kProcessId);
  return Result::Success;
}

void InitMessage(MessageBuffer* message, ClientId src, ClientId dst, uint8_t protocolId, uint8_t messageId) {
  // Resetting the header gives window size, payload size, session and sequence their default
  // values before the ids are set.
  message->header = MessageHeader{};
  message->header.srcClientId = src;
  message->header.dstClientId = dst;
  message->header.protocolId = protocolId;
  message->header.messageId = messageId;
}

namespace ClientManagementProtocol {

bool IsOutOfBandMessage(const MessageHeader& header) {
  // Both ids being broadcast is what marks a message as out-of-band.
  return header.srcClientId == kBroadcastClientId && header.dstClientId == kBroadcastClientId;
}

bool IsValidOutOfBandMessage(const MessageHeader& header) {
  // A message with another protocol or bus version still counts as out-of-band but fails this
  // check.
  return IsOutOfBandMessage(header) &&
         header.protocolId == static_cast<uint8_t>(Protocol::ClientManagement) &&
         header.sequence == kMessageBusVersion;
}

void InitOutOfBandMessage(MessageBuffer* message, ClientManagementMessage id) {
  // Clears the payload too, so unused payload bytes are zero.
  std::memset(message, 0, sizeof(*message));
  message->header.protocolId = static_cast<uint8_t>(Protocol::ClientManagement);
  message->header.sequence = kMessageBusVersion;
  message->header.messageId = static_cast<uint8_t>(id);
}

void EncodeConnectRequest(MessageBuffer* message, const ConnectRequestPayload& payload) {
  // Layout: initial status in bytes 0–1, client type in byte 4, and every other byte zero.
  std::memset(message->payload, 0, kConnectRequestPayloadSize);
  Put16(message->payload + 0, payload.initialStatus);
  message->payload[4] = payload.clientType;
  message->header.payloadSize = kConnectRequestPayloadSize;
}

void EncodeConnectResponse(MessageBuffer* message, const ConnectResponsePayload& payload) {
  std::memset(message->payload, 0, kConnectResponsePayloadSize);
  // Layout: result in bytes 0–3, client id in bytes 4–5.
  Put32(message->payload + 0, static_cast<uint32_t>(payload.result));
  Put16(message->payload + 4, payload.clientId);
  message->header.payloadSize = kConnectResponsePayloadSize;
}

void EncodeUnsupportedResponse(MessageBuffer* message, Result result) {
  // Only the result word is written. The payload size is fixed to match what
  // DecodeUnsupportedResponse accepts.
  Put32(message->payload, static_cast<uint32_t>(result));
  message->header.payloadSize = kUnsupportedResponsePayloadSize;
}

void EncodeQueryStatusResponse(MessageBuffer* message, const QueryStatusResponsePayload& payload) {
  std::memset(message->payload, 0, kQueryStatusResponsePayloadSize);
  Put32(message->payload + 0, static_cast<uint32_t>(payload.result));
  Put16(message->payload + 4, payload.flags);
  message->header.payloadSize = kQueryStatusResponsePayloadSize;
}

Result DecodeConnectRequest(const MessageBuffer& message, ConnectRequestPayload* out) {
  // Each decoder rejects a payload whose size differs from its fixed size, before reading any
  // field.
  if (message.header.payloadSize != kConnectRequestPayloadSize) return Result::Error;
  out->initialStatus = Get16(message.payload + 0);
  out->clientType = message.payload[4];
  return Result::Success;
}

Result DecodeConnectResponse(const MessageBuffer& message, ConnectResponsePayload* out) {
  if (message.header.payloadSize != kConnectResponsePayloadSize) return Result::Error;
  out->result = static_cast<Result>(Get32(message.payload + 0));
  out->clientId = Get16(message.payload + 4);
  return Result::Success;
}

Result DecodeUnsupportedResponse(const MessageBuffer& message, Result* out) {
  if (message.header.payloadSize != kUnsupportedResponsePayloadSize) return Result::Error;
  *out = static_cast<Result>(Get32(message.payload));
  return Result::Success;
}

Result DecodeQueryStatusResponse(const MessageBuffer& message, QueryStatusResponsePayload* out) {
  if (message.header.payloadSize != kQueryStatusResponsePayloadSize) return Result::Error;
  out->result = static_cast<Result>(Get32(message.payload + 0));
  out->flags = Get16(message.payload + 4);
  return Result::Success;
}

}  // namespace ClientManagementProtocol

namespace SystemProtocol {

void InitSystemMessage(MessageBuffer* message, SystemMessage id, ClientId src, ClientId dst,
                       const ClientMetadata& metadata) {
  // A system message carries the sender's metadata in its header, on top of the usual ids.
  InitMessage(message, src, dst, static_cast<uint8_t>(Protocol::System), static_cast<uint8_t>(id));
  message->header.SetMetadata(metadata);
}

}  // namespace SystemProtocol

}  // namespace Tarvek
