/*
 * Tests the event protocol's byte formats. Tokens, responses, request arguments and event data
 * updates are checked against fixed little-endian layouts and sizes. DecodeToken must return
 * NotReady for input that is only incomplete and Error for malformed input. Other checks confirm
 * that sizes and counts read from a peer are bounded by the bytes actually present: responses,
 * arguments, event data updates, and the provider update and provider list readers. None of these
 * sizes may overflow an offset.
 */
#include "protocols/event_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace Tarvek::EventProtocol {
namespace {

// Narrows each int to a byte, so the byte tables below can be written as plain numbers.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(EventProtocolTest, TokensEncodeLittleEndianAtTheirOffsets) {
  uint8_t provider[kProviderTokenSize];
  // 25 bytes are one type byte followed by two 4-byte and two 8-byte fields, each least
  // significant byte first.
  ASSERT_EQ(EncodeProviderToken({0x11223344, 0, 0x0102030405060708, 0xA1A2A3A4A5A6A7A8}, provider), 25u);
  EXPECT_EQ(std::vector<uint8_t>(provider, provider + 25),
            Bytes({0x00, 0x44, 0x33, 0x22, 0x11, 0,    0,    0,    0,    0x08, 0x07, 0x06, 0x05,
                   0x04, 0x03, 0x02, 0x01, 0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1}));

  uint8_t data[kDataTokenSize];
  // The third field needs more than 32 bits, so the 17 bytes are one type byte, two 4-byte fields
  // and one 8-byte field.
  ASSERT_EQ(EncodeDataToken({7, 0x01020304, 0x1000000002}, data), 17u);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 17),
            Bytes({0x01, 7, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x02, 0, 0, 0, 0x10, 0, 0, 0}));

  uint8_t stamp[kTimestampTokenSize];
  // The second field sits at offset 9, right after the type byte and an 8-byte first field.
  ASSERT_EQ(EncodeTimestampToken({1000000000, 5}, stamp), 17u);
  EXPECT_EQ(stamp[0], 0x02);
  EXPECT_EQ(stamp[9], 5);
}

