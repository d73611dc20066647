/*
 * Runs blocking request and response exchanges over one socket. Call sends a size-prefixed header,
 * the raw parameter bytes, and then reads a stream of size-prefixed header documents: an optional
 * size indicator, data parts and a final terminator carrying the server's result. Data bytes flow
 * through OptionalByteWriterWrapper, which turns an absent writer into a sink. m_buffer is reused
 * for every serialized header, received document and data piece. The C entry points wrap RpcClient
 * in an opaque handle and validate arguments before calling it.
 */
#include "rpc/rpc_client.h"

#include <algorithm>
#include <new>

#include "platform/api_util.h"

namespace Tarvek::Rpc {

// With no writer this still succeeds and marks the wrapper begun; a failed Begin leaves it
// unbegun.
TK_RESULT OptionalByteWriterWrapper::Begin(const size_t* totalSize) {
  TK_RESULT result = TK_RESULT_SUCCESS;
  if (m_writer != nullptr) {
    result = m_writer->pfnBegin(m_writer->pUserdata, totalSize);
  }
  if (result == TK_RESULT_SUCCESS) {
    m_begun = true;
  }
  return result;
}

TK_RESULT OptionalByteWriterWrapper::Write(const void* data, size_t size) {
  // Without a writer the bytes are dropped and success is returned.
  return (m_writer != nullptr) ? m_writer->pfnWriteBytes(m_writer->pUserdata, data, size) : TK_RESULT_SUCCESS;
}

void OptionalByteWriterWrapper::End(TK_RESULT result) {
  if (m_writer != nullptr) {
    m_writer->pfnEnd(m_writer->pUserdata, result);
  }
}

RpcClient::~RpcClient() { tkSocketClose(m_socket); }

// Protocol 0 selects kDefaultRpcProtocol.
TK_RESULT RpcClient::Connect(const TKRpcClientCreateInfo& info) {
  TKSocketConnectInfo connectInfo = {};
  connectInfo.hConnection = info.hConnection;
  connectInfo.peerClientId = info.peerClientId;
  connectInfo.protocol = (info.protocol == 0) ? kDefaultRpcProtocol : info.protocol;
  connectInfo.timeoutInMs = info.timeoutInMs;
  connectInfo.lowestVersion = 0;
  connectInfo.highestVersion = 0;
  return tkSocketConnect(&connectInfo, &m_socket);
}

// Receives one size-prefixed message into m_buffer and deserializes it from there.
template <typename Record>
TK_RESULT RpcClient::ReceiveDocument(TK_RESULT (*deserialize)(Record*, const void*, size_t), Record* out) {
  size_t size = 0;
  TK_RESULT result = tkSocketReceiveWithSizePrefix(m_socket, m_buffer, sizeof(m_buffer), &size);
  if (result == TK_RESULT_SUCCESS) {
    result = deserialize(out, m_buffer, size);
  }
  return result;
}

// Reads in pieces of at most sizeof(m_buffer) bytes and stops at the first failure. When no size
// indicator began the writer, the first piece begins it with an unknown total.
TK_RESULT RpcClient::ReceiveData(uint64_t size, OptionalByteWriterWrapper* writer) {
  TK_RESULT result = TK_RESULT_SUCCESS;
  uint64_t remaining = size;
  while ((result == TK_RESULT_SUCCESS) && (remaining > 0)) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, sizeof(m_buffer)));
    result = tkSocketReceive(m_socket, m_buffer, piece);
    if ((result == TK_RESULT_SUCCESS) && !writer->IsBegun()) {
      result = writer->Begin(nullptr);
    }
    if (result == TK_RESULT_SUCCESS) {
      result = writer->Write(m_buffer, piece);
      remaining -= piece;
    }
  }
  return result;
}

// room is how many bytes may still arrive. A zero-size part is refused, and a part larger than
// room is refused before its bytes are read. The counter grows only after the whole part arrives.
TK_RESULT RpcClient::ReceiveDataPart(uint64_t room, OptionalByteWriterWrapper* writer,
                                     uint64_t* inOutReceived) {
  RpcDataResponse data;
  TK_RESULT result = ReceiveDocument(DeserializeDataResponse, &data);
  if (result != TK_RESULT_SUCCESS) {
    return result;
  }
  if (data.size == 0) {
    return TK_RESULT_TK_RPC_CTRL_INVALID_RESPONSE_DATA_SIZE;
  }
  if (data.size > room) {
    return TK_RESULT_TK_RPC_CTRL_RESPONSE_SIZE_MISMATCH;
  }
  result = ReceiveData(data.size, writer);
  if (result == TK_RESULT_SUCCESS) {
    *inOutReceived += data.size;
  }
  return result;
}

