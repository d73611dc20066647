#pragma once
// Event protocol (bus protocol 6) wire format: the 4-byte message header and the requests and
// responses carried in session Data payloads, the provider-list and provider-update records
// carried in transfer blocks, and the tokens of the event byte stream. In memory the records
// are plain structs in host order; only the functions below touch wire bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "bus/message.h"
#include "platform/result.h"

namespace Tarvek::EventProtocol {

inline constexpr Protocol kProtocol = Protocol::Event;
inline constexpr uint16_t kMinVersion = 2;
inline constexpr uint16_t kMaxVersion = 2;

enum class EventMessage : uint8_t {
  Unknown = 0,
  QueryProvidersRequest = 1,
  QueryProvidersResponse = 2,
  AllocateProviderUpdatesRequest = 3,
  AllocateProviderUpdatesResponse = 4,
  ApplyProviderUpdatesRequest = 5,
  ApplyProviderUpdatesResponse = 6,
  EventDataUpdate = 7,
  SubscribeToProviderRequest = 8,
  SubscribeToProviderResponse = 9,
  UnsubscribeFromProviderRequest = 10,
};

// Every payload starts with this header. The server reads only the id; eventDataSize is used
// by EventDataUpdate alone.
struct EventHeader {
  uint8_t messageId;
  uint8_t reserved;
  uint16_t eventDataSize;
};
static_assert(sizeof(EventHeader) == 4);
static_assert(offsetof(EventHeader, messageId) == 0);
static_assert(offsetof(EventHeader, eventDataSize) == 2);

inline constexpr size_t kHeaderSize = sizeof(EventHeader);
inline constexpr size_t kEventDataUpdatePayloadSize = kMaxPayloadSize;
inline constexpr size_t kMaxEventDataPerUpdate = kEventDataUpdatePayloadSize - kHeaderSize;
static_assert(kMaxEventDataPerUpdate == 1380);

// Payload sizes of the server's answers.
inline constexpr size_t kQueryProvidersResponseSize = 12;
inline constexpr size_t kAllocateProviderUpdatesResponseSize = 12;
inline constexpr size_t kApplyProviderUpdatesResponseSize = 8;
inline constexpr size_t kSubscribeToProviderResponseSize = 8;
// Requests that carry a u32 after the header.
inline constexpr size_t kSubscribeToProviderRequestSize = 8;
inline constexpr size_t kAllocateProviderUpdatesRequestSize = 8;

// --- Provider list (content of the block named by QueryProvidersResponse) ---

struct QueryProvidersResponseHeader {
  uint32_t numProviders;
};
static_assert(sizeof(QueryProvidersResponseHeader) == 4);

struct ProviderDescriptionHeader {
  uint32_t providerId;
  uint32_t numEvents;
  uint32_t eventDescriptionDataSize;
  uint8_t isEnabled;
  uint8_t isSupported;  // always 1
  uint16_t reserved;
};
static_assert(sizeof(ProviderDescriptionHeader) == 16);
static_assert(offsetof(ProviderDescriptionHeader, providerId) == 0);
static_assert(offsetof(ProviderDescriptionHeader, numEvents) == 4);
static_assert(offsetof(ProviderDescriptionHeader, eventDescriptionDataSize) == 8);
static_assert(offsetof(ProviderDescriptionHeader, isEnabled) == 12);
static_assert(offsetof(ProviderDescriptionHeader, isSupported) == 13);
static_assert(offsetof(ProviderDescriptionHeader, reserved) == 14);

// One bit per event, rounded up to whole u32 words.
constexpr uint32_t EventStateWordCount(uint32_t numEvents) { return (numEvents + 31u) / 32u; }

// Walks a pulled provider list (a tool-side reader; every length is checked).
class ProviderListReader {
 public:
  explicit ProviderListReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

  // Reads the list header; Error when it is missing.
  [[nodiscard]] Result Begin(QueryProvidersResponseHeader& outHeader);
  // Success with the next description, EndOfStream after the last, Error when a description
  // runs past the end.
  [[nodiscard]] Result Next(ProviderDescriptionHeader& outHeader, std::span<const uint8_t>& outEventState,
                            std::span<const uint8_t>& outDescription);

 private:
  std::span<const uint8_t> m_bytes;
  size_t m_offset = 0;
};

// --- Provider updates (content of the block a tool pushes) ---

struct ProviderUpdateHeader {
  uint32_t providerId;
  uint32_t eventDataSize;  // bytes that follow this header; the server skips them
  uint8_t isEnabled;       // non-zero enables
  uint8_t padding[3];
};
static_assert(sizeof(ProviderUpdateHeader) == 12);
static_assert(offsetof(ProviderUpdateHeader, providerId) == 0);
static_assert(offsetof(ProviderUpdateHeader, eventDataSize) == 4);
static_assert(offsetof(ProviderUpdateHeader, isEnabled) == 8);

// Walks a pushed update block. The block comes from a tool: every length is checked.
class ProviderUpdateReader {
 public:
  explicit ProviderUpdateReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

  // Success with the next update, EndOfStream when no bytes remain, Error when the header or
  // its stated data runs past the end (the caller stops applying at that point).
  [[nodiscard]] Result Next(ProviderUpdateHeader& outHeader);

