/*
 * Implements the C socket calls on top of the message channel's sessions. A handle is either a
 * stream, holding one ISession and a buffer for the unread rest of its last message, or a
 * listener, holding a SocketServer registered with the channel; a kind tag checked before each
 * downcast keeps the two apart. tkSocketConnect and tkSocketAccept produce streams, tkSocketListen
 * a listener. Sends split data into messages of at most kMaxPayloadSize, and receives hand out
 * buffered bytes before taking new messages. Raw calls report partial progress, looping calls
 * retry NotReady up to a fixed count, and size-prefixed calls frame each payload with an
 * eight-byte little-endian length.
 */
#include "rpc/tk_socket.h"

#include <algorithm>
#include <cstring>

#include "bus/message.h"
#include "channel/net_connection.h"
#include "platform/api_util.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "rpc/socket_server.h"

using namespace Tarvek;

namespace {

// Stored in every handle; the Extract helpers compare it before a static_cast to the derived
// context, so a listener passed to a stream call returns TK_RESULT_NET_SOCKET_TYPE_UNSUPPORTED.
enum class SocketKind : uint32_t { Client = 1, Server = 2 };

constexpr uint32_t kDefaultConnectTimeoutInMs = 1000;
// Budget of one attempt inside the looping send and receive calls.
constexpr uint32_t kAttemptTimeoutInMs = 250;
// NotReady results a looping call retries before returning the next one.
constexpr uint32_t kMaxNotReadyRetries = 8;
// The length prefix is one uint64_t, eight bytes on the wire.
constexpr size_t kSizePrefixSize = sizeof(uint64_t);
// A session's receive window; no more messages than this can wait unread.
constexpr uint32_t kMaxUnreadMessages = 128;

}  // namespace

struct TKSocket_s {
  explicit TKSocket_s(SocketKind socketKind, const AllocCb& callbacks)
      : kind(socketKind), allocCb(callbacks) {}
  const SocketKind kind;
  // Kept in the handle so close can free it with the callbacks it was allocated with.
  const AllocCb allocCb;
};

namespace {

// A stream socket: one session and the unread rest of its last message. One thread at a time.
struct ClientSocketContext : TKSocket_s {
  ClientSocketContext(const AllocCb& callbacks, TKNetConnection_t owner, SharedPointer<ISession> stream)
      : TKSocket_s(SocketKind::Client, callbacks), connection(owner), session(std::move(stream)) {}

  TKNetConnection_t connection;
  SharedPointer<ISession> session;
  // Unread bytes occupy receiveBuffer from readPosition for bufferedBytes bytes; bufferedBytes of
  // 0 means the buffer is drained.
  uint64_t readPosition = 0;
  uint64_t bufferedBytes = 0;
  // Large enough for any single session message, so a message received here never needs splitting.
  uint8_t receiveBuffer[kMaxPayloadSize];
};

struct ServerSocketContext : TKSocket_s {
  ServerSocketContext(const AllocCb& callbacks, TKNetConnection_t owner, const SocketServerCreateInfo& info)
      : TKSocket_s(SocketKind::Server, callbacks), connection(owner), server(info) {}