// Order on the wire: header document, then parameter bytes, then the response. The header is
// serialized into m_buffer.
TK_RESULT RpcClient::Call(const TKRpcClientCallInfo& info) {
  RpcRequestHeader header;
  header.service = info.serviceId;
  header.serviceVersion = info.serviceVersion;
  header.function = info.functionId;
  header.paramBufferSize = info.parameterDataSize;
  size_t written = 0;
  TK_RESULT result = SerializeRequestHeader(header, m_buffer, sizeof(m_buffer), &written);
  if (result == TK_RESULT_SUCCESS) {
    result = tkSocketSendWithSizePrefix(m_socket, m_buffer, written);
  }
  // Parameter bytes carry no size prefix; the header's paramBufferSize gives their length. The
  // call's timeout applies only to this send.
  if ((result == TK_RESULT_SUCCESS) && (info.parameterDataSize > 0)) {
    result = tkSocketSendWithTimeout(m_socket, info.pParameterData,
                                     static_cast<size_t>(info.parameterDataSize), info.timeoutInMs);
  }
  if (result == TK_RESULT_SUCCESS) {
    OptionalByteWriterWrapper writer(info.pResponseWriter);
    result = ReadResponse(&writer);
  }
  return result;
}

TK_RESULT RpcClient::ReadResponse(OptionalByteWriterWrapper* writer) {
  RpcResponseHeader header;
  TK_RESULT result = ReceiveDocument(DeserializeResponseHeader, &header);
  if (result != TK_RESULT_SUCCESS) {
    return result;
  }

  bool sizeAnnounced = false;
  uint64_t announcedSize = 0;
  uint64_t receivedSize = 0;
  switch (header.type) {
    // A terminator first means no data; the server's result is returned and the writer is neither
    // begun nor ended.
    case ResponseType::kTerminator: {
      RpcTerminatorResponse terminator;
      result = ReceiveDocument(DeserializeTerminatorResponse, &terminator);
      return (result == TK_RESULT_SUCCESS) ? terminator.result : result;
    }
    case ResponseType::kSizeIndicator: {
      RpcSizeIndicatorResponse indicator;
      result = ReceiveDocument(DeserializeSizeIndicatorResponse, &indicator);
      if (result != TK_RESULT_SUCCESS) {
        return result;
      }
      // A zero announced size is refused; otherwise the writer is begun with the total.
      if (indicator.size == 0) {
        return TK_RESULT_TK_RPC_CTRL_INVALID_RESPONSE_SIZE;
      }
      sizeAnnounced = true;
      announcedSize = indicator.size;
      const size_t totalSize = static_cast<size_t>(indicator.size);
      result = writer->Begin(&totalSize);
      if (result != TK_RESULT_SUCCESS) {
        return result;
      }
      break;
    }
    // Data first means no announced total, so room is unlimited and ReceiveData begins the writer.
    case ResponseType::kData:
      result = ReceiveDataPart(UINT64_MAX, writer, &receivedSize);
      if (result != TK_RESULT_SUCCESS) {
        return result;
      }
      break;
    default:
      return TK_RESULT_TK_RPC_CTRL_UNEXPECTED_RESPONSE_TYPE;
  }

  for (;;) {
    result = ReceiveDocument(DeserializeResponseHeader, &header);
    if (result != TK_RESULT_SUCCESS) {
      return result;
    }
    if (header.type == ResponseType::kData) {
      // With 100 bytes announced and 60 received, the next part may hold at most 40. Parts never
      // exceed room, so the subtraction cannot wrap.
      result =
          ReceiveDataPart(sizeAnnounced ? announcedSize - receivedSize : UINT64_MAX, writer, &receivedSize);
      if (result != TK_RESULT_SUCCESS) {
        return result;
      }
    } else if (header.type == ResponseType::kTerminator) {
      RpcTerminatorResponse terminator;
      result = ReceiveDocument(DeserializeTerminatorResponse, &terminator);
      if (result == TK_RESULT_SUCCESS) {
        result = terminator.result;
      }
      // Announced 100 but only 60 received turns a successful terminator into a size mismatch.
      if ((result == TK_RESULT_SUCCESS) && sizeAnnounced && (receivedSize != announcedSize)) {
        result = TK_RESULT_TK_RPC_CTRL_RESPONSE_SIZE_MISMATCH;
      }
      // The writer always learns the final result here, including a server or size failure.
      writer->End(result);
      // Data arrived but there was no writer to keep it; this is reported only when nothing else
      // failed.
      if ((result == TK_RESULT_SUCCESS) && (receivedSize > 0) && !writer->HasWriter()) {
        result = TK_RESULT_TK_RPC_FUNC_UNEXPECTED_RETURN_DATA;
      }
      return result;
    } else {
      return TK_RESULT_TK_RPC_CTRL_UNEXPECTED_RESPONSE_TYPE;
    }
  }
}

