/*
 * Forwards each info query as one blocking RPC call to the peer's info service, always naming
 * kInfoServiceVersion and a fixed function id per query. Connect must succeed before any other
 * call. The handle it creates is owned here and destroyed by the destructor.
 */
#include "rpc/info_client.h"

namespace Tarvek::Info {

namespace {
constexpr uint32_t kQuerySourcesFunctionId = 1;
constexpr uint32_t kQueryInfoFunctionId = 2;
constexpr uint32_t kQueryInfoAllFunctionId = 3;
constexpr uint32_t kQueryPathByProcessIdFunctionId = 4;
}  // namespace

// Without a successful Connect m_client is still null, and destroying a null handle deletes
// nothing.
InfoClient::~InfoClient() { tkRpcClientDestroy(m_client); }

TK_RESULT InfoClient::Connect(const TKRpcClientCreateInfo& createInfo) {
  return tkRpcClientCreate(&createInfo, &m_client);
}

TK_RESULT InfoClient::GetServiceInfo(TKApiVersion* outVersion) {
  return tkRpcClientGetServiceInfo(m_client, kInfoServiceId, outVersion);
}

// Transport or query failures pass through unchanged; only a readable but incompatible version
// becomes a version mismatch.
TK_RESULT InfoClient::IsServiceAvailable() {
  TKApiVersion version = {};
  TK_RESULT result = GetServiceInfo(&version);
  if (result == TK_RESULT_SUCCESS) {
    result = tkIsVersionCompatible(version, kInfoServiceVersion) ? TK_RESULT_SUCCESS
                                                                 : TK_RESULT_COMMON_VERSION_MISMATCH;
  }
  return result;
}

// Params and size must agree, null with 0 or data with a positive size, or tkRpcClientCall refuses
// the call. A null writer drops any returned bytes.
TK_RESULT InfoClient::CallFunction(uint32_t functionId, const void* params, size_t size,
                                   const TKByteWriter* writer) {
  TKRpcClientCallInfo info = {};
  info.serviceId = kInfoServiceId;
  info.serviceVersion = kInfoServiceVersion;
  info.functionId = functionId;
  info.parameterDataSize = size;
  info.pParameterData = params;
  info.pResponseWriter = writer;
  info.timeoutInMs = 0;
  return tkRpcClientCall(m_client, &info);
}

// Queries without parameters send a null pointer and size 0.
TK_RESULT InfoClient::QuerySources(const TKByteWriter* writer) {
  return CallFunction(kQuerySourcesFunctionId, nullptr, 0, writer);
}

TK_RESULT InfoClient::QueryInfo(const void* params, size_t size, const TKByteWriter* writer) {
  return CallFunction(kQueryInfoFunctionId, params, size, writer);
}

TK_RESULT InfoClient::QueryInfoAll(const TKByteWriter* writer) {
  return CallFunction(kQueryInfoAllFunctionId, nullptr, 0, writer);
}

TK_RESULT InfoClient::QueryPathByProcessId(const void* params, size_t size, const TKByteWriter* writer) {
  return CallFunction(kQueryPathByProcessIdFunctionId, params, size, writer);
}

}  // namespace Tarvek::Info
