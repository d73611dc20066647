#ifndef QUILL_RPC_TK_RPC_SERVER_H
#define QUILL_RPC_TK_RPC_SERVER_H
/* RPC server: numbered services with numbered functions offered to remote tools over stream
 * sockets. Every call runs under the server's lock, one at a time; a function must not call
 * the registration functions. Standard C headers only. */

#include <stddef.h>
#include <stdint.h>

#include "channel/tk_net.h"
#include "platform/tk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TKRpcServer_s* TKRpcServer_t;

typedef struct TKRpcServerCreateInfo {
  TKNetConnection_t hConnection;
  uint8_t protocol; /* 0 means 65 */
} TKRpcServerCreateInfo;

typedef struct TKRpcServerRegisterServiceInfo {
  uint32_t id;
  TKApiVersion version;
  const char* pName;
  const char* pDescription;
} TKRpcServerRegisterServiceInfo;

/* Valid during the call only. */
typedef struct TKRpcServerCallInfo {
  void* pUserdata;
  TKApiVersion version; /* the version the caller asked for */
  const void* pParameterData;
  size_t parameterDataSize;
  const TKByteWriter* pWriter;
} TKRpcServerCallInfo;

typedef TK_RESULT (*PFN_tkRpcServerFunction)(const TKRpcServerCallInfo* pCallInfo);

typedef struct TKRpcServerRegisterFunctionInfo {
  uint32_t serviceId;
  uint32_t id;
  const char* pName;
  const char* pDescription;
  void* pUserdata;
  PFN_tkRpcServerFunction pfnFunction;
} TKRpcServerRegisterFunctionInfo;

TKApiVersion tkRpcServerQueryVersion(void);
const char* tkRpcServerQueryVersionString(void);

TK_RESULT tkRpcServerCreate(const TKRpcServerCreateInfo* pInfo, TKRpcServer_t* pOutServer);
void tkRpcServerDestroy(TKRpcServer_t server);
TK_RESULT tkRpcServerRegisterService(TKRpcServer_t server, const TKRpcServerRegisterServiceInfo* pInfo);
void tkRpcServerUnregisterService(TKRpcServer_t server, uint32_t serviceId);
TK_RESULT tkRpcServerRegisterFunction(TKRpcServer_t server, const TKRpcServerRegisterFunctionInfo* pInfo);
void tkRpcServerUnregisterFunction(TKRpcServer_t server, uint32_t serviceId, uint32_t functionId);
uint16_t tkRpcServerQueryClientId(TKRpcServer_t server);
TK_RESULT tkRpcServerIsServiceRegistered(TKRpcServer_t server, uint32_t serviceId);

#ifdef __cplusplus
}
#endif

#endif /* QUILL_RPC_TK_RPC_SERVER_H */