  TKNetConnection_t connection;
  SocketServer server;
};

TK_RESULT ExtractClientHandle(TKSocket_t handle, ClientSocketContext** out) {
  if ((handle == nullptr) || (out == nullptr)) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  if (handle->kind != SocketKind::Client) {
    return TK_RESULT_NET_SOCKET_TYPE_UNSUPPORTED;
  }
  *out = static_cast<ClientSocketContext*>(handle);
  return TK_RESULT_SUCCESS;
}

TK_RESULT ExtractServerHandle(TKSocket_t handle, ServerSocketContext** out) {
  if ((handle == nullptr) || (out == nullptr)) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  if (handle->kind != SocketKind::Server) {
    return TK_RESULT_NET_SOCKET_TYPE_UNSUPPORTED;
  }
  *out = static_cast<ServerSocketContext*>(handle);
  return TK_RESULT_SUCCESS;
}

// Moves up to `wanted` buffered bytes to out.
size_t TakeBuffered(ClientSocketContext* socket, uint8_t* out, size_t wanted) {
  // For example with 10 bytes buffered and 4 wanted, 4 are copied, readPosition advances by 4 and
  // 6 stay buffered.
  const size_t taken = static_cast<size_t>(std::min<uint64_t>(wanted, socket->bufferedBytes));
  if (taken > 0) {
    std::memcpy(out, socket->receiveBuffer + socket->readPosition, taken);
    socket->readPosition += taken;
    socket->bufferedBytes -= taken;
  }
  return taken;
}

// Receives one session message towards `wanted` bytes at out: straight into out when the
// request can hold any message, otherwise through the socket's buffer, keeping the rest.
Result ReceiveMessage(ClientSocketContext* socket, uint8_t* out, size_t wanted, uint32_t timeoutInMs,
                      size_t* outCopied) {
  uint32_t size = 0;
  Result result;
  // The buffered path overwrites receiveBuffer, so callers come here only once the buffer is
  // drained; ReceiveAll and tkSocketReceiveRaw take buffered bytes first and call this only when
  // fewer than wanted were available.
  if (wanted >= kMaxPayloadSize) {
    result = socket->session->Receive(kMaxPayloadSize, out, &size, timeoutInMs);
    if (result == Result::Success) {
      *outCopied = size;
    }
  } else {
    result = socket->session->Receive(kMaxPayloadSize, socket->receiveBuffer, &size, timeoutInMs);
    if (result == Result::Success) {
      socket->readPosition = 0;
      socket->bufferedBytes = size;
      *outCopied = TakeBuffered(socket, out, wanted);
    }
  }
  return result;
}

TK_RESULT SendRaw(ClientSocketContext* socket, const uint8_t* data, size_t size, uint32_t timeoutInMs,
                  size_t* outSent) {
  // One deadline covers the whole transfer: each chunk of at most kMaxPayloadSize is given
  // whatever time is still left, which drops to 0 once the budget is spent.
  const uint64_t start = Platform::GetCurrentTimeInMs();
  size_t sent = 0;
  Result result = Result::Success;
  while (sent < size) {
    const uint64_t elapsed = Platform::GetCurrentTimeInMs() - start;
    const uint32_t timeLeft = (elapsed >= timeoutInMs) ? 0 : static_cast<uint32_t>(timeoutInMs - elapsed);
    const size_t chunk = std::min(size - sent, kMaxPayloadSize);
    result = socket->session->Send(static_cast<uint32_t>(chunk), data + sent, timeLeft);
    if (result != Result::Success) {
      break;
    }
    sent += chunk;
    // Running out of time between chunks counts as NotReady, so the bytes sent so far are reported
    // below.
    if ((sent < size) && (Platform::GetCurrentTimeInMs() - start >= timeoutInMs)) {
      result = Result::NotReady;
      break;
    }
  }
  // NotReady after some progress becomes success with a short count; for example three payloads'
  // worth with time for two reports two payloads sent. Any other failure returns the error without
  // a count.
  if ((result == Result::Success) || ((result == Result::NotReady) && (sent > 0))) {
    *outSent = sent;
    return TK_RESULT_SUCCESS;
  }
  return TarvekToTKResult(result);
}

TK_RESULT SendAll(ClientSocketContext* socket, const uint8_t* data, size_t size,
                  uint32_t attemptTimeoutInMs) {
  size_t sent = 0;
  uint32_t notReadyCount = 0;
  // Each SendRaw gets a fresh attemptTimeoutInMs; a NotReady with nothing sent is retried, and the
  // ninth one, counted across the whole call and not reset by progress, ends it.
  while (sent < size) {
    size_t sentNow = 0;
    const TK_RESULT result = SendRaw(socket, data + sent, size - sent, attemptTimeoutInMs, &sentNow);
    if (result == TK_RESULT_SUCCESS) {
      sent += sentNow;
    } else if ((result != TK_RESULT_TK_GENERIC_NOT_READY) || (++notReadyCount > kMaxNotReadyRetries)) {
      return result;
    }
  }
  return TK_RESULT_SUCCESS;
}

TK_RESULT ReceiveAll(ClientSocketContext* socket, uint8_t* buffer, size_t size, uint32_t attemptTimeoutInMs) {
  // Buffered bytes go out first; the loop then takes one message per step with the same retry rule
  // as SendAll.
  size_t delivered = TakeBuffered(socket, buffer, size);
  uint32_t notReadyCount = 0;
  while (delivered < size) {
    size_t copied = 0;
    const Result result =
        ReceiveMessage(socket, buffer + delivered, size - delivered, attemptTimeoutInMs, &copied);
    if (result == Result::Success) {
      delivered += copied;
    } else if ((result != Result::NotReady) || (++notReadyCount > kMaxNotReadyRetries)) {
      return TarvekToTKResult(result);
    }
  }
  return TK_RESULT_SUCCESS;
}

// A server end stays open after its socket is gone and closes only when its reader reaches
// the peer's Fin; unread messages in the way would keep it open for as long as the peer stays
// on the bus. Nothing reads them any more, so they are dropped at close.
void DiscardUnread(ClientSocketContext* socket) {
  uint32_t size = 0;
  // A 0 timeout takes only messages already waiting, and the receive window caps those at
  // kMaxUnreadMessages, so the loop ends on the first empty receive or after that many.
  for (uint32_t i = 0; i < kMaxUnreadMessages; ++i) {
    if (socket->session->Receive(kMaxPayloadSize, socket->receiveBuffer, &size, 0) != Result::Success) {
      return;
    }
  }
}

// The checks every data call makes on its socket.
TK_RESULT ExtractStreamSocket(TKSocket_t socket, ClientSocketContext** out) {
  return (socket == nullptr) ? TK_RESULT_COMMON_INVALID_PARAMETER : ExtractClientHandle(socket, out);
}

}  // namespace

