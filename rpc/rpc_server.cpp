/*
 * Serves RPC calls on one listening socket. An accept thread takes each connection and gives it a
 * handler with its own thread. The handler reads a request header and its parameter bytes,
 * dispatches to a registered function under the server lock, and streams that function's output
 * back as framed response parts ending in a terminator. A handler marks itself inactive when its
 * loop ends, and the accept loop reaps inactive handlers after each accept attempt. Cleanup raises
 * a stopping flag that handler waits and writers check, joins the accept thread, then destroys all
 * handlers and services. C entry points check their arguments and wrap the server in
 * TKRpcServer_s.
 */
#include "rpc/rpc_server.h"

#include <bit>

#include "platform/api_util.h"

namespace Tarvek::Rpc {

namespace {

// AcceptLoop checks m_acceptStop only between accepts, so this timeout bounds how long it takes to
// notice a stop.
constexpr uint32_t kAcceptTimeoutInMs = 250;
constexpr uint32_t kJoinTimeoutInMs = 1000;

// The first timed join is what cleanup promises; the loop keeps the thread's resources alive
// until it has really ended, which every wait inside a handler bounds.
void JoinUntilEnded(Platform::Thread* thread) {
  // A thread that was never started, or has already been joined, is not joinable, so no wait
  // happens.
  while (thread->IsJoinable() && (thread->Join(kJoinTimeoutInMs) == Result::NotReady)) {
  }
}

// Writes the size prefix of a document already serialized right after it, at `out` + offset,
// and advances the offset past both.
void FrameDocument(TK_RESULT serialized, size_t documentSize, uint8_t* out, size_t* inOutOffset) {
  // A failed serialize writes nothing and leaves the offset unchanged, and the caller sends
  // nothing. The prefix is little-endian: a 9-byte document gives 09 00 00 00 00 00 00 00.
  if (serialized == TK_RESULT_SUCCESS) {
    for (size_t i = 0; i < sizeof(uint64_t); ++i) {
      out[*inOutOffset + i] = static_cast<uint8_t>(static_cast<uint64_t>(documentSize) >> (8 * i));
    }
    *inOutOffset += sizeof(uint64_t) + documentSize;
  }
}

}  // namespace

RpcClientHandler::RpcClientHandler(RpcServer* server, TKSocket_t socket)
    : m_server(server), m_socket(socket) {}

RpcClientHandler::~RpcClientHandler() {
  // The thread is joined first so that it no longer touches the socket or the parameter buffer
  // when they are closed and freed.
  JoinUntilEnded(&m_thread);
  tkSocketClose(m_socket);
  ReleaseParameterBuffer();
}

TK_RESULT RpcClientHandler::Start() {
  if (m_thread.Start(&RpcClientHandler::ThreadMain, this) != Result::Success) {
    // A handler whose thread never started is marked inactive, so IsActive reports it as finished.
    m_active.store(false, std::memory_order_release);
    return TK_RESULT_UNKNOWN;
  }
  TK_UNHANDLED_RESULT(m_thread.SetName("RpcClientHandler"));
  return TK_RESULT_SUCCESS;
}

void RpcClientHandler::ThreadMain(void* argument) { static_cast<RpcClientHandler*>(argument)->Run(); }

void RpcClientHandler::Run() {
  while (ServeOneRequest()) {
  }
  // The loop ends at the first failed read, rejected header or failed send. The release store lets
  // ReapHandlers see, through IsActive, that the handler is done; the destructor still joins.
  m_active.store(false, std::memory_order_release);
}

bool RpcClientHandler::GrowParameterBuffer(size_t size) {
  if (size <= m_parameterCapacity) {
    return true;
  }
  // The capacity is rounded up to a power of two, so 5000 bytes becomes 8192 and later requests of
  // similar size reuse the block. Old contents are not copied, because each request reads fresh
  // parameters.
  const size_t capacity = std::bit_ceil(size);
  auto* grown = static_cast<uint8_t*>(GenericAllocCb.Alloc(capacity, false));
  if (grown == nullptr) {
    return false;
  }
  // The new block is allocated before the old one is released, so if allocation fails the current
  // buffer stays in place.
  ReleaseParameterBuffer();
  m_parameters = grown;
  m_parameterCapacity = capacity;
  return true;
}

void RpcClientHandler::ReleaseParameterBuffer() {
  // The inline array is never freed. Releasing resets to it with its own size as capacity, so
  // repeated calls do nothing more.
  if (m_parameters != m_inlineParameters) {
    GenericAllocCb.Free(m_parameters);
    m_parameters = m_inlineParameters;
    m_parameterCapacity = sizeof(m_inlineParameters);
  }
}

TK_RESULT RpcClientHandler::SendResponsePart(uint32_t type, uint64_t value) {
  // Both framed documents go out in one send, so a small part is one session message; the
  // byte stream is the same as two size-prefixed sends.
  constexpr size_t kPrefix = sizeof(uint64_t);
  // The header gets the first half (128 bytes, prefix included) and the second record gets the
  // rest. A type header is 7 bytes, so offset becomes 15 and room is 256 - 15 - 8 = 233.
  constexpr size_t kHalf = kServerControlBufferSize / 2;
  size_t offset = 0;
  size_t written = 0;
  RpcResponseHeader header;
  header.type = type;
  TK_RESULT result = SerializeResponseHeader(header, m_controlBuffer + kPrefix, kHalf - kPrefix, &written);
  FrameDocument(result, written, m_controlBuffer, &offset);
  uint8_t* record = m_controlBuffer + offset + kPrefix;
  const size_t room = kServerControlBufferSize - offset - kPrefix;
  if (result == TK_RESULT_SUCCESS) {
    if (type == ResponseType::kSizeIndicator) {
      RpcSizeIndicatorResponse indicator;
      indicator.size = value;
      result = SerializeSizeIndicatorResponse(indicator, record, room, &written);
    } else if (type == ResponseType::kData) {
      RpcDataResponse data;
      data.size = value;
      result = SerializeDataResponse(data, record, room, &written);
    } else {
      RpcTerminatorResponse terminator;
      terminator.result = static_cast<TK_RESULT>(value);
      result = SerializeTerminatorResponse(terminator, record, room, &written);
    }
    FrameDocument(result, written, m_controlBuffer, &offset);
  }
  if (result == TK_RESULT_SUCCESS) {
    result = tkSocketSend(m_socket, m_controlBuffer, offset);
  }
  return result;
}

TK_RESULT RpcClientHandler::WriterBegin(void* userdata, const size_t* totalSize) {
  auto* handler = static_cast<RpcClientHandler*>(userdata);
  if (handler->m_server->IsStopping()) {
    return TK_RESULT_TK_GENERIC_ABORTED;
  }
  // With a null total no part is sent, so the client learns no size in advance. Once the server is
  // stopping, any function output is aborted here.
  return (totalSize == nullptr) ? TK_RESULT_SUCCESS
                                : handler->SendResponsePart(ResponseType::kSizeIndicator, *totalSize);
}

TK_RESULT RpcClientHandler::WriterWrite(void* userdata, const void* data, size_t size) {
  auto* handler = static_cast<RpcClientHandler*>(userdata);
  if (handler->m_server->IsStopping()) {
    return TK_RESULT_TK_GENERIC_ABORTED;
  }
  // Each write becomes a data part stating its size, followed by the raw bytes in a second send; a
  // zero-size write still sends a data part.
  TK_RESULT result = handler->SendResponsePart(ResponseType::kData, size);
  if (result == TK_RESULT_SUCCESS) {
    result = tkSocketSend(handler->m_socket, data, size);
  }
  return result;
}

// End sends nothing. The terminator comes from ServeOneRequest after Dispatch returns, and it
// carries the function's return value, not the result passed here.
void RpcClientHandler::WriterEnd(void*, TK_RESULT) {}

bool RpcClientHandler::ServeOneRequest() {
  size_t size = 0;
  TK_RESULT result;
  do {
    result = tkSocketReceiveWithSizePrefix(m_socket, m_controlBuffer, sizeof(m_controlBuffer), &size);
  } while ((result == TK_RESULT_TK_GENERIC_NOT_READY) && !m_server->IsStopping());
  RpcRequestHeader header;
  // A bad header or an oversized parameter count ends the connection with no terminator, because
  // the stream can no longer be kept in step.
  if ((result != TK_RESULT_SUCCESS) ||
      (DeserializeRequestHeader(&header, m_controlBuffer, size) != TK_RESULT_SUCCESS) ||
      (header.paramBufferSize > kMaxParamBufferSize)) {
    return false;
  }
  // After the limit check the value is at most 268435456, so the cast keeps it whole.
  const size_t parameterCount = static_cast<size_t>(header.paramBufferSize);
  if (parameterCount > 0) {
    if (!GrowParameterBuffer(parameterCount) ||
        (tkSocketReceive(m_socket, m_parameters, parameterCount) != TK_RESULT_SUCCESS)) {
      // On a failed read or allocation the connection is dropped, because the parameter bytes
      // still in the stream would be misread as a header.
      ReleaseParameterBuffer();
      return false;
    }
  }
  const TKByteWriter writer = {&WriterBegin, &WriterWrite, &WriterEnd, this};
  // With zero parameters the function receives a null pointer, not the inline buffer.
  const TK_RESULT callResult =
      m_server->Dispatch(header.service, header.serviceVersion, header.function,
                         (parameterCount > 0) ? m_parameters : nullptr, parameterCount, &writer);
  // Releasing before the terminator frees a buffer grown for one large call, rather than holding
  // it until the next request.
  ReleaseParameterBuffer();
  // A terminator goes out even when dispatch failed, for example with SERVICE_NOT_REGISTERED, so
  // the client's call ends. Only a failed send ends the loop.
  return SendResponsePart(ResponseType::kTerminator, static_cast<uint64_t>(callResult)) == TK_RESULT_SUCCESS;
}

RpcServer::RpcServer(TKNetConnection_t connection) : m_connection(connection) {}

RpcServer::~RpcServer() { Cleanup(); }

TK_RESULT RpcServer::Listen(uint8_t protocol) {
  if (m_listenSocket != nullptr) {
    // Listening again tears down every handler and also frees all registered services.
    Cleanup();
  }
  // Cleanup leaves m_stopping true, so it must be cleared before any new handler can run.
  m_stopping.store(false, std::memory_order_release);
  TKSocketListenInfo info = {};
  info.hConnection = m_connection;
  info.protocol = protocol;
  info.maxPending = 0;
  info.highestVersion = 0;
  info.lowestVersion = 0;
  TK_RESULT result = tkSocketListen(&info, &m_listenSocket);
  if (result != TK_RESULT_SUCCESS) {
    m_listenSocket = nullptr;
    return result;
  }
  m_acceptStop.store(false, std::memory_order_release);
  if (m_acceptThread.Start(&RpcServer::AcceptThreadMain, this) != Result::Success) {
    Cleanup();
    return TK_RESULT_UNKNOWN;
  }
  TK_UNHANDLED_RESULT(m_acceptThread.SetName("RpcServerAccept"));
  return TK_RESULT_SUCCESS;
}

void RpcServer::AcceptThreadMain(void* argument) { static_cast<RpcServer*>(argument)->AcceptLoop(); }

void RpcServer::AcceptLoop() {
  while (!m_acceptStop.load(std::memory_order_acquire)) {
    TKSocket_t socket = nullptr;
    // A timeout returns NOT_READY and the loop goes on. Any other error ends accepting, while
    // existing handlers keep running until Cleanup.
    const TK_RESULT result = tkSocketAccept(m_listenSocket, kAcceptTimeoutInMs, &socket);
    if (result == TK_RESULT_SUCCESS) {
      // Each failure path releases the socket, either by closing it directly or through Destroy,
      // whose destructor joins the thread and closes the socket.
      RpcClientHandler* handler = TK_NEW(RpcClientHandler, GenericAllocCb)(this, socket);
      if (handler == nullptr) {
        tkSocketClose(socket);
      } else if (handler->Start() != TK_RESULT_SUCCESS) {
        Destroy(handler, GenericAllocCb);
      } else if (!m_handlers.PushBack(handler)) {
        Destroy(handler, GenericAllocCb);
      }
    } else if (result != TK_RESULT_TK_GENERIC_NOT_READY) {
      break;
    }
    ReapHandlers();
  }
}

void RpcServer::ReapHandlers() {
  for (size_t i = 0; i < m_handlers.Size();) {
    if (m_handlers[i]->IsActive()) {
      ++i;
    } else {
      Destroy(m_handlers[i], GenericAllocCb);
      // This is a swap-remove: the last handler moves into slot i and i is not advanced, so the
      // moved handler is checked next. Order is not kept.
      m_handlers[i] = m_handlers.Back();
      m_handlers.PopBack();
    }
  }
}

void RpcServer::Cleanup() {
  // Handlers notice this between waits and in their writers, so none outlives its join for long.
  m_stopping.store(true, std::memory_order_release);
  if (m_acceptThread.IsJoinable()) {
    // Stopping and joining the accept thread first means no handler is added while the list below
    // is destroyed.
    m_acceptStop.store(true, std::memory_order_release);
    JoinUntilEnded(&m_acceptThread);
  }
  tkSocketClose(m_listenSocket);
  m_listenSocket = nullptr;
  for (RpcClientHandler* handler : m_handlers) {
    Destroy(handler, GenericAllocCb);
  }
  m_handlers.Reset();
  // Only the service table needs the lock here; the handlers are already gone, so no dispatch can
  // still be holding it.
  Platform::LockGuard<Platform::Mutex> guard(m_lock);
  FreeServices();
}

void RpcServer::FreeServices() {
  for (auto& entry : m_services) {
    Destroy(entry.value, GenericAllocCb);
  }
  m_services.Clear();
}

TK_RESULT RpcServer::RegisterService(uint32_t id, const TKApiVersion& version) {
  // Registration takes the same lock as Dispatch, so a call sees a service either fully inserted
  // or absent. A duplicate id keeps the first registration's version.
  Platform::LockGuard<Platform::Mutex> guard(m_lock);
  if (m_services.Contains(id)) {
    return TK_RESULT_COMMON_ALREADY_EXISTS;
  }
  RegisteredService* service = TK_NEW(RegisteredService, GenericAllocCb)();
  if (service == nullptr) {
    return TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY;
  }
  service->version = version;
  if (m_services.Insert(id, service) != Result::Success) {
    Destroy(service, GenericAllocCb);
    return TK_RESULT_TK_GENERIC_INSUFFICIENT_MEMORY;
  }
  return TK_RESULT_SUCCESS;
}

void RpcServer::UnregisterService(uint32_t id) {
  Platform::LockGuard<Platform::Mutex> guard(m_lock);
  RegisteredService* service = nullptr;
  // Remove hands back the pointer so it is destroyed under the lock; Dispatch also holds the lock
  // and so cannot be using it.
  if (m_services.Remove(id, &service)) {
    Destroy(service, GenericAllocCb);
  }
}

TK_RESULT RpcServer::RegisterFunction(uint32_t serviceId, uint32_t functionId, void* userdata,
                                      PFN_tkRpcServerFunction function) {
  Platform::LockGuard<Platform::Mutex> guard(m_lock);
  RegisteredService** service = m_services.Find(serviceId);
  if (service == nullptr) {
    return TK_RESULT_COMMON_DOES_NOT_EXIST;
  }
  RegisteredFunction entry;
  entry.userdata = userdata;
  entry.function = function;
  // Entries are stored by value. A duplicate function id gives ENTRY_EXISTS and the first
  // registration stays.
  const Result result = (*service)->functions.Insert(functionId, entry);
  if (result == Result::EntryExists) {
    return TK_RESULT_TK_GENERIC_ENTRY_EXISTS;
  }
  return (result == Result::Success) ? TK_RESULT_SUCCESS : TK_RESULT_TK_GENERIC_INSUFFICIENT_MEMORY;
}

void RpcServer::UnregisterFunction(uint32_t serviceId, uint32_t functionId) {
  Platform::LockGuard<Platform::Mutex> guard(m_lock);
  RegisteredService** service = m_services.Find(serviceId);
  if (service != nullptr) {
    (*service)->functions.Remove(functionId);
  }
}

bool RpcServer::IsServiceRegistered(uint32_t id) {
  Platform::LockGuard<Platform::Mutex> guard(m_lock);
  return m_services.Contains(id);
}

TK_RESULT RpcServer::AnswerServicesQuery(const TKApiVersion& version, const void* parameters,
                                         size_t parameterCount, const TKByteWriter* writer) {
  // Reached only from Dispatch with m_lock held, which covers the m_services lookup below. The
  // version is checked with tkIsVersionCompatible, whereas registered services are checked with
  // tkIsMajorVersionCompatible.
  if (!tkIsVersionCompatible(RpcServicesQueryVersion, version)) {
    return TK_RESULT_COMMON_VERSION_MISMATCH;
  }
  if (parameterCount < sizeof(uint32_t)) {
    return TK_RESULT_TK_RPC_FUNC_PARAM_REJECTED;
  }
  const auto* bytes = static_cast<const uint8_t*>(parameters);
  // The first four bytes are a little-endian id and any extra bytes are ignored; 05 00 00 00 asks
  // about service 5.
  const uint32_t serviceId = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                             (static_cast<uint32_t>(bytes[2]) << 16) |
                             (static_cast<uint32_t>(bytes[3]) << 24);
  RegisteredService* const* service = m_services.Find(serviceId);
  if (service == nullptr) {
    return TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED;
  }
  uint8_t answer[kServiceVersionSize];
  EncodeServiceVersion((*service)->version, answer);
  // A null total means no size indicator is sent; the 12 answer bytes go out as one data part, and
  // pfnEnd is called whatever the result.
  TK_RESULT result = writer->pfnBegin(writer->pUserdata, nullptr);
  if (result == TK_RESULT_SUCCESS) {
    result = writer->pfnWriteBytes(writer->pUserdata, answer, sizeof(answer));
  }
  writer->pfnEnd(writer->pUserdata, result);
  return result;
}

TK_RESULT RpcServer::Dispatch(uint32_t serviceId, const TKApiVersion& version, uint32_t functionId,
                              const void* parameters, size_t parameterCount, const TKByteWriter* writer) {
  Platform::LockGuard<Platform::Mutex> guard(m_lock);
  RegisteredService** service = m_services.Find(serviceId);
  if (service == nullptr) {
    // The table lookup comes first, so a service registered with id 0xFFFFFFFF would take the
    // place of the built-in query.
    return (serviceId == kServicesQueryServiceId)
               ? AnswerServicesQuery(version, parameters, parameterCount, writer)
               : TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED;
  }
  if (!tkIsMajorVersionCompatible((*service)->version, version)) {
    return TK_RESULT_COMMON_VERSION_MISMATCH;
  }
  const RegisteredFunction* function = (*service)->functions.Find(functionId);
  if (function == nullptr) {
    return TK_RESULT_TK_RPC_FUNC_NOT_REGISTERED;
  }
  TKRpcServerCallInfo callInfo = {};
  callInfo.pUserdata = function->userdata;
  callInfo.version = version;
  callInfo.pParameterData = parameters;
  callInfo.parameterDataSize = parameterCount;
  callInfo.pWriter = writer;
  // The function runs with m_lock held, so registration calls and other handlers' dispatches wait
  // until it returns, including all its output sends.
  return function->function(&callInfo);
}

}  // namespace Tarvek::Rpc

