#pragma once
// RPC wire format: control records are MessagePack maps sent with an 8-byte size prefix;
// parameter and response bytes travel raw between them. A call is one request header, its
// parameter bytes, then response parts ending with a terminator.

#include <cstddef>
#include <cstdint>

#include "platform/tk_api.h"

namespace Tarvek::Rpc {

inline constexpr uint8_t kDefaultRpcProtocol = 65;

// Service id of the built-in services query; its parameters are the u32 id asked about.
inline constexpr uint32_t kServicesQueryServiceId = 0xFFFFFFFFu;
inline constexpr TKApiVersion RpcServicesQueryVersion = {0, 1, 0};
inline constexpr char kRpcServicesQueryVersionString[] = "0.1.0";
// The answer to a services query: major, minor, patch as little-endian u32s.
inline constexpr size_t kServiceVersionSize = 12;

// The server reads request headers and writes response documents in buffers of this size.
inline constexpr size_t kServerControlBufferSize = 256;
// The client's one buffer for request headers, response documents and response data.
inline constexpr size_t kClientBufferSize = 65536;
// Larger parameter blocks make the server drop the connection.
inline constexpr uint64_t kMaxParamBufferSize = 268435456;

inline constexpr char kRequestHeaderServiceKey[] = "service";
inline constexpr char kRequestHeaderServiceVersionKey[] = "serviceVersion";
inline constexpr char kRequestHeaderServiceVersionMajorKey[] = "major";
inline constexpr char kRequestHeaderServiceVersionMinorKey[] = "minor";
inline constexpr char kRequestHeaderServiceVersionPatchKey[] = "patch";
inline constexpr char kRequestHeaderFunctionKey[] = "function";
inline constexpr char kRequestHeaderParamBufferSizeKey[] = "paramBufferSize";
inline constexpr char kResponseHeaderTypeKey[] = "type";
inline constexpr char kSizeIndicatorResponseSizeKey[] = "size";
inline constexpr char kDataResponseSizeKey[] = "size";
inline constexpr char kTerminatorResponseResultKey[] = "result";

struct RpcRequestHeader {
  uint32_t service = 0;
  TKApiVersion serviceVersion = {};
  uint32_t function = 0;
  uint64_t paramBufferSize = 0;
};

namespace ResponseType {
inline constexpr uint32_t kSizeIndicator = 1;
inline constexpr uint32_t kData = 2;
inline constexpr uint32_t kTerminator = 3;
}  // namespace ResponseType

// Any u32 decodes; which types may appear where is the response reader's rule.
struct RpcResponseHeader {
  uint32_t type = 0;
};

struct RpcSizeIndicatorResponse {
  uint64_t size = 0;
};

struct RpcDataResponse {
  uint64_t size = 0;
};

// Travels as a u64; a value outside the TK_RESULT range does not decode.
struct RpcTerminatorResponse {
  TK_RESULT result = TK_RESULT_UNKNOWN;
};

// Serializers write exactly the record's map (keys in the listed order, shortest unsigned
// integer forms) and store the byte count. A map that does not fit the buffer, or a null
// buffer or count, gives TK_RESULT_PARSING_INVALID_MSGPACK.
[[nodiscard]] TK_RESULT SerializeRequestHeader(const RpcRequestHeader& record, void* buffer,
                                               size_t bufferSize, size_t* outWritten);
[[nodiscard]] TK_RESULT SerializeResponseHeader(const RpcResponseHeader& record, void* buffer,
                                                size_t bufferSize, size_t* outWritten);
[[nodiscard]] TK_RESULT SerializeSizeIndicatorResponse(const RpcSizeIndicatorResponse& record, void* buffer,
                                                       size_t bufferSize, size_t* outWritten);
[[nodiscard]] TK_RESULT SerializeDataResponse(const RpcDataResponse& record, void* buffer, size_t bufferSize,
                                              size_t* outWritten);
[[nodiscard]] TK_RESULT SerializeTerminatorResponse(const RpcTerminatorResponse& record, void* buffer,
                                                    size_t bufferSize, size_t* outWritten);

// Deserializers parse one map from peer bytes. Any missing key, wrong type or integer that
// does not fit gives TK_RESULT_PARSING_INVALID_MSGPACK and leaves the record untouched; the
// caller must then treat the connection as out of step and stop using it.
[[nodiscard]] TK_RESULT DeserializeRequestHeader(RpcRequestHeader* outRecord, const void* bytes, size_t size);
[[nodiscard]] TK_RESULT DeserializeResponseHeader(RpcResponseHeader* outRecord, const void* bytes,
                                                  size_t size);
[[nodiscard]] TK_RESULT DeserializeSizeIndicatorResponse(RpcSizeIndicatorResponse* outRecord,
                                                         const void* bytes, size_t size);
[[nodiscard]] TK_RESULT DeserializeDataResponse(RpcDataResponse* outRecord, const void* bytes, size_t size);
[[nodiscard]] TK_RESULT DeserializeTerminatorResponse(RpcTerminatorResponse* outRecord, const void* bytes,
                                                      size_t size);

// Service versions in services-query answers.
void EncodeServiceVersion(const TKApiVersion& version, uint8_t out[kServiceVersionSize]);
TKApiVersion DecodeServiceVersion(const uint8_t bytes[kServiceVersionSize]);

}  // namespace Tarvek::Rpc
