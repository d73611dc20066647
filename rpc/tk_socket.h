#ifndef QUILL_RPC_TK_SOCKET_H
#define QUILL_RPC_TK_SOCKET_H
/* Stream sockets over bus sessions: a listening socket is the protocol server of one protocol
 * number on a connection; a stream socket wraps one session and carries arbitrary byte counts,
 * cut into and reassembled from session messages. Standard C headers only. */

#include <stddef.h>
#include <stdint.h>

#include "channel/tk_net.h"
#include "platform/tk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TKSocket_s* TKSocket_t;

typedef struct TKSocketConnectInfo {
  TKNetConnection_t hConnection;
  uint16_t peerClientId;   /* required, non-zero */
  uint8_t protocol;        /* required, non-zero */
  uint32_t timeoutInMs;    /* handshake; 0 means 1000 */
  uint32_t lowestVersion;  /* low 16 bits used */
  uint32_t highestVersion; /* low 16 bits used */
} TKSocketConnectInfo;

/* The highest version comes before the lowest here, unlike TKSocketConnectInfo. */
typedef struct TKSocketListenInfo {
  TKNetConnection_t hConnection;
  uint8_t protocol;
  uint32_t maxPending;     /* established, not yet accepted; 0 means 8 */
  uint32_t highestVersion; /* low 16 bits used */
  uint32_t lowestVersion;  /* low 16 bits used */
} TKSocketListenInfo;

TKApiVersion tkSocketQueryVersion(void);
const char* tkSocketQueryVersionString(void);

TK_RESULT tkSocketConnect(const TKSocketConnectInfo* pInfo, TKSocket_t* pOutSocket);
TK_RESULT tkSocketListen(const TKSocketListenInfo* pInfo, TKSocket_t* pOutSocket);
TK_RESULT tkSocketAccept(TKSocket_t listenSocket, uint32_t timeoutInMs, TKSocket_t* pOutSocket);
void tkSocketClose(TKSocket_t socket);
/* The negotiated version; 0 for a null handle or a listening socket. */
uint16_t tkSocketQueryProtocolVersion(TKSocket_t socket);

/* One attempt within timeoutInMs; a partial send succeeds with a smaller count. */
TK_RESULT tkSocketSendRaw(TKSocket_t socket, const void* pData, size_t size, uint32_t timeoutInMs,
                          size_t* pOutSent);
/* Everything or a failure. */
TK_RESULT tkSocketSend(TKSocket_t socket, const void* pData, size_t size);
TK_RESULT tkSocketSendWithTimeout(TKSocket_t socket, const void* pData, size_t size, uint32_t timeoutInMs);
/* At most size bytes that are available now or within timeoutInMs. */
TK_RESULT tkSocketReceiveRaw(TKSocket_t socket, void* pBuffer, size_t size, uint32_t timeoutInMs,
                             size_t* pOutReceived);
/* Exactly size bytes or a failure. */
TK_RESULT tkSocketReceive(TKSocket_t socket, void* pBuffer, size_t size);
TK_RESULT tkSocketReceiveWithTimeout(TKSocket_t socket, void* pBuffer, size_t size, uint32_t timeoutInMs);
/* An 8-byte little-endian size, then the bytes. */
TK_RESULT tkSocketSendWithSizePrefix(TKSocket_t socket, const void* pData, size_t size);
/* TK_RESULT_COMMON_BUFFER_TOO_SMALL leaves the stream inside the payload: close the socket. */
TK_RESULT tkSocketReceiveWithSizePrefix(TKSocket_t socket, void* pBuffer, size_t bufferSize,
                                        size_t* pOutSize);

#ifdef __cplusplus
}
#endif

#endif /* QUILL_RPC_TK_SOCKET_H */
