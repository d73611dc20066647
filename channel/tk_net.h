#ifndef QUILL_CHANNEL_TK_NET_H
#define QUILL_CHANNEL_TK_NET_H
/* Bus connection interface: opens a message channel to the developer-mode bus and hands it
 * out as an opaque handle. Every connection runs its own receive thread. Whoever creates a
 * connection destroys it. Standard C headers only. */

#include <stdint.h>

#include "platform/tk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What kind of client a connection registers as. As a discovery filter any other value
 * accepts every type. */
typedef enum TK_NET_CLIENT_TYPE {
  TK_NET_CLIENT_TYPE_UNKNOWN = 0,
  TK_NET_CLIENT_TYPE_SERVER = 1,               /* clientType 1, no status bits */
  TK_NET_CLIENT_TYPE_TOOL = 2,                 /* clientType 2, status 0x01 */
  TK_NET_CLIENT_TYPE_TOOL_HALT_ON_CONNECT = 3, /* clientType 2, status 0x31 */
  TK_NET_CLIENT_TYPE_DRIVER = 4,               /* clientType 3 */
  TK_NET_CLIENT_TYPE_DRIVER_ALT = 5,           /* clientType 3 */
  TK_NET_CLIENT_TYPE_MAX_ENUM = 0x7FFFFFFF
} TK_NET_CLIENT_TYPE;

typedef struct TKNetConnection_s* TKNetConnection_t;

typedef struct TKNetConnectionInfo {
  TK_NET_CLIENT_TYPE type;
  const char* pDescription; /* required; at most 127 characters are kept */
  const char* pHostname;    /* null: the local bus socket; otherwise a non-empty host */
  uint16_t port;            /* remote: 0 means 27300; local: used as given */
  uint32_t timeoutInMs;     /* registration time-out; 0 means 1000 */
} TKNetConnectionInfo;

/* Valid only during the callback. */
typedef struct TKNetDiscoveredClientInfo {
  const char* pClientName;
  const char* pClientDescription;
  uint32_t processId;
  TK_NET_CLIENT_TYPE clientType;
  uint16_t clientId;
  uint8_t reserved[6];
} TKNetDiscoveredClientInfo;

/* Return non-zero to continue the discovery. */
typedef int (*PFN_tkNetDiscoverCallback)(void* pUserdata, const TKNetDiscoveredClientInfo* pClient);

typedef struct TKNetDiscoverInfo {
  PFN_tkNetDiscoverCallback pfnCallback;
  void* pUserdata;
  TK_NET_CLIENT_TYPE clientTypeFilter;
  uint32_t timeoutInMs;
} TKNetDiscoverInfo;

TKApiVersion tkNetQueryVersion(void);
const char* tkNetQueryVersionString(void);
const char* tkNetResultToString(TK_RESULT result);

/* Registers with the bus; the handle is stored only on TK_RESULT_SUCCESS. A registration
 * that is not answered in time gives TK_RESULT_NET_TIMED_OUT. */
TK_RESULT tkNetCreateConnection(const TKNetConnectionInfo* pInfo, TKNetConnection_t* pOutConnection);
/* Unregisters and frees; null does nothing. */
void tkNetDestroyConnection(TKNetConnection_t connection);
/* 0 for a null handle or a lost connection. */
uint16_t tkNetQueryClientId(TKNetConnection_t connection);
/* TK_RESULT_TK_GENERIC_NOT_READY when the time-out ran out, TK_RESULT_SUCCESS when the
 * callback stopped the discovery. Clients that sent no description are skipped. */
TK_RESULT tkNetDiscover(TKNetConnection_t connection, const TKNetDiscoverInfo* pInfo);

#ifdef __cplusplus
}
#endif

#endif /* QUILL_CHANNEL_TK_NET_H */