// Encodes serviceId low byte first, so 0x01020304 is sent as 04 03 02 01. Call is used directly,
// so function id 0, which tkRpcClientCall refuses, is allowed here.
TK_RESULT RpcClient::GetServiceInfo(uint32_t serviceId, TKApiVersion* outVersion) {
  uint8_t parameters[sizeof(uint32_t)];
  for (size_t i = 0; i < sizeof(parameters); ++i) {
    parameters[i] = static_cast<uint8_t>(serviceId >> (8 * i));
  }
  DynamicBufferByteWriter collector;
  TKRpcClientCallInfo info = {};
  info.serviceId = kServicesQueryServiceId;
  info.serviceVersion = RpcServicesQueryVersion;
  info.functionId = 0;
  info.parameterDataSize = sizeof(parameters);
  info.pParameterData = parameters;
  info.pResponseWriter = &collector.Writer();
  info.timeoutInMs = 0;
  TK_RESULT result = Call(info);
  if (result == TK_RESULT_SUCCESS) {
    // A server that claims success with a short answer is not trusted for the version.
    const auto& bytes = collector.Bytes();
    // Only the first kServiceVersionSize bytes are decoded; a longer answer is accepted.
    if (bytes.Size() < kServiceVersionSize) {
      result = TK_RESULT_TK_RPC_CTRL_RESPONSE_SIZE_MISMATCH;
    } else {
      *outVersion = DecodeServiceVersion(bytes.Data());
    }
  }
  return result;
}

}  // namespace Tarvek::Rpc

using Tarvek::Rpc::RpcClient;

// The opaque handle behind TKRpcClient_t.
struct TKRpcClient_s {
  RpcClient client;
};

extern "C" {

TKApiVersion tkRpcClientQueryVersion(void) { return TKApiVersion{1, 1, 0}; }

const char* tkRpcClientQueryVersionString(void) { return "1.1.0"; }

// A null connection or peer id 0 is refused. On a failed connect the client is deleted and
// *pOutClient is left untouched.
TK_RESULT tkRpcClientCreate(const TKRpcClientCreateInfo* pInfo, TKRpcClient_t* pOutClient) {
  if ((pOutClient == nullptr) || (pInfo == nullptr) || (pInfo->hConnection == nullptr) ||
      (pInfo->peerClientId == 0)) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  auto* client = new (std::nothrow) TKRpcClient_s;
  if (client == nullptr) {
    return TK_RESULT_COMMON_OUT_OF_HEAP_MEMORY;
  }
  const TK_RESULT result = client->client.Connect(*pInfo);
  if (result == TK_RESULT_SUCCESS) {
    *pOutClient = client;
  } else {
    delete client;
  }
  return result;
}

// A null handle deletes nothing.
void tkRpcClientDestroy(TKRpcClient_t client) { delete client; }

TK_RESULT tkRpcClientCall(TKRpcClient_t client, const TKRpcClientCallInfo* pCallInfo) {
  // Size and pointer must agree: 0 with null, or a positive size with non-null data.
  if ((client == nullptr) || (pCallInfo == nullptr) || (pCallInfo->serviceId == 0) ||
      (pCallInfo->functionId == 0) || !tkIsVersionValid(pCallInfo->serviceVersion) ||
      ((pCallInfo->parameterDataSize == 0) != (pCallInfo->pParameterData == nullptr))) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  const TKByteWriter* writer = pCallInfo->pResponseWriter;
  // The response writer is optional, but a given writer needs all three callbacks.
  if ((writer != nullptr) &&
      ((writer->pfnBegin == nullptr) || (writer->pfnWriteBytes == nullptr) || (writer->pfnEnd == nullptr))) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  return client->client.Call(*pCallInfo);
}

TK_RESULT tkRpcClientGetServiceInfo(TKRpcClient_t client, uint32_t serviceId, TKApiVersion* pOutVersion) {
  if ((client == nullptr) || (pOutVersion == nullptr)) {
    return TK_RESULT_COMMON_INVALID_PARAMETER;
  }
  return client->client.GetServiceInfo(serviceId, pOutVersion);
}

}  // extern "C"
