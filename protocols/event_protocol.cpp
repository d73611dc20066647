/*
 * Converts the event protocol between host structs and little-endian wire bytes. The file covers
 * message payloads, provider-list and provider-update block records, and the four event-stream
 * tokens. The two readers keep a byte offset into a caller-owned span and advance it one record at
 * a time, checking each stated length against the bytes that remain. Encoders write into
 * fixed-size arrays or spans and return the byte count, or 0 when the span is too small. Decoders
 * return Success, NotReady or Error and never read past the span.
 */
#include "protocols/event_protocol.h"

#include <cstring>

#include "bus/little_endian.h"

namespace Tarvek::EventProtocol {

namespace {

using LittleEndian::Get16;
using LittleEndian::Get32;
using LittleEndian::Get64;
using LittleEndian::Put16;
using LittleEndian::Put32;
using LittleEndian::Put64;

// The server writes every id as a little-endian u32; only EventDataUpdate uses bytes 2-3.
void StoreId(uint8_t* out, EventMessage id) { Put32(out, static_cast<uint8_t>(id)); }

}  // namespace

// On Error the offset is not advanced, so each later call fails again at the same record.
Result ProviderUpdateReader::Next(ProviderUpdateHeader& outHeader) {
  const size_t remaining = m_bytes.size() - m_offset;
  if (remaining == 0) return Result::EndOfStream;
  if (remaining < sizeof(ProviderUpdateHeader)) return Result::Error;
  const uint8_t* in = m_bytes.data() + m_offset;
  // Clearing the header first leaves padding zero, since only the id, size and enable byte are
  // read.
  outHeader = {};
  outHeader.providerId = Get32(in);
  outHeader.eventDataSize = Get32(in + 4);
  outHeader.isEnabled = in[8];
  // Subtracting here cannot wrap because remaining is at least the 12 header bytes. The comparison
  // rejects any eventDataSize that would run past the end, including values near UINT32_MAX.
  if (outHeader.eventDataSize > remaining - sizeof(ProviderUpdateHeader)) return Result::Error;
  // Skips the header and its event data, which this reader never hands out.
  m_offset += sizeof(ProviderUpdateHeader) + outHeader.eventDataSize;
  return Result::Success;
}

// Resets the offset, so a list can be walked again. Next relies on a successful Begin; otherwise
// it starts at byte 0 and reads the count as part of a description.
Result ProviderListReader::Begin(QueryProvidersResponseHeader& outHeader) {
  m_offset = 0;
  if (DecodeQueryProvidersResponseHeader(m_bytes, outHeader) != Result::Success) return Result::Error;
  m_offset = sizeof(QueryProvidersResponseHeader);
  return Result::Success;
}

// numProviders is not checked against the descriptions here; the walk ends only when the bytes run
// out.
Result ProviderListReader::Next(ProviderDescriptionHeader& outHeader, std::span<const uint8_t>& outEventState,
                                std::span<const uint8_t>& outDescription) {
  if (m_offset >= m_bytes.size()) return Result::EndOfStream;
  const auto rest = m_bytes.subspan(m_offset);
  if (DecodeProviderDescriptionHeader(rest, outHeader) != Result::Success) return Result::Error;
  // State bytes are whole u32 words. For example, 100 events need 4 words, which is 16 bytes. The
  // 64-bit math keeps the following sum from wrapping.
  const uint64_t stateBytes = uint64_t{EventStateWordCount(outHeader.numEvents)} * 4;
  const uint64_t total = sizeof(ProviderDescriptionHeader) + stateBytes + outHeader.eventDescriptionDataSize;
  // The header, its state words and its description must all fit before any span is handed out.
  if (total > rest.size()) return Result::Error;
  outEventState = rest.subspan(sizeof(ProviderDescriptionHeader), stateBytes);
  outDescription =
      rest.subspan(sizeof(ProviderDescriptionHeader) + stateBytes, outHeader.eventDescriptionDataSize);
  m_offset += total;
  return Result::Success;
}

// Counts bytes up to the highest non-zero one. For delta 0x1234, n=1 leaves 0x12 after the shift,
// so n becomes 2; the shift by 16 gives 0, so the result is 2. A delta of 0 still takes one byte.
uint8_t TimeDeltaByteCount(uint64_t delta) {
  uint8_t n = 1;
  while (n < 8 && (delta >> (8 * n)) != 0) ++n;
  return n;
}

size_t EncodeProviderToken(const EventProviderToken& token, uint8_t (&out)[kProviderTokenSize]) {
  // Each encoder writes a token byte with a zero small delta.
  out[0] = MakeTokenByte(EventTokenType::Provider);
  Put32(out + 1, token.providerId);
  Put32(out + 5, token.reserved);
  Put64(out + 9, token.frequency);
  Put64(out + 17, token.timestamp);
  return kProviderTokenSize;
}

size_t EncodeDataToken(const EventDataToken& token, uint8_t (&out)[kDataTokenSize]) {
  out[0] = MakeTokenByte(EventTokenType::Data);
  Put32(out + 1, token.id);
  Put32(out + 5, token.index);
  Put64(out + 9, token.size);
  return kDataTokenSize;
}

size_t EncodeTimestampToken(const EventTimestampToken& token, uint8_t (&out)[kTimestampTokenSize]) {
  out[0] = MakeTokenByte(EventTokenType::Timestamp);
  Put64(out + 1, token.frequency);
  Put64(out + 9, token.timestamp);
  return kTimestampTokenSize;
}

// Writes the token byte, the width, then the delta's low bytes first. For delta 0x1234 the output
// is token, 2, 0x34, 0x12, and the return value is 4.
size_t EncodeTimeDeltaToken(uint64_t delta, uint8_t (&out)[kMaxTimeDeltaTokenSize]) {
  const uint8_t n = TimeDeltaByteCount(delta);
  out[0] = MakeTokenByte(EventTokenType::TimeDelta);
  out[1] = n;
  for (uint8_t i = 0; i < n; ++i) out[2 + i] = static_cast<uint8_t>(delta >> (8 * i));
  return size_t{2} + n;
}

// outConsumed stays 0 unless Success is returned, so a caller can retry with more bytes appended.
Result DecodeToken(std::span<const uint8_t> bytes, DecodedToken& outToken, size_t& outConsumed) {
  outConsumed = 0;
  if (bytes.empty()) return Result::NotReady;
  outToken = {};
  const uint8_t* in = bytes.data();
  // Only the low nibble selects the type. The high nibble goes to smallDelta, which the encoders
  // in this file always leave zero.
  outToken.type = static_cast<EventTokenType>(in[0] & 0x0F);
  outToken.smallDelta = static_cast<uint8_t>(in[0] >> 4);
  switch (outToken.type) {
    case EventTokenType::Provider:
      if (bytes.size() < kProviderTokenSize) return Result::NotReady;
      outToken.provider.providerId = Get32(in + 1);
      outToken.provider.reserved = Get32(in + 5);
      outToken.provider.frequency = Get64(in + 9);
      outToken.provider.timestamp = Get64(in + 17);
      outConsumed = kProviderTokenSize;
      return Result::Success;
    case EventTokenType::Data: {
      if (bytes.size() < kDataTokenSize) return Result::NotReady;
      outToken.data.id = Get32(in + 1);
      outToken.data.index = Get32(in + 5);
      outToken.data.size = Get64(in + 9);
      // A Data token counts as complete only when its whole payload is present. A complete 17-byte
      // header with a short payload still gives NotReady.
      if (outToken.data.size > bytes.size() - kDataTokenSize) return Result::NotReady;
      outToken.payload = bytes.subspan(kDataTokenSize, outToken.data.size);
      outConsumed = kDataTokenSize + outToken.data.size;
      return Result::Success;
    }
    case EventTokenType::Timestamp:
      if (bytes.size() < kTimestampTokenSize) return Result::NotReady;
      outToken.timestamp.frequency = Get64(in + 1);
      outToken.timestamp.timestamp = Get64(in + 9);
      outConsumed = kTimestampTokenSize;
      return Result::Success;
    case EventTokenType::TimeDelta: {
      if (bytes.size() < 2) return Result::NotReady;
      const uint8_t n = in[1];
      // A width outside 1 to 8 cannot come from EncodeTimeDeltaToken, so it is reported as Error
      // rather than NotReady.
      if (n < 1 || n > 8) return Result::Error;
      if (bytes.size() < size_t{2} + n) return Result::NotReady;
      // Walks from the last byte down, which rebuilds the little-endian value. For 0x34, 0x12 it
      // gives 0x12 and then 0x1234.
      for (int i = n - 1; i >= 0; --i) outToken.delta = (outToken.delta << 8) | in[2 + i];
      outConsumed = size_t{2} + n;
      return Result::Success;
    }
  }
  // Reached for type nibbles 4 to 15, which no case handles.
  return Result::Error;
}

// Only byte 0 is read, and any value is accepted, including ones with no enumerator.
Result DecodeMessageId(std::span<const uint8_t> payload, EventMessage& outId) {
  if (payload.empty()) return Result::Error;
  outId = static_cast<EventMessage>(payload[0]);
  return Result::Success;
}

Result DecodeU32Argument(std::span<const uint8_t> payload, uint32_t& outValue) {
  if (payload.size() < kHeaderSize + 4) return Result::Error;
  outValue = Get32(payload.data() + kHeaderSize);
  return Result::Success;
}

// Each answer is the 4-byte header with the id in byte 0 and zeros in bytes 1 to 3, followed by
// the u32 values.
size_t EncodeResultResponse(EventMessage id, Result result, std::span<uint8_t> out) {
  if (out.size() < kHeaderSize + 4) return 0;
  StoreId(out.data(), id);
  Put32(out.data() + kHeaderSize, static_cast<uint32_t>(result));
  return kHeaderSize + 4;
}

size_t EncodeBlockResponse(EventMessage id, Result result, uint32_t blockId, std::span<uint8_t> out) {
  if (out.size() < kHeaderSize + 8) return 0;
  StoreId(out.data(), id);
  Put32(out.data() + kHeaderSize, static_cast<uint32_t>(result));
  Put32(out.data() + kHeaderSize + 4, blockId);
  return kHeaderSize + 8;
}

size_t EncodeRequest(EventMessage id, std::span<uint8_t> out) {
  if (out.size() < kHeaderSize) return 0;
  StoreId(out.data(), id);
  return kHeaderSize;
}

size_t EncodeRequestWithU32(EventMessage id, uint32_t value, std::span<uint8_t> out) {
  if (out.size() < kHeaderSize + 4) return 0;
  StoreId(out.data(), id);
  Put32(out.data() + kHeaderSize, value);
  return kHeaderSize + 4;
}

// Only byte 0 is compared with the expected id; bytes 1 to 3 are not checked.
Result DecodeResultResponse(std::span<const uint8_t> payload, EventMessage expectedId, Result& outResult) {
  if (payload.size() < kHeaderSize + 4 || payload[0] != static_cast<uint8_t>(expectedId))
    return Result::Error;
  outResult = static_cast<Result>(Get32(payload.data() + kHeaderSize));
  return Result::Success;
}

Result DecodeBlockResponse(std::span<const uint8_t> payload, EventMessage expectedId, Result& outResult,
                           uint32_t& outBlockId) {
  if (payload.size() < kHeaderSize + 8 || payload[0] != static_cast<uint8_t>(expectedId))
    return Result::Error;
  outResult = static_cast<Result>(Get32(payload.data() + kHeaderSize));
  outBlockId = Get32(payload.data() + kHeaderSize + 4);
  return Result::Success;
}

// The count fits the u16 field because it is at most 1380. Bytes of out past the count are left
// unwritten, yet the full payload size is always returned.
size_t EncodeEventDataUpdate(std::span<const uint8_t> data, std::span<uint8_t> out) {
  if (data.size() > kMaxEventDataPerUpdate || out.size() < kEventDataUpdatePayloadSize) return 0;
  out[0] = static_cast<uint8_t>(EventMessage::EventDataUpdate);
  out[1] = 0;
  Put16(out.data() + 2, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(out.data() + kHeaderSize, data.data(), data.size());
  return kEventDataUpdatePayloadSize;
}

// A payload shorter than the full update size is accepted as long as its count fits in it.
Result DecodeEventDataUpdate(std::span<const uint8_t> payload, std::span<const uint8_t>& outData) {
  if (payload.size() < kHeaderSize || payload[0] != static_cast<uint8_t>(EventMessage::EventDataUpdate)) {
    return Result::Error;
  }
  const uint16_t count = Get16(payload.data() + 2);
  // The count is bounded by both 1380 and the bytes after the header, so the subspan never runs
  // past the payload.
  if (count > kMaxEventDataPerUpdate || count > payload.size() - kHeaderSize) return Result::Error;
  outData = payload.subspan(kHeaderSize, count);
  return Result::Success;
}

size_t EncodeQueryProvidersResponseHeader(const QueryProvidersResponseHeader& header, uint8_t (&out)[4]) {
  Put32(out, header.numProviders);
  return sizeof(out);
}

size_t EncodeProviderDescriptionHeader(const ProviderDescriptionHeader& header, uint8_t (&out)[16]) {
  Put32(out, header.providerId);
  Put32(out + 4, header.numEvents);
  Put32(out + 8, header.eventDescriptionDataSize);
  out[12] = header.isEnabled;
  out[13] = header.isSupported;
  Put16(out + 14, header.reserved);
  return sizeof(out);
}

Result DecodeQueryProvidersResponseHeader(std::span<const uint8_t> bytes, QueryProvidersResponseHeader& out) {
  if (bytes.size() < sizeof(QueryProvidersResponseHeader)) return Result::Error;
  out.numProviders = Get32(bytes.data());
  return Result::Success;
}

Result DecodeProviderDescriptionHeader(std::span<const uint8_t> bytes, ProviderDescriptionHeader& out) {
  if (bytes.size() < sizeof(ProviderDescriptionHeader)) return Result::Error;
  const uint8_t* in = bytes.data();
  out.providerId = Get32(in);
  out.numEvents = Get32(in + 4);
  out.eventDescriptionDataSize = Get32(in + 8);
  out.isEnabled = in[12];
  out.isSupported = in[13];
  out.reserved = Get16(in + 14);
  return Result::Success;
}

// Padding bytes are written as zero; header.padding is not copied.
size_t EncodeProviderUpdateHeader(const ProviderUpdateHeader& header, uint8_t (&out)[12]) {
  Put32(out, header.providerId);
  Put32(out + 4, header.eventDataSize);
  out[8] = header.isEnabled;
  out[9] = out[10] = out[11] = 0;
  return sizeof(out);
}

}  // namespace Tarvek::EventProtocol
