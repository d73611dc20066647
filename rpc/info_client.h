#pragma once
// Typed client for another bus client's "info" RPC service. Not copyable; the connection is
// closed by the destructor.

#include <cstddef>
#include <cstdint>

#include "rpc/tk_rpc_client.h"

namespace Tarvek::Info {

// "info" read as a little-endian u32.
inline constexpr uint32_t kInfoServiceId = 0x6F666E69u;
inline constexpr TKApiVersion kInfoServiceVersion = {0, 2, 0};

class InfoClient {
 public:
  InfoClient() = default;
  ~InfoClient();
  InfoClient(const InfoClient&) = delete;
  InfoClient& operator=(const InfoClient&) = delete;

  TK_RESULT Connect(const TKRpcClientCreateInfo& createInfo);
  // Success when the peer's "info" service is compatible with the version this client speaks.
  TK_RESULT IsServiceAvailable();
  TK_RESULT GetServiceInfo(TKApiVersion* outVersion);
  TK_RESULT QuerySources(const TKByteWriter* writer);
  TK_RESULT QueryInfo(const void* params, size_t size, const TKByteWriter* writer);
  TK_RESULT QueryInfoAll(const TKByteWriter* writer);
  TK_RESULT QueryPathByProcessId(const void* params, size_t size, const TKByteWriter* writer);

 private:
  TK_RESULT CallFunction(uint32_t functionId, const void* params, size_t size, const TKByteWriter* writer);

  TKRpcClient_t m_client = nullptr;
};

}  // namespace Tarvek::Info
