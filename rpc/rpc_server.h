#pragma once
// The RPC server behind TKRpcServer_t: listens with a stream socket on one connection, runs
// an accept thread and one handler thread per connected tool, and dispatches each request to
// a registered function. Every dispatch and every registration change holds m_lock, so calls
// from all tools run one at a time. The handler list is touched only by the accept thread,
// and by Cleanup after that thread has stopped. Cleanup never closes a handler's socket while
// its thread can still use it.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/hash.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/vector.h"
#include "rpc/rpc_protocol.h"
#include "rpc/tk_rpc_server.h"
#include "rpc/tk_socket.h"

namespace Tarvek::Rpc {

class RpcServer;

// One accepted connection and the thread that serves its requests in turn.
class RpcClientHandler {
 public:
  RpcClientHandler(RpcServer* server, TKSocket_t socket);
  // Waits for the thread, then closes the socket.
  ~RpcClientHandler();
  RpcClientHandler(const RpcClientHandler&) = delete;
  RpcClientHandler& operator=(const RpcClientHandler&) = delete;

  TK_RESULT Start();
  bool IsActive() const { return m_active.load(std::memory_order_acquire); }

 private:
  static void ThreadMain(void* argument);
  void Run();
  // False ends the connection.
  bool ServeOneRequest();
  bool GrowParameterBuffer(size_t size);
  void ReleaseParameterBuffer();
  // A response header of `type` and the record it announces, carrying `value`.
  TK_RESULT SendResponsePart(uint32_t type, uint64_t value);

  static TK_RESULT WriterBegin(void* userdata, const size_t* totalSize);
  static TK_RESULT WriterWrite(void* userdata, const void* data, size_t size);
  static void WriterEnd(void* userdata, TK_RESULT result);

  RpcServer* m_server;
  TKSocket_t m_socket;
  Platform::Thread m_thread;
  std::atomic<bool> m_active{true};
  uint8_t m_controlBuffer[kServerControlBufferSize];
  uint8_t m_inlineParameters[8];
  uint8_t* m_parameters = m_inlineParameters;
  size_t m_parameterCapacity = sizeof(m_inlineParameters);
};

class RpcServer {
 public:
  explicit RpcServer(TKNetConnection_t connection);
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  TK_RESULT Listen(uint8_t protocol);
  TK_RESULT RegisterService(uint32_t id, const TKApiVersion& version);
  void UnregisterService(uint32_t id);
  TK_RESULT RegisterFunction(uint32_t serviceId, uint32_t functionId, void* userdata,
                             PFN_tkRpcServerFunction function);
  void UnregisterFunction(uint32_t serviceId, uint32_t functionId);
  bool IsServiceRegistered(uint32_t id);
  TKNetConnection_t GetConnection() const { return m_connection; }

  TK_RESULT Dispatch(uint32_t serviceId, const TKApiVersion& version, uint32_t functionId,
                     const void* parameters, size_t parameterCount, const TKByteWriter* writer);
  // Set while the server is being torn down; handlers stop at their next chance.
  bool IsStopping() const { return m_stopping.load(std::memory_order_acquire); }

 private:
  struct RegisteredFunction {
    void* userdata = nullptr;
    PFN_tkRpcServerFunction function = nullptr;
  };
  struct RegisteredService {
    TKApiVersion version = {};
    HashMap<uint32_t, RegisteredFunction, 32> functions{GenericAllocCb};
  };

  static void AcceptThreadMain(void* argument);
  void AcceptLoop();
  void ReapHandlers();
  void Cleanup();
  void FreeServices();
  TK_RESULT AnswerServicesQuery(const TKApiVersion& version, const void* parameters, size_t parameterCount,
                                const TKByteWriter* writer);

  TKNetConnection_t m_connection;
  TKSocket_t m_listenSocket = nullptr;
  // A blocking lock: a dispatched call may run for seconds while other handlers wait.
  Platform::Mutex m_lock;
  HashMap<uint32_t, RegisteredService*, 32> m_services{GenericAllocCb};
  Platform::Thread m_acceptThread;
  std::atomic<bool> m_acceptStop{false};
  std::atomic<bool> m_stopping{false};
  Vector<RpcClientHandler*, 8> m_handlers;
};

}  // namespace Tarvek::Rpc
