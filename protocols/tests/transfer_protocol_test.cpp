/*
 * Checks the byte-level encoders and decoders of the five transfer messages: request, data header,
 * data chunk, data sentinel and status. Each test encodes into a buffer filled with 0xCD and then
 * compares raw little-endian bytes, message sizes per session version, or decoded fields. On
 * version 1 every message is padded to kTransferMessageSize; on version 2 only the used bytes are
 * sent. The header's result field exists only on version 1. The last test runs every decoder
 * through one table of short, empty, null and foreign-command inputs.
 */
#include "protocols/transfer_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Tarvek::TransferProtocol {
namespace {

using Bytes = std::vector<uint8_t>;

// Filled with 0xCD rather than zero, so any byte an encoder leaves unwritten stays visible; the
// version-1 padding test depends on this.
Bytes Buffer() { return Bytes(kTransferMessageSize, 0xCD); }

TEST(TransferProtocolTest, RequestBytesAreLittleEndianAtTheirOffsets) {
  Bytes out = Buffer();
  // The struct's command is Unknown, yet the first encoded word is 1, so the encoder writes the
  // request command itself. On version 2 the layout is command, block id, type (Push is 1) and
  // size, four bytes each.
  size_t size = EncodeTransferRequest({TransferMessage::Unknown, 0x11223344, TransferType::Push, 0xA0B0C0D0},
                                      2, out.data());
  ASSERT_EQ(size, 16u);
  // 0x11223344 appears as 44 33 22 11 at offset 4 and 0xA0B0C0D0 as D0 C0 B0 A0 at offset 12,
  // which shows each field is little-endian.
  const uint8_t expected[16] = {1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(0, std::memcmp(out.data(), expected, sizeof(expected)));

  TransferRequest decoded{};
  ASSERT_EQ(DecodeTransferRequest(out.data(), size, &decoded), Result::Success);
  EXPECT_EQ(decoded.blockId, 0x11223344u);
  EXPECT_EQ(decoded.type, TransferType::Push);
  EXPECT_EQ(decoded.sizeInBytes, 0xA0B0C0D0u);
}

// The message sizes of a 3000-byte pull on either session version.
TEST(TransferProtocolTest, MessageSizesPerSessionVersion) {
  // Zeroed source for the chunk encodings below; it is as large as the biggest chunk, so every
  // read from it stays in bounds.
  uint8_t data[kMaxChunkDataSize] = {};
  struct Case {
    const char* name;
    size_t v1;
    size_t v2;
    // Captureless lambdas convert to this plain function pointer, which lets each case carry its
    // own encoder call.
    size_t (*encode)(uint16_t version, uint8_t* out);
  } const cases[] = {
      {"request", 1384, 16,
       [](uint16_t v, uint8_t* o) {
         return EncodeTransferRequest({{}, 7, TransferType::Pull, 0}, v, o);
       }},
      {"header", 1384, 8,
       [](uint16_t v, uint8_t* o) { return EncodeTransferDataHeader(Result::Success, 3000, v, o); }},
      {"sentinel", 1384, 12,
       [](uint16_t v, uint8_t* o) { return EncodeTransferDataSentinel(Result::Success, 5, v, o); }},
      {"status", 1384, 8, [](uint16_t v, uint8_t* o) { return EncodeTransferStatus(Result::Aborted, v, o); }},
  };
  for (const auto& c : cases) {
    Bytes out = Buffer();
    // On version 1 every message is padded to the full 1384 bytes, whatever its kind.
    EXPECT_EQ(c.encode(1, out.data()), c.v1) << c.name;
    EXPECT_EQ(c.encode(2, out.data()), c.v2) << c.name;
  }
  Bytes out = Buffer();
  // On version 2 a chunk is its 4-byte command plus its data: 1380 bytes give 1384, 240 give 244
  // and an empty chunk gives 4.
  EXPECT_EQ(EncodeTransferDataChunk(data, 1380, 2, out.data()), 1384u);
  EXPECT_EQ(EncodeTransferDataChunk(data, 240, 2, out.data()), 244u);
  EXPECT_EQ(EncodeTransferDataChunk(data, 0, 2, out.data()), 4u);
  // On version 1 even a 240-byte chunk is padded to the full message.
  EXPECT_EQ(EncodeTransferDataChunk(data, 240, 1, out.data()), 1384u);
  // Data beyond kMaxChunkDataSize is cut, so 5000 requested bytes still encode as 4 + 1380 = 1384.
  EXPECT_EQ(EncodeTransferDataChunk(data, 5000, 2, out.data()), 1384u);
}

TEST(TransferProtocolTest, Version1PaddingIsZeroed) {
  Bytes out = Buffer();
  ASSERT_EQ(EncodeTransferStatus(Result::Error, 1, out.data()), kTransferMessageSize);
  // Every byte after the status struct must be zero rather than the 0xCD fill, so the encoder
  // clears its padding.
  for (size_t i = sizeof(TransferStatus); i < kTransferMessageSize; ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST(TransferProtocolTest, HeaderCarriesResultOnlyOnVersion1) {
  Bytes out = Buffer();
  EncodeTransferDataHeader(Result::Success, 3000, 1, out.data());
  // Command 2 at offset 0, result Success as zero at offset 4, and 3000 = 0x0BB8 at offset 8,
  // giving B8 0B.
  const uint8_t v1[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0xB8, 0x0B, 0, 0};
  EXPECT_EQ(0, std::memcmp(out.data(), v1, sizeof(v1)));
  TransferDataHeader header{};
  ASSERT_EQ(DecodeTransferDataHeader(out.data(), kTransferMessageSize, 1, &header), Result::Success);
  EXPECT_EQ(header.result, Result::Success);
  EXPECT_EQ(header.sizeInBytes, 3000u);

  // Version 2 has no result field, so Error is not sent; the decoder reports Success and the size
  // moves up to offset 4.
  EncodeTransferDataHeader(Result::Error, 3000, 2, out.data());
  const uint8_t v2[8] = {2, 0, 0, 0, 0xB8, 0x0B, 0, 0};
  EXPECT_EQ(0, std::memcmp(out.data(), v2, sizeof(v2)));
  ASSERT_EQ(DecodeTransferDataHeader(out.data(), 8, 2, &header), Result::Success);
  EXPECT_EQ(header.result, Result::Success);
  EXPECT_EQ(header.sizeInBytes, 3000u);
}

TEST(TransferProtocolTest, ChunkSentinelAndStatusRoundTrip) {
  Bytes out = Buffer();
  const uint8_t data[3] = {9, 8, 7};
  size_t size = EncodeTransferDataChunk(data, sizeof(data), 2, out.data());
  const uint8_t* decoded = nullptr;
  size_t decodedSize = 0;
  // The decoder gives back a pointer into the message and the data length; it does not copy.
  ASSERT_EQ(DecodeTransferDataChunk(out.data(), size, &decoded, &decodedSize), Result::Success);
  ASSERT_EQ(decodedSize, 3u);
  EXPECT_EQ(0, std::memcmp(decoded, data, 3));

  // A version-1 chunk always reports a full data area; the receiver cuts it.
  size = EncodeTransferDataChunk(data, sizeof(data), 1, out.data());
  ASSERT_EQ(DecodeTransferDataChunk(out.data(), size, &decoded, &decodedSize), Result::Success);
  // Only version 2 carries the real length in the message size, so a version-1 decode always
  // yields 1380 and the caller must trim.
  EXPECT_EQ(decodedSize, kMaxChunkDataSize);

  // An out-of-range result value passes both ways unchanged, so the sentinel codec does not check
  // the result.
  size = EncodeTransferDataSentinel(static_cast<Result>(0xDEADBEEF), 0x01020304, 2, out.data());
  TransferDataSentinel sentinel{};
  ASSERT_EQ(DecodeTransferDataSentinel(out.data(), size, &sentinel), Result::Success);
  EXPECT_EQ(static_cast<uint32_t>(sentinel.result), 0xDEADBEEFu);
  EXPECT_EQ(sentinel.crc32, 0x01020304u);

  // The status, sentinel, chunk and request decoders take no version; a padded version-1 status
  // decodes like a short one.
  size = EncodeTransferStatus(Result::InsufficientMemory, 1, out.data());
  TransferStatus status{};
  ASSERT_EQ(DecodeTransferStatus(out.data(), size, &status), Result::Success);
  EXPECT_EQ(status.result, Result::InsufficientMemory);
}

// Every decoder against a message one byte too short, a message of another command, and
// no bytes at all.
TEST(TransferProtocolTest, DecodersRejectShortAndForeignMessages) {
  // One row per decoder, with the command it expects and the smallest message it accepts.
  struct Decoder {
    const char* name;
    TransferMessage command;
    size_t minSize;
    Result (*decode)(const uint8_t* bytes, size_t size);
  } const decoders[] = {
      {"request", TransferMessage::TransferRequest, 16,
       [](const uint8_t* b, size_t s) {
         TransferRequest r;
         return DecodeTransferRequest(b, s, &r);
       }},
      {"header v1", TransferMessage::TransferDataHeader, 12,
       [](const uint8_t* b, size_t s) {
         TransferDataHeader r;
         return DecodeTransferDataHeader(b, s, 1, &r);
       }},
      {"header v2", TransferMessage::TransferDataHeader, 8,
       [](const uint8_t* b, size_t s) {
         TransferDataHeader r;
         return DecodeTransferDataHeader(b, s, 2, &r);
       }},
      {"chunk", TransferMessage::TransferDataChunk, 4,
       [](const uint8_t* b, size_t s) {
         const uint8_t* d;
         size_t n;
         return DecodeTransferDataChunk(b, s, &d, &n);
       }},
      {"sentinel", TransferMessage::TransferDataSentinel, 12,
       [](const uint8_t* b, size_t s) {
         TransferDataSentinel r;
         return DecodeTransferDataSentinel(b, s, &r);
       }},
      {"status", TransferMessage::TransferStatus, 8,
       [](const uint8_t* b, size_t s) {
         TransferStatus r;
         return DecodeTransferStatus(b, s, &r);
       }},
  };
  for (const auto& d : decoders) {
    SCOPED_TRACE(d.name);
    // All fields are zero, so only the command and the given size decide the outcome.
    Bytes bytes(kTransferMessageSize, 0);
    bytes[0] = static_cast<uint8_t>(d.command);
    // Exactly the minimum size and the full padded size must both pass.
    EXPECT_EQ(d.decode(bytes.data(), d.minSize), Result::Success);
    EXPECT_EQ(d.decode(bytes.data(), kTransferMessageSize), Result::Success);
    // One byte short, zero bytes and a null pointer must all fail.
    EXPECT_NE(d.decode(bytes.data(), d.minSize - 1), Result::Success);
    EXPECT_NE(d.decode(bytes.data(), 0), Result::Success);
    EXPECT_NE(d.decode(nullptr, d.minSize), Result::Success);
    // For any value v, v % 5 + 1 differs from v (2 gives 3, 5 gives 1), so the message now carries
    // a foreign command.
    bytes[0] = static_cast<uint8_t>(static_cast<uint32_t>(d.command) % 5 + 1);
    EXPECT_NE(d.decode(bytes.data(), kTransferMessageSize), Result::Success);
    bytes[0] = static_cast<uint8_t>(d.command);
    bytes[3] = 1;  // the command is a full u32, not its low byte
    EXPECT_NE(d.decode(bytes.data(), kTransferMessageSize), Result::Success);
  }

  TransferMessage command;
  const uint8_t three[3] = {1, 0, 0};
  // Three bytes cannot hold the 4-byte command word, so even DecodeCommand refuses them.
  EXPECT_NE(DecodeCommand(three, 3, &command), Result::Success);
}

}  // namespace
}  // namespace Tarvek::TransferProtocol