TEST(EventProtocolTest, TimeDeltaUsesTheSmallestByteCount) {
  struct Case {
    uint64_t delta;
    uint8_t n;
  };
  // The width byte is the fewest bytes that hold the delta: 255 fits in 1, 256 needs 2, and the
  // largest value needs 8. Zero still takes one byte.
  const Case cases[] = {{0, 1}, {31, 1}, {255, 1}, {256, 2}, {0xFFFF, 2}, {0x10000, 3}, {~0ull, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    uint8_t out[kMaxTimeDeltaTokenSize];
    const size_t size = EncodeTimeDeltaToken(c.delta, out);
    ASSERT_EQ(size, size_t{2} + c.n);
    EXPECT_EQ(out[0], 0x03);
    EXPECT_EQ(out[1], c.n);
    DecodedToken token;
    size_t consumed = 0;
    // Decoding each encoded delta must consume every byte and give back the same value.
    ASSERT_EQ(DecodeToken({out, size}, token, consumed), Result::Success);
    EXPECT_EQ(consumed, size);
    EXPECT_EQ(token.type, EventTokenType::TimeDelta);
    EXPECT_EQ(token.delta, c.delta);
  }
}

TEST(EventProtocolTest, DecodeTokenWaitsForCompleteTokensAndRejectsGarbage) {
  std::vector<uint8_t> stream;
  uint8_t buf[kProviderTokenSize];
  EncodeProviderToken({9, 0, 1000000000, 123}, buf);
  stream.insert(stream.end(), buf, buf + sizeof(buf));
  uint8_t dataBuf[kDataTokenSize];
  EncodeDataToken({1, 0, 3}, dataBuf);
  stream.insert(stream.end(), dataBuf, dataBuf + sizeof(dataBuf));
  // The stream is a provider token, then a data token whose size field is 3, then its 3 payload
  // bytes.
  stream.insert(stream.end(), {'a', 'b', 'c'});

  // Every proper prefix of a token is incomplete, never an error.
  DecodedToken token;
  size_t consumed = 0;
  // This includes cut 0, so empty input is NotReady rather than an error.
  for (size_t cut = 0; cut < kProviderTokenSize; ++cut) {
    EXPECT_EQ(DecodeToken({stream.data(), cut}, token, consumed), Result::NotReady) << cut;
  }
  ASSERT_EQ(DecodeToken(stream, token, consumed), Result::Success);
  EXPECT_EQ(token.type, EventTokenType::Provider);
  EXPECT_EQ(token.provider.providerId, 9u);
  EXPECT_EQ(token.provider.timestamp, 123u);
  const std::span<const uint8_t> rest(stream.data() + consumed, stream.size() - consumed);
  // A data token counts its payload as part of the token, so one missing payload byte is still
  // NotReady.
  EXPECT_EQ(DecodeToken(rest.first(rest.size() - 1), token, consumed), Result::NotReady);
  ASSERT_EQ(DecodeToken(rest, token, consumed), Result::Success);
  EXPECT_EQ(consumed, rest.size());
  EXPECT_EQ(std::string(token.payload.begin(), token.payload.end()), "abc");

  // Width 9 is refused even though all nine bytes are present, so the check is on the width itself
  // and not on the available input.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"unknown type", Bytes({0x04, 0, 0})},
      {"delta width 0", Bytes({0x03, 0, 0})},
      {"delta width 9", Bytes({0x03, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(DecodeToken(b.bytes, token, consumed), Result::Error) << b.name;
  }
}

TEST(EventProtocolTest, DataTokenWithHugeSizeIsIncompleteNotAnOverflow) {
  uint8_t buf[kDataTokenSize];
  // A size field of all ones cannot be added to the header length without overflow; the decoder
  // must report NotReady instead of wrapping into a short, accepted token.
  EncodeDataToken({1, 0, ~0ull}, buf);
  DecodedToken token;
  size_t consumed = 0;
  EXPECT_EQ(DecodeToken(buf, token, consumed), Result::NotReady);
}

TEST(EventProtocolTest, ResponsesCarryIdAsU32AndTheirStatedSizes) {
  std::array<uint8_t, kMaxPayloadSize> out{};
  out.fill(0xEE);
  ASSERT_EQ(EncodeBlockResponse(EventMessage::QueryProvidersResponse, Result::Success, 0x01020304, out),
            kQueryProvidersResponseSize);
  // The 12 bytes are the message id, the result and the block number, each 4 bytes and least
  // significant byte first.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 12), Bytes({2, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1}));
  Result result = Result::Error;
  uint32_t block = 0;
  ASSERT_EQ(DecodeBlockResponse({out.data(), 12}, EventMessage::QueryProvidersResponse, result, block),
            Result::Success);
  EXPECT_EQ(result, Result::Success);
  EXPECT_EQ(block, 0x01020304u);
  // One byte short, or the response decoded as a different message, is an Error.
  EXPECT_EQ(DecodeBlockResponse({out.data(), 11}, EventMessage::QueryProvidersResponse, result, block),
            Result::Error);
  EXPECT_EQ(
      DecodeBlockResponse({out.data(), 12}, EventMessage::AllocateProviderUpdatesResponse, result, block),
      Result::Error);

  // A result response has only the message id and the result, 8 bytes in all.
  ASSERT_EQ(EncodeResultResponse(EventMessage::SubscribeToProviderResponse, Result::Unavailable, out),
            kSubscribeToProviderResponseSize);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), Bytes({9, 0, 0, 0, 4, 0, 0, 0}));
}

TEST(EventProtocolTest, RequestArgumentsAreLengthChecked) {
  std::array<uint8_t, kMaxPayloadSize> out{};
  const size_t size = EncodeRequestWithU32(EventMessage::SubscribeToProviderRequest, 77, out);
  ASSERT_EQ(size, kSubscribeToProviderRequestSize);
  EventMessage id = EventMessage::Unknown;
  ASSERT_EQ(DecodeMessageId({out.data(), size}, id), Result::Success);
  EXPECT_EQ(id, EventMessage::SubscribeToProviderRequest);
  uint32_t value = 0;
  ASSERT_EQ(DecodeU32Argument({out.data(), size}, value), Result::Success);
  EXPECT_EQ(value, 77u);
  // Every shorter prefix, including empty input, is refused, so an argument is never read past the
  // payload.
  for (size_t cut = 0; cut < size; ++cut) {
    EXPECT_EQ(DecodeU32Argument({out.data(), cut}, value), Result::Error) << cut;
  }
  EXPECT_EQ(DecodeMessageId({}, id), Result::Error);
}

TEST(EventProtocolTest, EventDataUpdateIsAlwaysFullSizeWithCountAtOffsetTwo) {
  std::array<uint8_t, kMaxPayloadSize> out{};
  const std::vector<uint8_t> data(kMaxEventDataPerUpdate, 0x5A);
  // The update is always 1384 bytes whatever the count: a 4-byte head with the message id at
  // offset 0 and a 16-bit count at offset 2, then room for 1380 data bytes.
  ASSERT_EQ(EncodeEventDataUpdate(data, out), 1384u);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[2] | (out[3] << 8), 1380);
  ASSERT_EQ(EncodeEventDataUpdate({data.data(), 3}, out), 1384u);
  EXPECT_EQ(out[2], 3);
  std::span<const uint8_t> valid;
  ASSERT_EQ(DecodeEventDataUpdate(out, valid), Result::Success);
  EXPECT_EQ(valid.size(), 3u);

  const std::vector<uint8_t> tooMuch(kMaxEventDataPerUpdate + 1, 0);
  // More than 1380 bytes cannot fit in one update, and encoding returns 0.
  EXPECT_EQ(EncodeEventDataUpdate(tooMuch, out), 0u);

  // A peer's count that runs past its payload, or past 1380, is refused.
  out[2] = 0x65;
  out[3] = 0x05;  // 1381
  EXPECT_EQ(DecodeEventDataUpdate(out, valid), Result::Error);
  out[2] = 10;
  out[3] = 0;
  // A count of 10 needs 4 + 10 = 14 bytes, so a 13-byte payload is refused and a 14-byte one is
  // accepted.
  EXPECT_EQ(DecodeEventDataUpdate({out.data(), 13}, valid), Result::Error);
  EXPECT_EQ(DecodeEventDataUpdate({out.data(), 14}, valid), Result::Success);
}

