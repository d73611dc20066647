/*
 * Pins the MessagePack bytes of the RPC frame records: exact serializer output, the shortest
 * unsigned integer forms, failure on too small a buffer, tables of accepted and rejected
 * request-header and response documents, a round trip of extreme values, and the twelve-byte
 * service version. Bytes turns a readable hex-and-text notation into expected bytes, and
 * Serialized runs a serializer into a control-sized buffer to produce the actual ones.
 */
#include "rpc/rpc_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Tarvek::Rpc {
namespace {

// Bytes from readable pieces: hex pairs ("84 a7"), and quoted text ('service').
std::vector<uint8_t> Bytes(const std::string& text) {
  std::vector<uint8_t> out;
  // Each piece is a space, a quoted run copied verbatim up to the next quote, or exactly two hex
  // digits; for example "a4 'size'" yields 0xa4 followed by the four letters. The input needs
  // closed quotes and whole hex pairs.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '\'') {
      const size_t end = text.find('\'', i + 1);
      out.insert(out.end(), text.begin() + i + 1, text.begin() + end);
      i = end + 1;
    } else {
      out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

template <typename Record>
std::vector<uint8_t> Serialized(TK_RESULT (*serialize)(const Record&, void*, size_t, size_t*),
                                const Record& record) {
  // The buffer is kServerControlBufferSize bytes, so every record tested here has to fit a server
  // control buffer; a failed serialize is reported by EXPECT and the first `written` bytes are
  // still returned.
  uint8_t buffer[kServerControlBufferSize];
  size_t written = 0;
  EXPECT_EQ(TK_RESULT_SUCCESS, serialize(record, buffer, sizeof(buffer), &written));
  return std::vector<uint8_t>(buffer, buffer + written);
}

// The version map and the keys around it, as the request header writes them for 1.0.0.
const std::string kVersion100 = "ae 'serviceVersion' 83 a5 'major' 01 a5 'minor' 00 a5 'patch' 00";

// In MessagePack 84 opens a map of four entries, a7, a8 and af are strings of 7, 8 and 15 bytes,
// and kVersion100 nests a three-entry map (83); values below 128 are single positive-fixint bytes,
// so service 1 is written as 01.
TEST(RpcFrames, RequestHeaderIsTheListedMapInOrder) {
  RpcRequestHeader header;
  header.service = 1;
  header.serviceVersion = {1, 0, 0};
  header.function = 2;
  header.paramBufferSize = 0;
  EXPECT_EQ(Bytes("84 a7 'service' 01 " + kVersion100 + " a8 'function' 02 af 'paramBufferSize' 00"),
            Serialized(SerializeRequestHeader, header));
}

TEST(RpcFrames, IntegersTakeTheirShortestUnsignedForm) {
  struct Case {
    uint64_t value;
    const char* encoded;
  };
  // The boundaries of each form: 127 is the largest single byte, 128 needs cc plus one byte, 256
  // needs cd plus two big-endian bytes, 65536 needs ce plus four, and 2^32 needs cf plus eight.
  const Case cases[] = {
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65536, "ce 00 01 00 00"},
      {0x100000000ull, "cf 00 00 00 01 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RpcDataResponse data;
    data.size = c.value;
    EXPECT_EQ(Bytes(std::string("81 a4 'size' ") + c.encoded), Serialized(SerializeDataResponse, data));
  }
}

TEST(RpcFrames, ResponseRecordsAreOneEntryMaps) {
  RpcResponseHeader header;
  // kTerminator is written as the fixint 03, and every response record is a map with exactly one
  // entry (81).
  header.type = ResponseType::kTerminator;
  EXPECT_EQ(Bytes("81 a4 'type' 03"), Serialized(SerializeResponseHeader, header));
  RpcSizeIndicatorResponse indicator;
  indicator.size = 10;
  EXPECT_EQ(Bytes("81 a4 'size' 0a"), Serialized(SerializeSizeIndicatorResponse, indicator));
  RpcTerminatorResponse terminator;
  terminator.result = TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED;
  EXPECT_EQ(Bytes("81 a6 'result' cd 28 3d"), Serialized(SerializeTerminatorResponse, terminator));
}

TEST(RpcFrames, SerializingIntoATooSmallBufferFails) {
  RpcRequestHeader header;
  header.service = 1;
  header.serviceVersion = {1, 0, 0};
  header.function = 2;
  // needed is the length of a successful run, so needed - 1 is the largest buffer that has to
  // fail.
  const size_t needed = Serialized(SerializeRequestHeader, header).size();
  std::vector<uint8_t> buffer(needed);
  size_t written = 0;
  EXPECT_EQ(TK_RESULT_PARSING_INVALID_MSGPACK, SerializeRequestHeader(header, buffer.data(), 4, &written));
  EXPECT_EQ(TK_RESULT_PARSING_INVALID_MSGPACK,
            SerializeRequestHeader(header, buffer.data(), needed - 1, &written));
  // written started at 0 and is still 0 after both failures, so a failed serialize reports no
  // length.
  EXPECT_EQ(0u, written);
  EXPECT_EQ(TK_RESULT_SUCCESS, SerializeRequestHeader(header, buffer.data(), needed, &written));
  EXPECT_EQ(needed, written);
  RpcResponseHeader small;
  // Even a one-entry response header takes at least seven bytes (81, a4, four letters, a value),
  // so four bytes cannot hold it.
  EXPECT_EQ(TK_RESULT_PARSING_INVALID_MSGPACK, SerializeResponseHeader(small, buffer.data(), 4, &written));
}

TEST(RpcFrames, RequestHeaderReaderTable) {
  const std::string service = "a7 'service' ";
  const std::string function = "a8 'function' ";
  const std::string params = "af 'paramBufferSize' ";
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // Keys may come in any order and unknown keys are skipped, but a document fails on a missing
  // key, a non-integer or negative value (ff is fixint -1), a 32-bit field above 0xFFFFFFFF (cf
  // carrying 2^32), a float (ca), a repeated key, truncation, a trailing byte, an array (94) or no
  // bytes at all.
  const Case cases[] = {
      {"as written", "84 " + service + "01 " + kVersion100 + " " + function + "02 " + params + "00", true},
      {"keys in another order",
       "84 " + params + "00 " + function + "02 " + kVersion100 + " " + service + "01", true},
      {"an extra key is ignored",
       "85 " + service + "01 " + kVersion100 + " " + function + "02 " + params + "00 a5 'extra' 07", true},
      {"missing paramBufferSize", "83 " + service + "01 " + kVersion100 + " " + function + "02", false},
      {"missing patch",
       "84 " + service + "01 ae 'serviceVersion' 82 a5 'major' 01 a5 'minor' 00 " + function + "02 " +
           params + "00",
       false},
      {"version not a map", "84 " + service + "01 ae 'serviceVersion' 01 " + function + "02 " + params + "00",
       false},
      {"service as a string",
       "84 " + service + "a1 '1' " + kVersion100 + " " + function + "02 " + params + "00", false},
      {"negative function", "84 " + service + "01 " + kVersion100 + " " + function + "ff " + params + "00",
       false},
      {"service above u32",
       "84 " + service + "cf 00 00 00 01 00 00 00 00 " + kVersion100 + " " + function + "02 " + params + "00",
       false},
      {"major above u32",
       "84 " + service +
           "01 ae 'serviceVersion' 83 a5 'major' cf 00 00 00 01 00 00 00 00 a5 'minor' 00 a5 "
           "'patch' 00 " +
           function + "02 " + params + "00",
       false},
      {"paramBufferSize as a float",
       "84 " + service + "01 " + kVersion100 + " " + function + "02 " + params + "ca 00 00 00 00", false},
      {"duplicate service key",
       "85 " + service + "01 " + service + "02 " + kVersion100 + " " + function + "02 " + params + "00",
       false},
      {"truncated", "84 " + service + "01 " + kVersion100 + " " + function + "02 " + params, false},
      {"trailing byte", "84 " + service + "01 " + kVersion100 + " " + function + "02 " + params + "00 00",
       false},
      {"an array, not a map", "94 01 01 02 00", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Bytes(c.bytes);
    RpcRequestHeader header;
    // The sentinel shows that a rejected document leaves the record as it was, so the reader must
    // not store fields until the whole document has passed.
    header.service = 0xAAAA;
    const TK_RESULT result = DeserializeRequestHeader(&header, bytes.data(), bytes.size());
    if (c.valid) {
      EXPECT_EQ(TK_RESULT_SUCCESS, result);
      // All valid rows share one set of values, checked on these four fields.
      EXPECT_EQ(1u, header.service);
      EXPECT_EQ(1u, header.serviceVersion.major);
      EXPECT_EQ(2u, header.function);
      EXPECT_EQ(0u, header.paramBufferSize);
    } else {
      EXPECT_EQ(TK_RESULT_PARSING_INVALID_MSGPACK, result);
      EXPECT_EQ(0xAAAAu, header.service) << "a rejected document must not touch the record";
    }
  }
}

TEST(RpcFrames, ResponseReadersTable) {
  enum class Reader { Header, Size, Data, Terminator };
  struct Case {
    const char* name;
    Reader reader;
    const char* bytes;
    bool valid;
    uint64_t value;
  };
  // Header types outside the known ones still decode, size fields take the whole u64 range, and a
  // terminator result must lie in 0 to 0x7FFFFFFF: ce 80 00 00 00 (2^31) and the signed d0 80
  // (-128) are rejected. A lone 81 is a map cut off before its entry; 80 is a map without the
  // required key.
  const Case cases[] = {
      {"type 2", Reader::Header, "81 a4 'type' 02", true, 2},
      {"unknown type still decodes", Reader::Header, "81 a4 'type' 09", true, 9},
      {"negative type", Reader::Header, "81 a4 'type' ff", false, 0},
      {"type above u32", Reader::Header, "81 a4 'type' cf 00 00 00 01 00 00 00 00", false, 0},
      {"type under another key", Reader::Header, "81 a4 'size' 02", false, 0},
      {"type as nil", Reader::Header, "81 a4 'type' c0", false, 0},
      {"size indicator", Reader::Size, "81 a4 'size' cd 01 00", true, 256},
      {"size as u64", Reader::Size, "81 a4 'size' cf 00 00 00 01 00 00 00 00", true, 0x100000000ull},
      {"size as a string", Reader::Size, "81 a4 'size' a1 '5'", false, 0},
      {"data size 0", Reader::Data, "81 a4 'size' 00", true, 0},
      {"data size as bool", Reader::Data, "81 a4 'size' c3", false, 0},
      {"terminator success", Reader::Terminator, "81 a6 'result' 01", true, 1},
      {"terminator largest result", Reader::Terminator, "81 a6 'result' ce 7f ff ff ff", true, 0x7FFFFFFF},
      {"terminator above the result range", Reader::Terminator, "81 a6 'result' ce 80 00 00 00", false, 0},
      {"terminator negative", Reader::Terminator, "81 a6 'result' d0 80", false, 0},
      {"map header with no entries", Reader::Terminator, "81", false, 0},
      {"empty map", Reader::Terminator, "80", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Bytes(c.bytes);
    TK_RESULT result = TK_RESULT_UNKNOWN;
    uint64_t value = 0;
    switch (c.reader) {
      case Reader::Header: {
        RpcResponseHeader record;
        result = DeserializeResponseHeader(&record, bytes.data(), bytes.size());
        value = record.type;
        break;
      }
      case Reader::Size: {
        RpcSizeIndicatorResponse record;
        result = DeserializeSizeIndicatorResponse(&record, bytes.data(), bytes.size());
        value = record.size;
        break;
      }
      case Reader::Data: {
        RpcDataResponse record;
        result = DeserializeDataResponse(&record, bytes.data(), bytes.size());
        value = record.size;
        break;
      }
      case Reader::Terminator: {
        RpcTerminatorResponse record;
        record.result = TK_RESULT_UNKNOWN;
        result = DeserializeTerminatorResponse(&record, bytes.data(), bytes.size());
        value = static_cast<uint64_t>(record.result);
        break;
      }
    }
    // Every rejection yields the one msgpack error code, whatever is wrong in the document.
    EXPECT_EQ(c.valid ? TK_RESULT_SUCCESS : TK_RESULT_PARSING_INVALID_MSGPACK, result);
    if (c.valid) {
      EXPECT_EQ(c.value, value);
    }
  }
}

TEST(RpcFrames, RecordsSurviveARoundTrip) {
  RpcRequestHeader header;
  // Each field at its largest value forces the widest encoding: the 32-bit fields take ce,
  // paramBufferSize at UINT64_MAX takes cf, and patch 65536 takes ce rather than cd.
  header.service = 0xFFFFFFFFu;
  header.serviceVersion = {0xFFFFFFFFu, 7, 65536};
  header.function = 0xFFFFFFFFu;
  header.paramBufferSize = UINT64_MAX;
  const std::vector<uint8_t> bytes = Serialized(SerializeRequestHeader, header);
  RpcRequestHeader back;
  ASSERT_EQ(TK_RESULT_SUCCESS, DeserializeRequestHeader(&back, bytes.data(), bytes.size()));
  EXPECT_EQ(header.service, back.service);
  EXPECT_EQ(header.serviceVersion.major, back.serviceVersion.major);
  EXPECT_EQ(header.serviceVersion.minor, back.serviceVersion.minor);
  EXPECT_EQ(header.serviceVersion.patch, back.serviceVersion.patch);
  EXPECT_EQ(header.function, back.function);
  EXPECT_EQ(header.paramBufferSize, back.paramBufferSize);
}

TEST(RpcFrames, ServiceVersionIsThreeLittleEndianWords) {
  // kServiceVersionSize is twelve here: major, minor and patch as 32-bit little-endian words.
  uint8_t bytes[kServiceVersionSize];
  EncodeServiceVersion(TKApiVersion{1, 2, 3}, bytes);
  EXPECT_EQ(Bytes("01 00 00 00 02 00 00 00 03 00 00 00"), std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
  // Decoding reads each word low byte first: 04 03 02 01 gives 0x01020304, and 00 00 00 80 keeps
  // the top bit as the unsigned 0x80000000.
  const TKApiVersion back = DecodeServiceVersion(Bytes("04 03 02 01 00 00 00 80 ff 00 00 00").data());
  EXPECT_EQ(0x01020304u, back.major);
  EXPECT_EQ(0x80000000u, back.minor);
  EXPECT_EQ(255u, back.patch);
}

}  // namespace
}  // namespace Tarvek::Rpc