using Tarvek::GenericAllocCb;
using Tarvek::Rpc::RpcServer;

struct TKRpcServer_s {
  explicit TKRpcServer_s(TKNetConnection_t connection) : server(connection) {}
  RpcServer server;
};

extern "C" {

TKApiVersion tkRpcServerQueryVersion(void) { return TKApiVersion{0, 3, 0}; }

const char* tkRpcServerQueryVersionString(void) { return "0.3.0"; }

TK_RESULT tkRpcServerCreate(const TKRpcServerCreateInfo* pInfo, TKRpcServer_t* pOutServer) {
  if ((pOutServer == nullptr) || (pInfo == nullptr) || (pInfo->hConnection == nullptr)) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  TKRpcServer_s* server = TK_NEW(TKRpcServer_s, GenericAllocCb)(pInfo->hConnection);
  if (server == nullptr) {
    return TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY;
  }
  const TK_RESULT result =
      server->server.Listen((pInfo->protocol == 0) ? Tarvek::Rpc::kDefaultRpcProtocol : pInfo->protocol);
  if (result != TK_RESULT_SUCCESS) {
    Tarvek::Destroy(server, GenericAllocCb);
    return result;
  }
  *pOutServer = server;
  return TK_RESULT_SUCCESS;
}

void tkRpcServerDestroy(TKRpcServer_t server) { Tarvek::Destroy(server, GenericAllocCb); }

TK_RESULT tkRpcServerRegisterService(TKRpcServer_t server, const TKRpcServerRegisterServiceInfo* pInfo) {
  // Id 0 is rejected. The name and description must be non-null but are not passed on to
  // RegisterService.
  if ((server == nullptr) || (pInfo == nullptr) || (pInfo->id == 0) || !tkIsVersionValid(pInfo->version) ||
      (pInfo->pName == nullptr) || (pInfo->pDescription == nullptr)) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  return server->server.RegisterService(pInfo->id, pInfo->version);
}

void tkRpcServerUnregisterService(TKRpcServer_t server, uint32_t serviceId) {
  // A null server or id 0 is ignored without any report.
  if ((server != nullptr) && (serviceId != 0)) {
    server->server.UnregisterService(serviceId);
  }
}

TK_RESULT tkRpcServerRegisterFunction(TKRpcServer_t server, const TKRpcServerRegisterFunctionInfo* pInfo) {
  if ((server == nullptr) || (pInfo == nullptr) || (pInfo->serviceId == 0) || (pInfo->id == 0) ||
      (pInfo->pName == nullptr) || (pInfo->pDescription == nullptr) || (pInfo->pfnFunction == nullptr)) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  return server->server.RegisterFunction(pInfo->serviceId, pInfo->id, pInfo->pUserdata, pInfo->pfnFunction);
}

void tkRpcServerUnregisterFunction(TKRpcServer_t server, uint32_t serviceId, uint32_t functionId) {
  if ((server != nullptr) && (serviceId != 0) && (functionId != 0)) {
    server->server.UnregisterFunction(serviceId, functionId);
  }
}

uint16_t tkRpcServerQueryClientId(TKRpcServer_t server) {
  // A null server gives client id 0.
  return (server != nullptr) ? tkNetQueryClientId(server->server.GetConnection()) : 0;
}

TK_RESULT tkRpcServerIsServiceRegistered(TKRpcServer_t server, uint32_t serviceId) {
  // A null server is reported as SERVICE_NOT_REGISTERED, the same code as an unknown id.
  return ((server != nullptr) && server->server.IsServiceRegistered(serviceId))
             ? TK_RESULT_SUCCESS
             : TK_RESULT_TK_RPC_SERVICE_NOT_REGISTERED;
}

}  // extern "C"