// Builds an update block the way a tool pushes it.
std::vector<uint8_t> UpdateBlock(std::initializer_list<ProviderUpdateHeader> updates) {
  std::vector<uint8_t> block;
  for (const auto& u : updates) {
    uint8_t header[12];
    EncodeProviderUpdateHeader(u, header);
    block.insert(block.end(), header, header + 12);
    block.insert(block.end(), u.eventDataSize, 0xCC);
  }
  return block;
}

TEST(EventProtocolTest, ProviderUpdateReaderSkipsDataAndStopsAtTruncation) {
  // The second update carries 5 data bytes, which Next must skip to reach the third header.
  const auto block = UpdateBlock({{1, 0, 1, {}}, {2, 5, 0, {}}, {3, 0, 7, {}}});
  ProviderUpdateReader reader(block);
  ProviderUpdateHeader header;
  ASSERT_EQ(reader.Next(header), Result::Success);
  EXPECT_EQ(header.providerId, 1u);
  EXPECT_EQ(header.isEnabled, 1);
  ASSERT_EQ(reader.Next(header), Result::Success);
  EXPECT_EQ(header.providerId, 2u);
  EXPECT_EQ(header.eventDataSize, 5u);
  ASSERT_EQ(reader.Next(header), Result::Success);
  EXPECT_EQ(header.providerId, 3u);
  EXPECT_EQ(header.isEnabled, 7);
  EXPECT_EQ(reader.Next(header), Result::EndOfStream);

  const struct {
    const char* name;
    size_t keep;
  } cuts[] = {{"short header", 11}, {"short data", 12 + 12 + 4}, {"second header cut", 12 + 3}};
  for (const auto& c : cuts) {
    ProviderUpdateReader cut({block.data(), c.keep});
    Result last = Result::Success;
    while (last == Result::Success) last = cut.Next(header);
    EXPECT_EQ(last, Result::Error) << c.name;
  }

  // A stated size near 2^32 must not wrap the offset.
  const auto huge = UpdateBlock({{1, 0, 1, {}}});
  std::vector<uint8_t> lying = huge;
  // Bytes 4 to 7 are the eventDataSize field, set here to its largest 32-bit value.
  lying[4] = lying[5] = lying[6] = lying[7] = 0xFF;
  ProviderUpdateReader liar(lying);
  EXPECT_EQ(liar.Next(header), Result::Error);
}

