// Feeds arbitrary bytes to every RPC frame reader; whatever decodes must encode again and
// decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rpc/rpc_protocol.h"

using namespace Tarvek::Rpc;

namespace {

// Aborts the process when the condition is false.
void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Serializes into a kServerControlBufferSize stack buffer, deserializes exactly the bytes written,
// and compares with the given predicate; failure at any step aborts.
template <typename Record>
void RoundTrip(const Record& record, TK_RESULT (*serialize)(const Record&, void*, size_t, size_t*),
               TK_RESULT (*deserialize)(Record*, const void*, size_t),
               bool (*same)(const Record&, const Record&)) {
  uint8_t buffer[kServerControlBufferSize];
  size_t written = 0;
  Check(serialize(record, buffer, sizeof(buffer), &written) == TK_RESULT_SUCCESS);
  Record back;
  Check(deserialize(&back, buffer, written) == TK_RESULT_SUCCESS);
  Check(same(record, back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RpcRequestHeader request;
  // Each reader parses the same whole input on its own; only a successful decode is round-tripped.
  if (DeserializeRequestHeader(&request, data, size) == TK_RESULT_SUCCESS) {
    RoundTrip<RpcRequestHeader>(request, SerializeRequestHeader, DeserializeRequestHeader,
                                [](const RpcRequestHeader& a, const RpcRequestHeader& b) {
                                  // Request headers must match on service, function, parameter
                                  // size and all three version parts.
                                  return a.service == b.service && a.function == b.function &&
                                         a.paramBufferSize == b.paramBufferSize &&
                                         a.serviceVersion.major == b.serviceVersion.major &&
                                         a.serviceVersion.minor == b.serviceVersion.minor &&
                                         a.serviceVersion.patch == b.serviceVersion.patch;
                                });
  }
  RpcResponseHeader header;
  // Response headers are compared on their type alone.
  if (DeserializeResponseHeader(&header, data, size) == TK_RESULT_SUCCESS) {
    RoundTrip<RpcResponseHeader>(
        header, SerializeResponseHeader, DeserializeResponseHeader,
        [](const RpcResponseHeader& a, const RpcResponseHeader& b) { return a.type == b.type; });
  }
  RpcSizeIndicatorResponse indicator;
  // A size indicator must keep its size.
  if (DeserializeSizeIndicatorResponse(&indicator, data, size) == TK_RESULT_SUCCESS) {
    RoundTrip<RpcSizeIndicatorResponse>(indicator, SerializeSizeIndicatorResponse,
                                        DeserializeSizeIndicatorResponse,
                                        [](const RpcSizeIndicatorResponse& a,
                                           const RpcSizeIndicatorResponse& b) { return a.size == b.size; });
  }
  RpcDataResponse dataResponse;
  // A data response must keep its size.
  if (DeserializeDataResponse(&dataResponse, data, size) == TK_RESULT_SUCCESS) {
    RoundTrip<RpcDataResponse>(
        dataResponse, SerializeDataResponse, DeserializeDataResponse,
        [](const RpcDataResponse& a, const RpcDataResponse& b) { return a.size == b.size; });
  }
  RpcTerminatorResponse terminator;
  // A terminator must keep its result.
  if (DeserializeTerminatorResponse(&terminator, data, size) == TK_RESULT_SUCCESS) {
    RoundTrip<RpcTerminatorResponse>(
        terminator, SerializeTerminatorResponse, DeserializeTerminatorResponse,
        [](const RpcTerminatorResponse& a, const RpcTerminatorResponse& b) { return a.result == b.result; });
  }
  return 0;
}
