/*
 * Turns the RPC control records into MessagePack maps and back, and packs service versions into
 * fixed little-endian bytes. Serializers write through a MsgPack::Writer and check for overflow
 * once at the end, in FinishWrite, which also reports the byte count. Deserializers parse the
 * whole input into a tree and require a single map that fills every byte. They then look up each
 * key as an unsigned integer and copy into the caller's record only after every field has
 * succeeded. The one-key records share SerializeSingleUint and DeserializeSingleUint; only the
 * request header has its own code, with a nested version map.
 */
#include "rpc/rpc_protocol.h"

#include <cstdint>

#include "protocols/structured/msgpack.h"

namespace Tarvek::Rpc {

namespace {

using MsgPack::Node;
using MsgPack::NodeType;

// The largest number a TK_RESULT can hold.
constexpr uint32_t kMaxResultValue = 0x7FFFFFFFu;

// The writer's calls do not report failure one at a time, so an overflow anywhere in the sequence
// shows up only here; on overflow the count is left unwritten.
TK_RESULT FinishWrite(const MsgPack::Writer& writer, size_t* outWritten) {
  if (writer.Overflowed()) {
    return TK_RESULT_PARSING_INVALID_MSGPACK;
  }
  *outWritten = writer.Size();
  return TK_RESULT_SUCCESS;
}

// A map of one unsigned entry; every response record has this shape.
TK_RESULT SerializeSingleUint(const char* key, uint64_t value, void* buffer, size_t bufferSize,
                              size_t* outWritten) {
  // A null buffer or count gives the same error as an overflow, so callers have one failure code
  // to handle.
  if ((buffer == nullptr) || (outWritten == nullptr)) {
    return TK_RESULT_PARSING_INVALID_MSGPACK;
  }
  MsgPack::Writer writer(buffer, bufferSize);
  writer.Map(1);
  writer.Str(key);
  writer.Uint(value);
  return FinishWrite(writer, outWritten);
}

// The document must be exactly one map; trailing bytes mean the frame is not what it claims.
bool ParseMap(MsgPack::Tree* tree, const void* bytes, size_t size) {
  // A successful Parse is not enough: requiring ParsedSize to equal size rejects, for example, a
  // 10-byte frame whose map ends after 7 bytes. Null or empty input fails before Parse is called.
  return (bytes != nullptr) && (size > 0) && (tree->Parse(bytes, size) == Result::Success) &&
         (tree->ParsedSize() == size) && (tree->Root().Type() == NodeType::Map);
}

template <typename T>
bool GetUintByKey(const Node& map, const char* key, T* out) {
  Node value;
  // Short-circuit order means Get runs only on an unsigned node; a missing key, another node type
  // or a refusal from Get all return false.
  return map.Find(key, &value) && (value.Type() == NodeType::Uint) && value.Get(out);
}

template <typename T>
TK_RESULT DeserializeSingleUint(const char* key, const void* bytes, size_t size, T* out) {
  MsgPack::Tree tree;
  // The value is decoded into a local, so out is written only after the whole parse has passed and
  // stays untouched on failure.
  T value = 0;
  if (!ParseMap(&tree, bytes, size) || !GetUintByKey(tree.Root(), key, &value)) {
    return TK_RESULT_PARSING_INVALID_MSGPACK;
  }
  *out = value;
  return TK_RESULT_SUCCESS;
}

}  // namespace

TK_RESULT SerializeRequestHeader(const RpcRequestHeader& record, void* buffer, size_t bufferSize,
                                 size_t* outWritten) {
  if ((buffer == nullptr) || (outWritten == nullptr)) {
    return TK_RESULT_PARSING_INVALID_MSGPACK;
  }
  MsgPack::Writer writer(buffer, bufferSize);
  // The 4 counts the top-level pairs: service, serviceVersion (itself a map of 3), function and
  // paramBufferSize. Each count must match the pairs written after it, or the map is malformed.
  writer.Map(4);
  writer.Str(kRequestHeaderServiceKey);
  writer.Uint(record.service);
  writer.Str(kRequestHeaderServiceVersionKey);
  writer.Map(3);
  writer.Str(kRequestHeaderServiceVersionMajorKey);
  writer.Uint(record.serviceVersion.major);
  writer.Str(kRequestHeaderServiceVersionMinorKey);
  writer.Uint(record.serviceVersion.minor);
  writer.Str(kRequestHeaderServiceVersionPatchKey);
  writer.Uint(record.serviceVersion.patch);
  writer.Str(kRequestHeaderFunctionKey);
  writer.Uint(record.function);
  writer.Str(kRequestHeaderParamBufferSizeKey);
  writer.Uint(record.paramBufferSize);
  return FinishWrite(writer, outWritten);
}

TK_RESULT SerializeResponseHeader(const RpcResponseHeader& record, void* buffer, size_t bufferSize,
                                  size_t* outWritten) {
  return SerializeSingleUint(kResponseHeaderTypeKey, record.type, buffer, bufferSize, outWritten);
}

TK_RESULT SerializeSizeIndicatorResponse(const RpcSizeIndicatorResponse& record, void* buffer,
                                         size_t bufferSize, size_t* outWritten) {
  return SerializeSingleUint(kSizeIndicatorResponseSizeKey, record.size, buffer, bufferSize, outWritten);
}

TK_RESULT SerializeDataResponse(const RpcDataResponse& record, void* buffer, size_t bufferSize,
                                size_t* outWritten) {
  return SerializeSingleUint(kDataResponseSizeKey, record.size, buffer, bufferSize, outWritten);
}

TK_RESULT SerializeTerminatorResponse(const RpcTerminatorResponse& record, void* buffer, size_t bufferSize,
                                      size_t* outWritten) {
  return SerializeSingleUint(kTerminatorResponseResultKey, static_cast<uint64_t>(record.result), buffer,
                             bufferSize, outWritten);
}

TK_RESULT DeserializeRequestHeader(RpcRequestHeader* outRecord, const void* bytes, size_t size) {
  if (outRecord == nullptr) {
    return TK_RESULT_PARSING_INVALID_MSGPACK;
  }
  MsgPack::Tree tree;
  if (!ParseMap(&tree, bytes, size)) {
    return TK_RESULT_PARSING_INVALID_MSGPACK;
  }
  const Node root = tree.Root();
  RpcRequestHeader record;
  Node version;
  // The chain stops at the first missing or mistyped field. Because record is a local, a partly
  // decoded header never reaches outRecord.
  const bool valid =
      GetUintByKey(root, kRequestHeaderServiceKey, &record.service) &&
      root.Find(kRequestHeaderServiceVersionKey, &version) && (version.Type() == NodeType::Map) &&
      GetUintByKey(version, kRequestHeaderServiceVersionMajorKey, &record.serviceVersion.major) &&
      GetUintByKey(version, kRequestHeaderServiceVersionMinorKey, &record.serviceVersion.minor) &&
      GetUintByKey(version, kRequestHeaderServiceVersionPatchKey, &record.serviceVersion.patch) &&
      GetUintByKey(root, kRequestHeaderFunctionKey, &record.function) &&
      GetUintByKey(root, kRequestHeaderParamBufferSizeKey, &record.paramBufferSize);
  if (!valid) {
    return TK_RESULT_PARSING_INVALID_MSGPACK;
  }
  *outRecord = record;
  return TK_RESULT_SUCCESS;
}

TK_RESULT DeserializeResponseHeader(RpcResponseHeader* outRecord, const void* bytes, size_t size) {
  return (outRecord == nullptr)
             ? TK_RESULT_PARSING_INVALID_MSGPACK
             : DeserializeSingleUint(kResponseHeaderTypeKey, bytes, size, &outRecord->type);
}

TK_RESULT DeserializeSizeIndicatorResponse(RpcSizeIndicatorResponse* outRecord, const void* bytes,
                                           size_t size) {
  return (outRecord == nullptr)
             ? TK_RESULT_PARSING_INVALID_MSGPACK
             : DeserializeSingleUint(kSizeIndicatorResponseSizeKey, bytes, size, &outRecord->size);
}

TK_RESULT DeserializeDataResponse(RpcDataResponse* outRecord, const void* bytes, size_t size) {
  return (outRecord == nullptr) ? TK_RESULT_PARSING_INVALID_MSGPACK
                                : DeserializeSingleUint(kDataResponseSizeKey, bytes, size, &outRecord->size);
}

TK_RESULT DeserializeTerminatorResponse(RpcTerminatorResponse* outRecord, const void* bytes, size_t size) {
  if (outRecord == nullptr) {
    return TK_RESULT_PARSING_INVALID_MSGPACK;
  }
  uint32_t value = 0;
  TK_RESULT result = DeserializeSingleUint(kTerminatorResponseResultKey, bytes, size, &value);
  // The u32 read already bounds the value; this narrows it further to the TK_RESULT range, so
  // 0x80000000, for example, is rejected rather than cast.
  if ((result == TK_RESULT_SUCCESS) && (value > kMaxResultValue)) {
    result = TK_RESULT_PARSING_INVALID_MSGPACK;
  }
  if (result == TK_RESULT_SUCCESS) {
    outRecord->result = static_cast<TK_RESULT>(value);
  }
  return result;
}

void EncodeServiceVersion(const TKApiVersion& version, uint8_t out[kServiceVersionSize]) {
  const uint32_t parts[3] = {version.major, version.minor, version.patch};
  for (size_t part = 0; part < 3; ++part) {
    for (size_t byte = 0; byte < sizeof(uint32_t); ++byte) {
      // Each part is stored low byte first in its own 4 bytes at offsets 0, 4 and 8; for example,
      // minor 0x0102 gives bytes 4..7 = 02 01 00 00.
      out[part * sizeof(uint32_t) + byte] = static_cast<uint8_t>(parts[part] >> (8 * byte));
    }
  }
}

TKApiVersion DecodeServiceVersion(const uint8_t bytes[kServiceVersionSize]) {
  uint32_t parts[3] = {};
  for (size_t part = 0; part < 3; ++part) {
    for (size_t byte = 0; byte < sizeof(uint32_t); ++byte) {
      // This is the inverse of EncodeServiceVersion. Because parts starts at zero, ORing in each
      // byte shifted by 8 per position rebuilds the value: bytes 02 01 00 00 at 4..7 give minor
      // 0x0102.
      parts[part] |= static_cast<uint32_t>(bytes[part * sizeof(uint32_t) + byte]) << (8 * byte);
    }
  }
  return TKApiVersion{parts[0], parts[1], parts[2]};
}

}  // namespace Tarvek::Rpc