TEST(EventProtocolTest, ProviderListRoundTripsWithEventStateWords) {
  // One 32-bit word per 32 events, rounded up: 32 fits in 1 word, while 33 and 40 need 2.
  EXPECT_EQ(EventStateWordCount(40), 2u);
  EXPECT_EQ(EventStateWordCount(1), 1u);
  EXPECT_EQ(EventStateWordCount(32), 1u);
  EXPECT_EQ(EventStateWordCount(33), 2u);

  std::vector<uint8_t> list;
  uint8_t head[4];
  EncodeQueryProvidersResponseHeader({2}, head);
  list.insert(list.end(), head, head + 4);
  for (auto [id, events] : {std::pair{10u, 40u}, std::pair{11u, 1u}}) {
    uint8_t desc[16];
    EncodeProviderDescriptionHeader({id, events, 0, 1, 1, 0}, desc);
    list.insert(list.end(), desc, desc + 16);
    list.insert(list.end(), EventStateWordCount(events) * 4, 0);
  }
  // 4-byte list head, a 16-byte description with 2 state words (8 bytes), and a 16-byte
  // description with 1 word (4 bytes): 48 bytes in all.
  EXPECT_EQ(list.size(), 4u + 16 + 8 + 16 + 4);

  ProviderListReader reader(list);
  QueryProvidersResponseHeader header;
  ASSERT_EQ(reader.Begin(header), Result::Success);
  EXPECT_EQ(header.numProviders, 2u);
  ProviderDescriptionHeader desc;
  std::span<const uint8_t> state, description;
  ASSERT_EQ(reader.Next(desc, state, description), Result::Success);
  EXPECT_EQ(desc.providerId, 10u);
  EXPECT_EQ(desc.isSupported, 1);
  // The state span follows from the event count: 40 events give 8 bytes and 1 event gives 4.
  EXPECT_EQ(state.size(), 8u);
  ASSERT_EQ(reader.Next(desc, state, description), Result::Success);
  EXPECT_EQ(desc.providerId, 11u);
  EXPECT_EQ(state.size(), 4u);
  EXPECT_EQ(reader.Next(desc, state, description), Result::EndOfStream);

  // Dropping the last byte cuts the second provider's state word, which must be an Error after the
  // first provider reads cleanly.
  ProviderListReader truncated({list.data(), list.size() - 1});
  ASSERT_EQ(truncated.Begin(header), Result::Success);
  ASSERT_EQ(truncated.Next(desc, state, description), Result::Success);
  EXPECT_EQ(truncated.Next(desc, state, description), Result::Error);
}

}  // namespace
}  // namespace Tarvek::EventProtocol
