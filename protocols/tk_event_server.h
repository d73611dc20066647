#ifndef QUILL_PROTOCOLS_TK_EVENT_SERVER_H
#define QUILL_PROTOCOLS_TK_EVENT_SERVER_H
/* Event server: providers that stream numbered events to the tool subscribed to them. One
 * server runs on a bus connection; modules create providers on it and emit from any thread.
 * The enable and disable callbacks run on the connection's update thread with the server's
 * lock held: they must not call back into this interface for the same server.
 * Standard C headers only. */

#include <stddef.h>
#include <stdint.h>

#include "channel/tk_net.h"
#include "platform/tk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TKEventServer_s* TKEventServer_t;
typedef struct TKEventProvider_s* TKEventProvider_t;

#define TK_EVENT_PROVIDER_NAME_SIZE 256

typedef struct TKEventServerCreateInfo {
  TKNetConnection_t hConnection; /* required */
} TKEventServerCreateInfo;

typedef void (*PFN_tkEventProviderStateChange)(void* pUserdata);

typedef struct TKEventProviderCreateInfo {
  TKEventServer_t hServer;                   /* required */
  uint32_t providerId;                       /* non-zero */
  uint32_t numEvents;                        /* non-zero; valid event ids are 0 to numEvents - 1 */
  PFN_tkEventProviderStateChange pfnEnable;  /* may be null */
  PFN_tkEventProviderStateChange pfnDisable; /* may be null */
  void* pUserdata;
  char name[TK_EVENT_PROVIDER_NAME_SIZE];
} TKEventProviderCreateInfo;

TKApiVersion tkEventServerQueryVersion(void);
const char* tkEventServerQueryVersionString(void);

TK_RESULT tkEventServerCreate(const TKEventServerCreateInfo* pInfo, TKEventServer_t* pOutServer);
void tkEventServerDestroy(TKEventServer_t server);

TK_RESULT tkEventServerCreateProvider(const TKEventProviderCreateInfo* pInfo,
                                      TKEventProvider_t* pOutProvider);
/* Hands the provider's pending events to its subscribed session first. */
void tkEventServerDestroyProvider(TKEventProvider_t provider);

/* A size and its pointer must be both zero or both non-zero. */
TK_RESULT tkEventServerEmitWithHeader(TKEventProvider_t provider, uint32_t eventId, size_t headerSize,
                                      const void* pHeader, size_t dataSize, const void* pData);
TK_RESULT tkEventServerEmit(TKEventProvider_t provider, uint32_t eventId, size_t dataSize, const void* pData);
/* Whether an emit would be accepted now; nothing is written. */
TK_RESULT tkEventServerTestEmit(TKEventProvider_t provider, uint32_t eventId);

#ifdef __cplusplus
}
#endif

#endif /* QUILL_PROTOCOLS_TK_EVENT_SERVER_H */