 private:
  std::span<const uint8_t> m_bytes;
  size_t m_offset = 0;
};

// --- Event stream tokens ---

enum class EventTokenType : uint8_t {
  Provider = 0,
  Data = 1,
  Timestamp = 2,
  TimeDelta = 3,
};

struct EventProviderToken {
  uint32_t providerId;
  uint32_t reserved;
  uint64_t frequency;
  uint64_t timestamp;
};
static_assert(sizeof(EventProviderToken) == 24);
static_assert(offsetof(EventProviderToken, frequency) == 8);
static_assert(offsetof(EventProviderToken, timestamp) == 16);

struct EventDataToken {
  uint32_t id;
  uint32_t index;
  uint64_t size;  // header bytes + data bytes that follow the token
};
static_assert(sizeof(EventDataToken) == 16);
static_assert(offsetof(EventDataToken, index) == 4);
static_assert(offsetof(EventDataToken, size) == 8);

struct EventTimestampToken {
  uint64_t frequency;
  uint64_t timestamp;
};
static_assert(sizeof(EventTimestampToken) == 16);
static_assert(offsetof(EventTimestampToken, timestamp) == 8);

// Encoded sizes, the token byte included.
inline constexpr size_t kProviderTokenSize = 1 + sizeof(EventProviderToken);
inline constexpr size_t kDataTokenSize = 1 + sizeof(EventDataToken);
inline constexpr size_t kTimestampTokenSize = 1 + sizeof(EventTimestampToken);
inline constexpr size_t kMaxTimeDeltaTokenSize = 2 + 8;
// Room one event may need beyond its payload: a timing token and the data token.
inline constexpr size_t kEventWorstCaseOverhead = kTimestampTokenSize + kDataTokenSize;
static_assert(kEventWorstCaseOverhead == 34);
static_assert(kMaxTimeDeltaTokenSize <= kTimestampTokenSize);

// Token byte: type in the low four bits, small time delta in the high four.
constexpr uint8_t MakeTokenByte(EventTokenType type, uint8_t smallDelta = 0) {
  return static_cast<uint8_t>((smallDelta << 4) | (static_cast<uint8_t>(type) & 0x0F));
}

// Smallest byte count (1 to 8) whose range holds the delta.
uint8_t TimeDeltaByteCount(uint64_t delta);

// Token encoders. Each writes the whole token into out, which must hold its size; they return
// the number of bytes written.
size_t EncodeProviderToken(const EventProviderToken& token, uint8_t (&out)[kProviderTokenSize]);
size_t EncodeDataToken(const EventDataToken& token, uint8_t (&out)[kDataTokenSize]);
size_t EncodeTimestampToken(const EventTimestampToken& token, uint8_t (&out)[kTimestampTokenSize]);
size_t EncodeTimeDeltaToken(uint64_t delta, uint8_t (&out)[kMaxTimeDeltaTokenSize]);

// One decoded token. For Data, payload points into the bytes given to DecodeToken.
struct DecodedToken {
  EventTokenType type;
  uint8_t smallDelta;
  EventProviderToken provider;
  EventDataToken data;
  EventTimestampToken timestamp;
  uint64_t delta;
  std::span<const uint8_t> payload;
};

// Decodes the token at the start of bytes (a tool-side reader of the stream). Success with
// consumed set; NotReady when the token is not complete yet (keep the bytes, read more);
// Error for an unknown type or an invalid delta width (the stream cannot be resynchronised).
[[nodiscard]] Result DecodeToken(std::span<const uint8_t> bytes, DecodedToken& outToken, size_t& outConsumed);

// --- Message payloads ---

// The id byte of a received payload; Error when the payload is empty (drop it).
[[nodiscard]] Result DecodeMessageId(std::span<const uint8_t> payload, EventMessage& outId);

// The u32 after the header (subscribe: provider id). Error when the payload is too short.
[[nodiscard]] Result DecodeU32Argument(std::span<const uint8_t> payload, uint32_t& outValue);

// Answers with a u32 result and, for QueryProviders/AllocateProviderUpdates, a u32 block id.
// out must hold kMaxPayloadSize bytes; the return value is the payload size.
size_t EncodeResultResponse(EventMessage id, Result result, std::span<uint8_t> out);
size_t EncodeBlockResponse(EventMessage id, Result result, uint32_t blockId, std::span<uint8_t> out);
// Requests as a tool sends them.
size_t EncodeRequest(EventMessage id, std::span<uint8_t> out);
size_t EncodeRequestWithU32(EventMessage id, uint32_t value, std::span<uint8_t> out);

// Decodes the result (and block id) of an answer. Error when the payload is too short or the
// id does not match.
[[nodiscard]] Result DecodeResultResponse(std::span<const uint8_t> payload, EventMessage expectedId,
                                          Result& outResult);
[[nodiscard]] Result DecodeBlockResponse(std::span<const uint8_t> payload, EventMessage expectedId,
                                         Result& outResult, uint32_t& outBlockId);

// EventDataUpdate: always kEventDataUpdatePayloadSize bytes; count (at most 1380) of them valid.
// Returns the payload size, or 0 when count is too large.
size_t EncodeEventDataUpdate(std::span<const uint8_t> data, std::span<uint8_t> out);
// The valid data bytes of an EventDataUpdate; Error when the payload is not one or its count
// runs past the payload (drop it).
[[nodiscard]] Result DecodeEventDataUpdate(std::span<const uint8_t> payload,
                                           std::span<const uint8_t>& outData);

// Provider list records.
size_t EncodeQueryProvidersResponseHeader(const QueryProvidersResponseHeader& header, uint8_t (&out)[4]);
size_t EncodeProviderDescriptionHeader(const ProviderDescriptionHeader& header, uint8_t (&out)[16]);
[[nodiscard]] Result DecodeQueryProvidersResponseHeader(std::span<const uint8_t> bytes,
                                                        QueryProvidersResponseHeader& out);
[[nodiscard]] Result DecodeProviderDescriptionHeader(std::span<const uint8_t> bytes,
                                                     ProviderDescriptionHeader& out);
size_t EncodeProviderUpdateHeader(const ProviderUpdateHeader& header, uint8_t (&out)[12]);

}  // namespace Tarvek::EventProtocol
