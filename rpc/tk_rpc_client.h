#ifndef QUILL_RPC_TK_RPC_CLIENT_H
#define QUILL_RPC_TK_RPC_CLIENT_H
/* RPC client: one stream socket to another bus client's RPC server, one call at a time, the
 * response streamed into the caller's byte writer. Standard C headers only. */

#include <stddef.h>
#include <stdint.h>

#include "channel/tk_net.h"
#include "platform/tk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TKRpcClient_s* TKRpcClient_t;

typedef struct TKRpcClientCreateInfo {
  TKNetConnection_t hConnection;
  uint8_t protocol;      /* 0 means 65 */
  uint16_t peerClientId; /* the bus client that runs the RPC server */
  uint32_t timeoutInMs;  /* connect; 0 means 1000 */
} TKRpcClientCreateInfo;

typedef struct TKRpcClientCallInfo {
  uint32_t serviceId;
  TKApiVersion serviceVersion;
  uint32_t functionId;
  uint64_t parameterDataSize;
  const void* pParameterData;
  const TKByteWriter* pResponseWriter; /* may be null; when given all three functions are set */
  uint32_t timeoutInMs;                /* for sending the parameter bytes */
} TKRpcClientCallInfo;

TKApiVersion tkRpcClientQueryVersion(void);
const char* tkRpcClientQueryVersionString(void);

TK_RESULT tkRpcClientCreate(const TKRpcClientCreateInfo* pInfo, TKRpcClient_t* pOutClient);
void tkRpcClientDestroy(TKRpcClient_t client);
TK_RESULT tkRpcClientCall(TKRpcClient_t client, const TKRpcClientCallInfo* pCallInfo);
/* The version a peer's RPC server has registered for serviceId. */
TK_RESULT tkRpcClientGetServiceInfo(TKRpcClient_t client, uint32_t serviceId, TKApiVersion* pOutVersion);

#ifdef __cplusplus
}
#endif

#endif /* QUILL_RPC_TK_RPC_CLIENT_H */
