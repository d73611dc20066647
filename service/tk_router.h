#ifndef QUILL_SERVICE_TK_ROUTER_H
#define QUILL_SERVICE_TK_ROUTER_H
/* C interface of the router host: one call brings a developer-mode message bus up, one takes
 * it down. Standard C headers and the common vocabulary only. */

#include <stdint.h>

#include "platform/tk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TK_ROUTER_VERSION_MAJOR 0
#define TK_ROUTER_VERSION_MINOR 13
#define TK_ROUTER_VERSION_PATCH 0

/* No remote (UDP) listener is opened. */
#define TK_ROUTER_FLAG_NO_REMOTE_LISTENER 0x02u
/* The remote listener binds to "localhost" instead of "0.0.0.0". */
#define TK_ROUTER_FLAG_REMOTE_LOCALHOST 0x04u

/* UDP port of the remote listener when remotePort is 0. */
#define TK_ROUTER_DEFAULT_REMOTE_PORT 27300u

typedef struct TKRouterCreateInfo {
  const char* description; /* required; copied, cut to 127 characters */
  uint8_t flags;           /* TK_ROUTER_FLAG_* */
  uint16_t localPort;      /* 0: the default local socket name */
  uint16_t remotePort;     /* 0: TK_ROUTER_DEFAULT_REMOTE_PORT */
  TKAllocCallbacks allocCb;
  TKLoggerInfo logger;
  uint32_t clientTimeout; /* presence cycles (3000 ms each) a client may miss */
} TKRouterCreateInfo;

typedef struct TKRouter_t TKRouter_t;

TKApiVersion tkRouterQueryVersion(void);
const char* tkRouterQueryVersionString(void);
const char* tkRouterResultToString(TK_RESULT result);

/* Stores the handle in *outRouter only on success; nothing survives a failure. */
TK_RESULT tkRouterCreate(const TKRouterCreateInfo* createInfo, TKRouter_t** outRouter);
/* Null does nothing. */
void tkRouterDestroy(TKRouter_t* router);

#ifdef __cplusplus
}
#endif

#endif /* QUILL_SERVICE_TK_ROUTER_H */
