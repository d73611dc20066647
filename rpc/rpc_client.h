#pragma once
// The client end of an RPC connection. One object per stream socket; one thread at a time;
// a call blocks until its terminator is read or something fails. A failure in the middle of a
// response stream leaves the connection out of step: the owner must destroy the client.

#include <cstddef>
#include <cstdint>

#include "rpc/rpc_protocol.h"
#include "rpc/tk_rpc_client.h"
#include "rpc/tk_socket.h"

namespace Tarvek::Rpc {

// The caller's response writer (may be null) and whether begin has been called this call.
class OptionalByteWriterWrapper {
 public:
  explicit OptionalByteWriterWrapper(const TKByteWriter* writer) : m_writer(writer) {}

  bool IsBegun() const { return m_begun; }
  bool HasWriter() const { return m_writer != nullptr; }
  // Calls the writer's begin (when there is a writer) and marks the wrapper begun.
  TK_RESULT Begin(const size_t* totalSize);
  TK_RESULT Write(const void* data, size_t size);
  void End(TK_RESULT result);

 private:
  const TKByteWriter* m_writer;
  bool m_begun = false;
};

class RpcClient {
 public:
  RpcClient() = default;
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  TK_RESULT Connect(const TKRpcClientCreateInfo& info);
  // Arguments are checked by the caller.
  TK_RESULT Call(const TKRpcClientCallInfo& info);
  TK_RESULT GetServiceInfo(uint32_t serviceId, TKApiVersion* outVersion);

 private:
  template <typename Record>
  TK_RESULT ReceiveDocument(TK_RESULT (*deserialize)(Record*, const void*, size_t), Record* out);
  TK_RESULT ReceiveData(uint64_t size, OptionalByteWriterWrapper* writer);
  // A data document and its bytes; more than `room` bytes is a size mismatch.
  TK_RESULT ReceiveDataPart(uint64_t room, OptionalByteWriterWrapper* writer, uint64_t* inOutReceived);
  TK_RESULT ReadResponse(OptionalByteWriterWrapper* writer);

  TKSocket_t m_socket = nullptr;
  uint8_t m_buffer[kClientBufferSize];
};

}  // namespace Tarvek::Rpc
