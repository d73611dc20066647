#pragma once
// Bus message format: one message per datagram, a 24-byte little-endian header followed by at
// most 1384 payload bytes, plus the records and ids of the two protocols the router itself
// speaks (client management and system). In memory the header is a plain struct in host
// order; only the Encode/Decode functions below touch wire bytes.

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace Tarvek {

using ClientId = uint16_t;

inline constexpr ClientId kBroadcastClientId = 0;
inline constexpr size_t kMaxMessageSize = 1408;
inline constexpr size_t kMessageHeaderSize = 24;
inline constexpr size_t kMaxPayloadSize = kMaxMessageSize - kMessageHeaderSize;
// Carried in the sequence field of every out-of-band message.
inline constexpr uint64_t kMessageBusVersion = 1011;

enum class Protocol : uint8_t {
  DriverControl = 0,
  KTF = 3,
  ETW = 4,
  Event = 6,
  Transfer = 251,
  URI = 252,
  Session = 253,
  ClientManagement = 254,
  System = 255,
};

// Default protocol number of the RPC stream sockets; not one of the bus's own protocols.
inline constexpr uint8_t kRpcStreamProtocol = 65;

enum class ClientType : uint8_t { Unspecified = 0, Server = 1, Tool = 2, Driver = 3 };

// What a client advertises about itself; also the filter of a broadcast. Travels as the
// 8-byte sequence field of in-band messages and inside ClientInfoRecord.
struct ClientMetadata {
  uint16_t protocols = 0;  // bits: 0x04 DriverControl, 0x08 KTF, 0x10 ETW, 0x40 Event
  uint16_t reserved0 = 0;
  uint8_t clientType = 0;  // a ClientType value
  uint8_t reserved1 = 0;
  uint16_t status = 0;  // ClientStatusFlags bits

  // protocols = bits 0-15, clientType = bits 32-39, status = bits 48-63; reserved forced to 0.
  static ClientMetadata FromU64(uint64_t value);
  // The inverse, as the field is laid out on the wire (reserved fields included).
  uint64_t ToU64() const;
  bool operator==(const ClientMetadata&) const = default;
};
static_assert(sizeof(ClientMetadata) == 8);

namespace ClientProtocolBits {
inline constexpr uint16_t kDriverControl = 0x0004;
inline constexpr uint16_t kKTF = 0x0008;
inline constexpr uint16_t kETW = 0x0010;
inline constexpr uint16_t kEvent = 0x0040;
}  // namespace ClientProtocolBits

namespace ClientStatusFlags {
inline constexpr uint16_t kDeveloperModeEnabled = 0x0001;
inline constexpr uint16_t kDeviceHaltOnConnectEnabled = 0x0002;
inline constexpr uint16_t kGpuCrashEnabled = 0x0004;
inline constexpr uint16_t kPipelineDumpsEnabled = 0x0008;
inline constexpr uint16_t kPlatformHaltOnConnectEnabled = 0x0010;
}  // namespace ClientStatusFlags

struct MessageHeader {
  ClientId srcClientId;
  ClientId dstClientId;
  uint8_t protocolId;  // a Protocol value, or any other number for routed traffic
  uint8_t messageId;
  uint16_t windowSize;
  uint32_t payloadSize;
  uint32_t sessionId;
  // Session protocol: sequence number. Out-of-band: kMessageBusVersion. Otherwise the
  // sender's ClientMetadata (see Metadata()/SetMetadata()).
  uint64_t sequence;

  ClientMetadata Metadata() const { return ClientMetadata::FromU64(sequence); }
  void SetMetadata(const ClientMetadata& metadata) { sequence = metadata.ToU64(); }
};
// The in-memory struct mirrors the wire offsets so the layout reads like the wire table.
static_assert(sizeof(MessageHeader) == kMessageHeaderSize);
static_assert(offsetof(MessageHeader, srcClientId) == 0);
static_assert(offsetof(MessageHeader, dstClientId) == 2);
static_assert(offsetof(MessageHeader, protocolId) == 4);
static_assert(offsetof(MessageHeader, messageId) == 5);
static_assert(offsetof(MessageHeader, windowSize) == 6);
static_assert(offsetof(MessageHeader, payloadSize) == 8);
static_assert(offsetof(MessageHeader, sessionId) == 12);
static_assert(offsetof(MessageHeader, sequence) == 16);

// One message in memory. Only kMessageHeaderSize + header.payloadSize bytes are ever sent.
struct MessageBuffer {
  MessageHeader header;
  uint8_t payload[kMaxPayloadSize];
};
static_assert(sizeof(MessageBuffer) == kMaxMessageSize);
static_assert(offsetof(MessageBuffer, payload) == kMessageHeaderSize);

// Writes the header's 24 wire bytes.
void EncodeMessageHeader(const MessageHeader& header, uint8_t* out);
// Reads a header from 24 wire bytes. Performs no validation.
MessageHeader DecodeMessageHeader(const uint8_t* bytes);

// Writes header + payload (kMessageHeaderSize + payloadSize bytes) to out. Returns the number
// of bytes written, or 0 when payloadSize exceeds kMaxPayloadSize or capacity is too small.
size_t EncodeMessage(const MessageBuffer& message, uint8_t* out, size_t capacity);
// Decodes one received datagram. On failure the caller must drop the datagram; out is then
// unspecified.
[[nodiscard]] Result DecodeMessage(const uint8_t* bytes, size_t size, MessageBuffer* out);

// Checks a received datagram of `size` wire bytes: null or 0 → InvalidParameter; size outside
// 24…1408 or not 24 + payloadSize → Error. A failure means: discard the datagram.
[[nodiscard]] Result ValidateMessageBuffer(const void* bytes, size_t size);
// The same size rule against an already decoded header.
[[nodiscard]] Result ValidateMessageSize(const MessageHeader& header, size_t size);

// 512-byte client description carried by Pong, ClientInfoResponse and discovery Ping.
inline constexpr size_t kClientInfoRecordSize = 512;
inline constexpr size_t kClientInfoTextSize = 128;

struct ClientInfoRecord {
  char clientName[kClientInfoTextSize];
  char clientDescription[kClientInfoTextSize];
  ClientMetadata metadata;
  uint32_t processId;
};

namespace ClientInfoRecordLayout {
inline constexpr size_t kClientName = 0;
inline constexpr size_t kClientDescription = 128;
inline constexpr size_t kMetadata = 384;
inline constexpr size_t kProcessId = 392;
}  // namespace ClientInfoRecordLayout

// Writes all 512 bytes (reserved ones zero; texts NUL-terminated and truncated to 127).
void EncodeClientInfoRecord(const ClientInfoRecord& record, uint8_t* out);
// Only a payload of exactly 512 bytes is a record; anything else fails and the caller treats
// the message as carrying no record. Texts are always NUL-terminated on return.
[[nodiscard]] Result DecodeClientInfoRecord(const uint8_t* bytes, size_t size, ClientInfoRecord* out);

namespace ClientManagementProtocol {

enum class ClientManagementMessage : uint8_t {
  Unknown = 0,
  ConnectRequest = 1,
  ConnectResponse = 2,
  DisconnectNotification = 3,
  DisconnectResponse = 4,
  UnsupportedRequest = 5,
  UnsupportedResponse = 6,
  QueryStatus = 7,
  QueryStatusResponse = 8,
  KeepAlive = 9,
};

inline constexpr size_t kConnectRequestPayloadSize = 8;
inline constexpr size_t kConnectResponsePayloadSize = 8;
inline constexpr size_t kUnsupportedResponsePayloadSize = 4;
inline constexpr size_t kQueryStatusResponsePayloadSize = 8;

struct ConnectRequestPayload {
  uint16_t initialStatus;  // offset 0
  uint8_t clientType;      // offset 4
};
struct ConnectResponsePayload {
  Result result;      // offset 0, u32
  ClientId clientId;  // offset 4
};
struct QueryStatusResponsePayload {
  Result result;   // offset 0, u32
  uint16_t flags;  // offset 4; the router always sends 1
};

// Source and destination both 0.
bool IsOutOfBandMessage(const MessageHeader& header);
// Out-of-band, protocol 254 and the bus version in sequence.
bool IsValidOutOfBandMessage(const MessageHeader& header);

// The template of every out-of-band message: all zero except protocol 254 and the bus
// version, then the given message id.
void InitOutOfBandMessage(MessageBuffer* message, ClientManagementMessage id);

// Each encoder writes its payload and sets header.payloadSize.
void EncodeConnectRequest(MessageBuffer* message, const ConnectRequestPayload& payload);
void EncodeConnectResponse(MessageBuffer* message, const ConnectResponsePayload& payload);
void EncodeUnsupportedResponse(MessageBuffer* message, Result result);
void EncodeQueryStatusResponse(MessageBuffer* message, const QueryStatusResponsePayload& payload);

// Decoders require payloadSize to be exactly the payload's size; on failure drop the message.
[[nodiscard]] Result DecodeConnectRequest(const MessageBuffer& message, ConnectRequestPayload* out);
[[nodiscard]] Result DecodeConnectResponse(const MessageBuffer& message, ConnectResponsePayload* out);
[[nodiscard]] Result DecodeUnsupportedResponse(const MessageBuffer& message, Result* out);
[[nodiscard]] Result DecodeQueryStatusResponse(const MessageBuffer& message, QueryStatusResponsePayload* out);

}  // namespace ClientManagementProtocol

namespace SystemProtocol {

enum class SystemMessage : uint8_t {
  Unknown = 0,
  ClientConnected = 1,
  ClientDisconnected = 2,
  Ping = 3,
  Pong = 4,
  QueryClientInfo = 5,
  ClientInfoResponse = 6,
  ClientNotice = 7,
};

inline constexpr size_t kClientNoticeSize = 512;

// An in-band system message: all zero except the given addressing, id and metadata.
void InitSystemMessage(MessageBuffer* message, SystemMessage id, ClientId src, ClientId dst,
                       const ClientMetadata& metadata = {});

}  // namespace SystemProtocol

// Zeroes the header and sets the fields every in-band message carries.
void InitMessage(MessageBuffer* message, ClientId src, ClientId dst, uint8_t protocolId, uint8_t messageId);

}  // namespace Tarvek
