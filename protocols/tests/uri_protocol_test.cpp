/*
 * Checks the URI message codec: encoded sizes per session version, field offsets, zeroed padding,
 * request decoding of many malformed shapes, and SplitURI. Versions 1 and 2 pad requests and
 * responses to 260 bytes, while version 3 sends only the used fields. Version 3 also places post
 * block id, post size and inline post data after the 256-byte URI field. Post requests are 264
 * bytes on every version. Decode cases are table-driven; each row lists the expected result and,
 * on success, the decoded fields.
 */
#include "protocols/uri_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Tarvek::URIProtocol {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads a little-endian 32-bit value at the given offset, independent of the host's byte order.
uint32_t Get32(const Bytes& bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
         uint32_t{bytes[offset + 3]} << 24;
}

TEST(URIProtocolEncode, SizesByVersion) {
  Bytes out(kMaxMessageSize, 0xEE);
  const uint8_t post[3] = {1, 2, 3};
  struct Case {
    const char* name;
    size_t (*encode)(uint16_t version, uint8_t* out, const uint8_t* post);
    size_t sizeV1;
    size_t sizeV2;
    size_t sizeV3;
  };
  const Case cases[] = {
      {"Request",
       [](uint16_t v, uint8_t* o, const uint8_t* p) {
         // Three inline bytes: on version 3 the request is the 272-byte fixed part plus those 3
         // bytes, 275 in all.
         return EncodeURIRequest("a://b", 0, URIDataFormat::Text, 3, p, 3, v, o);
       },
       260, 260, 275},
      {"PostRequest",
       [](uint16_t v, uint8_t* o, const uint8_t*) { return EncodeURIPostRequest("a://b", 9, v, o); }, 264,
       264, 264},
      {"Response",
       [](uint16_t v, uint8_t* o, const uint8_t*) {
         return EncodeURIResponse(Result::Success, 5, URIDataFormat::Text, v, o);
       },
       260, 260, 20},
      {"PostResponse",
       [](uint16_t v, uint8_t* o, const uint8_t*) { return EncodeURIPostResponse(Result::Success, 5, v, o); },
       260, 260, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.sizeV1, c.encode(1, out.data(), post));
    EXPECT_EQ(c.sizeV2, c.encode(2, out.data(), post));
    // Version-3 responses shrink to 20 bytes and post responses to 12; the post request stays at
    // 264 on all versions.
    EXPECT_EQ(c.sizeV3, c.encode(3, out.data(), post));
  }
}

TEST(URIProtocolEncode, FieldsAtTheirOffsetsAndLegacyPaddingZeroed) {
  Bytes out(kMaxMessageSize, 0xEE);
  const uint8_t post[2] = {0xAB, 0xCD};
  ASSERT_EQ(274u,
            EncodeURIRequest("info://list", 0x01020304, URIDataFormat::Binary, 2, post, 2, 3, out.data()));
  EXPECT_EQ(1u, Get32(out, 0));
  EXPECT_EQ("info://list", std::string(reinterpret_cast<const char*>(&out[4])));
  // The last byte of the 256-byte URI field at offset 4, which is kept as a terminator.
  EXPECT_EQ(0u, out[4 + 255]);
  // The post block id sits at 260; the inline data begins at 272, so 2 inline bytes make 274.
  EXPECT_EQ(0x01020304u, Get32(out, 260));
  EXPECT_EQ(2u, Get32(out, 264));
  EXPECT_EQ(2u, Get32(out, 268));
  EXPECT_EQ(0xABu, out[272]);
  EXPECT_EQ(0xCDu, out[273]);

  out.assign(kMaxMessageSize, 0xEE);
  ASSERT_EQ(260u, EncodeURIResponse(Result::Unavailable, 7, URIDataFormat::Text, 1, out.data()));
  URIResponsePayload response{};
  ASSERT_EQ(Result::Success, DecodeURIResponse(out.data(), 260, &response));
  EXPECT_EQ(Result::Unavailable, response.result);
  EXPECT_EQ(7u, response.blockId);
  EXPECT_EQ(URIDataFormat::Text, response.format);
  // A version-1 response is padded to 260, and every byte after the payload must be zero rather
  // than the 0xEE fill.
  for (size_t i = sizeof(URIResponsePayload); i < 260; ++i) ASSERT_EQ(0u, out[i]) << i;

  // A URI that does not fit is cut to 255 characters and stays terminated.
  const std::string longUri(400, 'u');
  EncodeURIPostRequest(longUri.c_str(), 1, 3, out.data());
  EXPECT_EQ(std::string(255, 'u'), std::string(reinterpret_cast<const char*>(&out[4])));
}

struct DecodeCase {
  const char* name;
  Bytes bytes;
  uint16_t version;
  Result result;
  std::string uri;
  uint32_t postBlockId;
  uint32_t postDataSize;
  size_t inlineAvailable;
};

// Builds a raw request with command 1 in a zero-filled message; the URI is copied without its
// terminator, so a 256-character URI leaves the field without a zero.
Bytes Request(const std::string& uri, size_t size, uint32_t blockId = 0, uint32_t postSize = 0) {
  Bytes bytes(size, 0);
  bytes[0] = 1;
  // The copy is capped at the message size minus 4, so a 20-byte message holds 16 URI characters
  // and no terminator.
  std::memcpy(&bytes[4], uri.data(), std::min(uri.size(), size - 4));
  // The post block id at 260 and the post size at 268 are written only when the message reaches
  // 272 bytes.
  for (int i = 0; i < 4 && size >= 272; ++i) {
    bytes[260 + i] = static_cast<uint8_t>(blockId >> (8 * i));
    bytes[268 + i] = static_cast<uint8_t>(postSize >> (8 * i));
  }
  return bytes;
}

