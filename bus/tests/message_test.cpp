/*
 * Pins the bus message wire format: header byte layout, the size rules ValidateMessageBuffer
 * applies to a datagram, reserved bits of client metadata, text termination in client info
 * records, out-of-band classification and the client-management payload codecs. Each test encodes
 * with one function and checks raw bytes or decodes with its partner, so a layout change shows up
 * as a byte mismatch.
 */
#include "bus/message.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace Tarvek {
namespace {

// Fills the datagram with 0xAB and, when a header fits, writes one that claims payloadSize with
// every other field zero, so only the relation between size and claim is under test.
std::vector<uint8_t> Datagram(size_t size, uint32_t payloadSize) {
  std::vector<uint8_t> bytes(size, 0xAB);
  if (size >= kMessageHeaderSize) {
    MessageHeader h{};
    h.payloadSize = payloadSize;
    EncodeMessageHeader(h, bytes.data());
  }
  return bytes;
}

TEST(MessageFormat, HeaderEncodesLittleEndianAtTheDocumentedOffsets) {
  MessageHeader h{};
  h.srcClientId = 0x1234;
  h.dstClientId = 0xABCD;
  h.protocolId = 253;
  h.messageId = 7;
  h.windowSize = 0x0102;
  h.payloadSize = 0x00000564;
  h.sessionId = 0xDEADBEEF;
  h.sequence = 0x0807060504030201ull;
  std::array<uint8_t, kMessageHeaderSize> wire{};
  EncodeMessageHeader(h, wire.data());
  // Every field is packed little-endian: ids at 0 and 2, protocol and message id at 4 and 5,
  // window at 6, payload size at 8, session at 12 and the 64-bit sequence at 16, 24 bytes in all.
  const std::array<uint8_t, kMessageHeaderSize> expected = {0x34, 0x12, 0xCD, 0xAB, 253,  7,    0x02, 0x01,
                                                            0x64, 0x05, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE,
                                                            0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(wire, expected);
  MessageHeader back = DecodeMessageHeader(wire.data());
  EXPECT_EQ(0, std::memcmp(&back, &h, sizeof(h)));
}

TEST(MessageFormat, ValidationTable) {
  struct Case {
    const char* name;
    size_t size;
    uint32_t payloadSize;
    Result expected;
  };
  // A datagram passes only when its size is exactly 24 plus payloadSize and at most 1408; empty or
  // null input is a parameter error, not a bad datagram. In the wrap case 24 + 0xFFFFFFE8 is
  // exactly 2^32, and the claim is still refused.
  const Case cases[] = {
      {"header only", 24, 0, Result::Success},
      {"full size", 1408, 1384, Result::Success},
      {"trailing byte", 25, 0, Result::Error},
      {"short header", 23, 0, Result::Error},
      {"payload claims more", 100, 1000, Result::Error},
      {"payload claims less", 100, 10, Result::Error},
      {"oversized datagram", 1409, 1385, Result::Error},
      {"payload size wraps", 24, 0xFFFFFFE8u, Result::Error},
      {"empty", 0, 0, Result::InvalidParameter},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Datagram(c.size, c.payloadSize);
    EXPECT_EQ(c.expected, ValidateMessageBuffer(bytes.data(), c.size)) << c.name;
  }
  EXPECT_EQ(Result::InvalidParameter, ValidateMessageBuffer(nullptr, 24));
}

TEST(MessageFormat, MetadataFromU64ForcesReservedFieldsToZero) {
  // Low to high: protocols in bits 0-15, reserved0 in 16-31, clientType in 32-39, reserved1 in
  // 40-47, status in 48-63; the 0xFFFF and 0x5A in the reserved fields are dropped, as the ToU64
  // value shows.
  ClientMetadata m = ClientMetadata::FromU64(0xA5A5'5A03'FFFF'0044ull);
  EXPECT_EQ(0x0044, m.protocols);
  EXPECT_EQ(0, m.reserved0);
  EXPECT_EQ(0x03, m.clientType);
  EXPECT_EQ(0, m.reserved1);
  EXPECT_EQ(0xA5A5, m.status);
  EXPECT_EQ(0xA5A5'0003'0000'0044ull, m.ToU64());
}

TEST(MessageFormat, ClientInfoRecordRoundTripAndUnterminatedTexts) {
  ClientInfoRecord record{};
  std::string longName(300, 'n');
  std::memcpy(record.clientName, longName.data(), sizeof(record.clientName));  // no terminator
  std::strcpy(record.clientDescription, "desc");
  record.metadata.clientType = 2;
  record.metadata.status = 0x11;
  record.processId = 4242;
  std::array<uint8_t, kClientInfoRecordSize> wire{};
  EncodeClientInfoRecord(record, wire.data());
  // The encoder puts a terminator at byte 127 although the copied name filled the field; byte 388
  // holds the client type and the process id starts at 392, low byte first.
  EXPECT_EQ(0, wire[127]);
  EXPECT_EQ(4242u, wire[392] | (wire[393] << 8));
  EXPECT_EQ(2, wire[388]);

  // A peer that fills the text fields completely still decodes to terminated texts.
  std::memset(wire.data(), 'x', 256);
  ClientInfoRecord back{};
  ASSERT_EQ(Result::Success, DecodeClientInfoRecord(wire.data(), wire.size(), &back));
  EXPECT_EQ(127u, std::strlen(back.clientName));
  EXPECT_EQ(127u, std::strlen(back.clientDescription));
  EXPECT_EQ(4242u, back.processId);
  EXPECT_EQ(0x11, back.metadata.status);
  EXPECT_EQ(Result::Error, DecodeClientInfoRecord(wire.data(), 511, &back));
}

TEST(MessageFormat, OutOfBandClassification) {
  MessageBuffer m;
  ClientManagementProtocol::InitOutOfBandMessage(
      &m, ClientManagementProtocol::ClientManagementMessage::KeepAlive);
  EXPECT_TRUE(ClientManagementProtocol::IsValidOutOfBandMessage(m.header));
  m.header.sequence = 1010;
  EXPECT_TRUE(ClientManagementProtocol::IsOutOfBandMessage(m.header));
  // Moving only the sequence away from kMessageBusVersion keeps the header out-of-band but not
  // valid; a nonzero source id makes it not out-of-band at all.
  EXPECT_FALSE(ClientManagementProtocol::IsValidOutOfBandMessage(m.header));
  m.header.sequence = kMessageBusVersion;
  m.header.protocolId = 253;
  EXPECT_FALSE(ClientManagementProtocol::IsValidOutOfBandMessage(m.header));
  m.header.protocolId = 254;
  m.header.srcClientId = 5;
  EXPECT_FALSE(ClientManagementProtocol::IsOutOfBandMessage(m.header));
}

TEST(MessageFormat, ClientManagementPayloadsRoundTripAndRejectWrongSizes) {
  using namespace ClientManagementProtocol;
  MessageBuffer m;
  InitOutOfBandMessage(&m, ClientManagementMessage::ConnectResponse);
  EncodeConnectResponse(&m, {Result::VersionMismatch, 0xBEEF});
  // The result code sits in payload byte 0, where VersionMismatch is 3, and the client id starts
  // at byte 4, low byte first.
  EXPECT_EQ(3, m.payload[0]);
  EXPECT_EQ(0xEF, m.payload[4]);
  ConnectResponsePayload response{};
  ASSERT_EQ(Result::Success, DecodeConnectResponse(m, &response));
  EXPECT_EQ(Result::VersionMismatch, response.result);
  EXPECT_EQ(0xBEEF, response.clientId);

  EncodeConnectRequest(&m, {0x0003, 2});
  ConnectRequestPayload request{};
  ASSERT_EQ(Result::Success, DecodeConnectRequest(m, &request));
  EXPECT_EQ(0x0003, request.initialStatus);
  EXPECT_EQ(2, request.clientType);
  m.header.payloadSize = 4;
  // The decoder checks payloadSize against the request's size, so a wrong claim fails even with
  // the payload bytes intact.
  EXPECT_EQ(Result::Error, DecodeConnectRequest(m, &request));

  EncodeQueryStatusResponse(&m, {Result::Success, 1});
  QueryStatusResponsePayload status{};
  ASSERT_EQ(Result::Success, DecodeQueryStatusResponse(m, &status));
  EXPECT_EQ(1, status.flags);
}

}  // namespace
}  // namespace Tarvek