extern "C" {

TKApiVersion tkSocketQueryVersion(void) { return TKApiVersion{0, 3, 0}; }

const char* tkSocketQueryVersionString(void) { return "0.3.0"; }

TK_RESULT tkSocketConnect(const TKSocketConnectInfo* pInfo, TKSocket_t* pOutSocket) {
  // A peer id or protocol of 0 is refused; the version bounds are narrowed to 16 bits below.
  if ((pInfo == nullptr) || (pOutSocket == nullptr) || (pInfo->hConnection == nullptr) ||
      (pInfo->peerClientId == 0) || (pInfo->protocol == 0)) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  IMsgChannel* channel = ToMsgChannel(pInfo->hConnection);
  EstablishSessionInfo sessionInfo = {};
  sessionInfo.protocol = pInfo->protocol;
  sessionInfo.minProtocolVersion = static_cast<uint16_t>(pInfo->lowestVersion);
  sessionInfo.maxProtocolVersion = static_cast<uint16_t>(pInfo->highestVersion);
  sessionInfo.remoteClientId = pInfo->peerClientId;
  sessionInfo.pSessionName = nullptr;
  SharedPointer<ISession> session;
  Result result = channel->EstablishSessionForClient(&session, sessionInfo);
  if (result == Result::Success) {
    // A timeout of 0 means 1000 ms; no socket is allocated unless the session reached a
    // connection.
    const uint32_t timeout = (pInfo->timeoutInMs == 0) ? kDefaultConnectTimeoutInMs : pInfo->timeoutInMs;
    result = session->WaitForConnection(timeout);
  }
  if (result != Result::Success) {
    return TarvekToTKResult(result);
  }
  const AllocCb allocCb = channel->GetAllocCb();
  ClientSocketContext* socket = TK_NEW(ClientSocketContext, allocCb)(allocCb, pInfo->hConnection, session);
  if (socket == nullptr) {
    return TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY;
  }
  *pOutSocket = socket;
  return TK_RESULT_SUCCESS;
}

// Unlike tkSocketConnect this does not refuse protocol 0; a maxPending of 0 is turned into 8 by
// the server.
TK_RESULT tkSocketListen(const TKSocketListenInfo* pInfo, TKSocket_t* pOutSocket) {
  if ((pInfo == nullptr) || (pInfo->hConnection == nullptr) || (pOutSocket == nullptr)) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  IMsgChannel* channel = ToMsgChannel(pInfo->hConnection);
  SocketServerCreateInfo serverInfo;
  serverInfo.channel = channel;
  serverInfo.protocol = pInfo->protocol;
  serverInfo.lowestVersion = static_cast<uint16_t>(pInfo->lowestVersion);
  serverInfo.highestVersion = static_cast<uint16_t>(pInfo->highestVersion);
  serverInfo.maxPending = pInfo->maxPending;
  const AllocCb allocCb = channel->GetAllocCb();
  ServerSocketContext* socket = TK_NEW(ServerSocketContext, allocCb)(allocCb, pInfo->hConnection, serverInfo);
  if (socket == nullptr) {
    return TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY;
  }
  const Result result = channel->RegisterProtocolServer(&socket->server);
  if (result != Result::Success) {
    // Unregister still runs after a failed registration, its result ignored, before the context
    // that embeds the server is freed.
    TK_UNHANDLED_RESULT(channel->UnregisterProtocolServer(&socket->server));
    Destroy(socket, allocCb);
    return TarvekToTKResult(result);
  }
  *pOutSocket = socket;
  return TK_RESULT_SUCCESS;
}

TK_RESULT tkSocketAccept(TKSocket_t listenSocket, uint32_t timeoutInMs, TKSocket_t* pOutSocket) {
  ServerSocketContext* server = nullptr;
  TK_RESULT result = (listenSocket == nullptr) ? TK_RESULT_COMMON_INVALID_PARAMETER
                                               : ExtractServerHandle(listenSocket, &server);
  if ((result == TK_RESULT_SUCCESS) && (pOutSocket == nullptr)) {
    result = TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  if (result != TK_RESULT_SUCCESS) {
    return result;
  }
  SharedPointer<ISession> session;
  // timeoutInMs passes straight to the wait on pending sessions; a wake that finds the queue empty
  // also returns the NotReady code.
  const Result acceptResult = server->server.AcceptConnection(&session, timeoutInMs);
  if (acceptResult != Result::Success) {
    return TarvekToTKResult(acceptResult);
  }
  // The stream takes the listener's connection and allocation callbacks.
  ClientSocketContext* socket =
      TK_NEW(ClientSocketContext, server->allocCb)(server->allocCb, server->connection, std::move(session));
  if (socket == nullptr) {
    return TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY;
  }
  *pOutSocket = socket;
  return TK_RESULT_SUCCESS;
}

void tkSocketClose(TKSocket_t socket) {
  if (socket == nullptr) {
    return;
  }
  // Copied first because Destroy frees the object that holds it.
  const AllocCb allocCb = socket->allocCb;
  if (socket->kind == SocketKind::Server) {
    auto* server = static_cast<ServerSocketContext*>(socket);
    // The server is unregistered from the channel before the context that embeds it is destroyed.
    TK_UNHANDLED_RESULT(ToMsgChannel(server->connection)->UnregisterProtocolServer(&server->server));
    Destroy(server, allocCb);
  } else {
    auto* stream = static_cast<ClientSocketContext*>(socket);
    DiscardUnread(stream);
    Destroy(stream, allocCb);
  }
}

uint16_t tkSocketQueryProtocolVersion(TKSocket_t socket) {
  ClientSocketContext* stream = nullptr;
  // Returns 0 for a null handle or a listener.
  return (ExtractClientHandle(socket, &stream) == TK_RESULT_SUCCESS) ? stream->session->GetVersion() : 0;
}

TK_RESULT tkSocketSendRaw(TKSocket_t socket, const void* pData, size_t size, uint32_t timeoutInMs,
                          size_t* pOutSent) {
  ClientSocketContext* stream = nullptr;
  TK_RESULT result = ExtractStreamSocket(socket, &stream);
  // pOutSent is required and pData may be null only for size 0; timeoutInMs bounds the whole call,
  // which can succeed with fewer bytes sent than asked.
  if ((result == TK_RESULT_SUCCESS) && (((pData == nullptr) && (size > 0)) || (pOutSent == nullptr))) {
    result = TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  if (result == TK_RESULT_SUCCESS) {
    result = SendRaw(stream, static_cast<const uint8_t*>(pData), size, timeoutInMs, pOutSent);
  }
  return result;
}

TK_RESULT tkSocketSendWithTimeout(TKSocket_t socket, const void* pData, size_t size, uint32_t timeoutInMs) {
  ClientSocketContext* stream = nullptr;
  TK_RESULT result = ExtractStreamSocket(socket, &stream);
  if ((result == TK_RESULT_SUCCESS) && (pData == nullptr) && (size > 0)) {
    result = TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  if ((result == TK_RESULT_SUCCESS) && (size > 0)) {
    // Here the timeout is per attempt rather than overall; 0 selects 250 ms, and size 0 succeeds
    // without sending anything.
    result = SendAll(stream, static_cast<const uint8_t*>(pData), size,
                     (timeoutInMs == 0) ? kAttemptTimeoutInMs : timeoutInMs);
  }
  return result;
}

TK_RESULT tkSocketSend(TKSocket_t socket, const void* pData, size_t size) {
  return tkSocketSendWithTimeout(socket, pData, size, kAttemptTimeoutInMs);
}

TK_RESULT tkSocketReceiveRaw(TKSocket_t socket, void* pBuffer, size_t size, uint32_t timeoutInMs,
                             size_t* pOutReceived) {
  ClientSocketContext* stream = nullptr;
  TK_RESULT result = ExtractStreamSocket(socket, &stream);
  if ((result == TK_RESULT_SUCCESS) && (((pBuffer == nullptr) && (size > 0)) || (pOutReceived == nullptr))) {
    result = TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  if (result != TK_RESULT_SUCCESS) {
    return result;
  }
  auto* out = static_cast<uint8_t*>(pBuffer);
  // Example: 100 wanted with 30 buffered takes the 30, then receives one message for at most the
  // other 70. Size 0 returns at once with a count of 0.
  const size_t taken = (size > 0) ? TakeBuffered(stream, out, size) : 0;
  if (taken == size) {
    *pOutReceived = taken;
    return TK_RESULT_SUCCESS;
  }
  size_t copied = 0;
  const Result receiveResult = ReceiveMessage(stream, out + taken, size - taken, timeoutInMs, &copied);
  if ((receiveResult != Result::Success) && (taken == 0)) {
    return TarvekToTKResult(receiveResult);
  }
  // Bytes already taken from the buffer are delivered; a failure shows again on the next call.
  *pOutReceived = taken + copied;
  return TK_RESULT_SUCCESS;
}

TK_RESULT tkSocketReceiveWithTimeout(TKSocket_t socket, void* pBuffer, size_t size, uint32_t timeoutInMs) {
  ClientSocketContext* stream = nullptr;
  TK_RESULT result = ExtractStreamSocket(socket, &stream);
  if ((result == TK_RESULT_SUCCESS) && (pBuffer == nullptr) && (size > 0)) {
    result = TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  if ((result == TK_RESULT_SUCCESS) && (size > 0)) {
    // As on the send side the timeout is per attempt and 0 selects 250 ms; the call returns only
    // when all size bytes arrived, on a failure other than NotReady, or when the retries ran out.
    result = ReceiveAll(stream, static_cast<uint8_t*>(pBuffer), size,
                        (timeoutInMs == 0) ? kAttemptTimeoutInMs : timeoutInMs);
  }
  return result;
}

TK_RESULT tkSocketReceive(TKSocket_t socket, void* pBuffer, size_t size) {
  return tkSocketReceiveWithTimeout(socket, pBuffer, size, kAttemptTimeoutInMs);
}

TK_RESULT tkSocketSendWithSizePrefix(TKSocket_t socket, const void* pData, size_t size) {
  ClientSocketContext* stream = nullptr;
  TK_RESULT result = ExtractStreamSocket(socket, &stream);
  if ((result == TK_RESULT_SUCCESS) && (pData == nullptr) && (size > 0)) {
    result = TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  if (result != TK_RESULT_SUCCESS) {
    return result;
  }
  // A prefix and a payload that fit one session message travel together: the byte stream is
  // the same, and the peer wakes once instead of twice.
  uint8_t message[kMaxPayloadSize];
  // The length is written low byte first: size 5 gives 05 and seven zero bytes, then the payload,
  // sent as one 13-byte message.
  for (size_t i = 0; i < kSizePrefixSize; ++i) {
    message[i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  }
  if (size <= sizeof(message) - kSizePrefixSize) {
    if (size > 0) {
      std::memcpy(message + kSizePrefixSize, pData, size);
    }
    return SendAll(stream, message, kSizePrefixSize + size, kAttemptTimeoutInMs);
  }
  // A longer payload follows its prefix in separate SendAll calls, each with its own retry count.
  result = SendAll(stream, message, kSizePrefixSize, kAttemptTimeoutInMs);
  if (result == TK_RESULT_SUCCESS) {
    result = SendAll(stream, static_cast<const uint8_t*>(pData), size, kAttemptTimeoutInMs);
  }
  return result;
}

TK_RESULT tkSocketReceiveWithSizePrefix(TKSocket_t socket, void* pBuffer, size_t bufferSize,
                                        size_t* pOutSize) {
  ClientSocketContext* stream = nullptr;
  TK_RESULT result = ExtractStreamSocket(socket, &stream);
  if ((result == TK_RESULT_SUCCESS) &&
      ((pOutSize == nullptr) || ((pBuffer == nullptr) && (bufferSize > 0)))) {
    result = TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  uint8_t prefix[kSizePrefixSize];
  if (result == TK_RESULT_SUCCESS) {
    result = ReceiveAll(stream, prefix, sizeof(prefix), kAttemptTimeoutInMs);
  }
  if (result != TK_RESULT_SUCCESS) {
    return result;
  }
  uint64_t size = 0;
  // The prefix is decoded low byte first, matching how the sender writes it.
  for (size_t i = 0; i < kSizePrefixSize; ++i) {
    size |= static_cast<uint64_t>(prefix[i]) << (8 * i);
  }
  // On this error the prefix is already consumed and the payload stays in the stream, so the next
  // read starts inside it.
  if (size > bufferSize) {
    return TK_RESULT_COMMON_BUFFER_TOO_SMALL;
  }
  if (size > 0) {
    result =
        ReceiveAll(stream, static_cast<uint8_t*>(pBuffer), static_cast<size_t>(size), kAttemptTimeoutInMs);
  }
  // pOutSize is written only on success; a size of 0 succeeds without reading further.
  if (result == TK_RESULT_SUCCESS) {
    *pOutSize = static_cast<size_t>(size);
  }
  return result;
}

}  // extern "C"