TEST(URIProtocolDecode, RequestsOfEveryShape) {
  Bytes highBits = Request("a://b", 260);
  // Bytes 1 to 3 of the command word are nonzero, yet decoding still succeeds, since only the low
  // byte is read.
  highBits[1] = 0x7F;  // only the low byte is the command
  Bytes noZeroPost = Request(std::string(256, 'x'), 264);
  // Command 3 with a 256-character URI field that has no zero, which the post-request path must
  // refuse.
  noZeroPost[0] = 3;
  // A 280-byte version-3 request leaves 8 bytes past offset 272, which matches its announced post
  // size of 8; a 261-byte one has no post fields and decodes them as 0.
  const DecodeCase cases[] = {
      {"Version3WithInline", Request("a://b", 280, 9, 8), 3, Result::Success, "a://b", 9, 8, 8},
      {"Version3WithoutPostFields", Request("a://b", 261), 3, Result::Success, "a://b", 0, 0, 0},
      {"Version1IgnoresPostFields", Request("a://b", 280, 9, 8), 1, Result::Success, "a://b", 0, 0, 0},
      {"Version2IgnoresPostFields", Request("a://b", 280, 9, 8), 2, Result::Success, "a://b", 0, 0, 0},
      {"UriOf255Characters", Request(std::string(255, 'x'), 272), 3, Result::Success, std::string(255, 'x'),
       0, 0, 0},
      {"UriFieldWithoutZero", Request(std::string(256, 'x'), 272, 1, 1), 3, Result::UriStringParseError, "",
       0, 0, 0},
      {"MessageEndsInsideTheUri", Request(std::string(20, 'x'), 20), 3, Result::UriStringParseError, "", 0, 0,
       0},
      {"CommandOnly", Request("", 4), 3, Result::UriStringParseError, "", 0, 0, 0},
      {"PostRequestWithoutZero", noZeroPost, 3, Result::UriStringParseError, "", 0, 0, 0},
      {"CommandHighBitsIgnored", highBits, 3, Result::Success, "a://b", 0, 0, 0},
      {"OtherCommand", Bytes{2, 0, 0, 0, 'a', 0}, 3, Result::Error, "", 0, 0, 0},
      {"TooShortForACommand", Bytes{1, 0}, 3, Result::Error, "", 0, 0, 0},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    URIRequest request{};
    ASSERT_EQ(c.result, DecodeURIRequest(c.bytes.data(), c.bytes.size(), c.version, &request));
    // Fields are checked only on success; a failed decode leaves them unspecified here.
    if (c.result != Result::Success) continue;
    EXPECT_EQ(c.uri, std::string(request.uri));
    EXPECT_EQ(c.postBlockId, request.postBlockId);
    EXPECT_EQ(c.postDataSize, request.postDataSize);
    EXPECT_EQ(c.inlineAvailable, request.inlineDataAvailable);
  }
}

TEST(URIProtocolDecode, PostRequestSizeAndAnswersTooShort) {
  Bytes out(kMaxMessageSize);
  // Encoded for version 3 and decoded as version 1; the post size is still read, because post
  // requests have one layout on every version.
  out.resize(EncodeURIPostRequest("internal://diag-echo", 20000, 3, out.data()));
  URIRequest request{};
  ASSERT_EQ(Result::Success, DecodeURIRequest(out.data(), out.size(), 1, &request));
  EXPECT_EQ(URIMessage::URIPostRequest, request.command);
  EXPECT_EQ(20000u, request.postDataSize);

  URIResponsePayload response{};
  EncodeURIResponse(Result::Success, 1, URIDataFormat::Text, 3, out.data());
  // One byte short of the payload is refused.
  EXPECT_EQ(Result::Error, DecodeURIResponse(out.data(), sizeof(URIResponsePayload) - 1, &response));
  URIPostResponsePayload postResponse{};
  // A URI response is refused when decoded as a post response.
  EXPECT_EQ(Result::Error, DecodeURIPostResponse(out.data(), out.size(), &postResponse));
}

// SplitURI splits at the first "://": the name comes before it and the arguments after it; either
// part may be empty.
TEST(URIProtocolSplit, AtTheFirstSeparator) {
  struct Case {
    const char* uri;
    Result result;
    const char* name;
    const char* arguments;
  };
  const Case cases[] = {
      {"info://getInfo client", Result::Success, "info", "getInfo client"},
      {"info://", Result::Success, "info", ""},
      {"://services", Result::Success, "", "services"},
      {"a://b://c", Result::Success, "a", "b://c"},
      {"info:/list", Result::UriStringParseError, nullptr, nullptr},
      {"", Result::UriStringParseError, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    char text[64];
    // SplitURI takes a writable char buffer, so each URI is copied into one first.
    std::strcpy(text, c.uri);
    char* name = nullptr;
    char* arguments = nullptr;
    ASSERT_EQ(c.result, SplitURI(text, &name, &arguments));
    if (c.result != Result::Success) {
      // On failure name is left as it was, null here.
      EXPECT_EQ(nullptr, name);
      continue;
    }
    EXPECT_STREQ(c.name, name);
    EXPECT_STREQ(c.arguments, arguments);
  }
}

}  // namespace
}  // namespace Tarvek::URIProtocol
