#pragma once
// The URI protocol server every message channel carries, the interface of the services it
// routes requests to, and the request context through which a service reads its arguments
// and post data and writes its response into a transfer block.
//
// Per session (record kept as the session's user data):
//   idle ─► [post request ─► post block open, the tool pushes into it] ─► request ─► answer ─► idle
// An answer that cannot be sent is sent again at the next update; nothing is read meanwhile.
//
// Response blocks: a request's block stays in the transfer manager's table, closed and
// pullable, until the session's next request (or the session's end) replaces it; a failed
// request's block leaves the table at once. A tool therefore pulls each response before its
// next request on the same session, and a long-lived session holds at most one block.
//
// Threads and locks: every session callback runs on the channel's update thread under the
// session manager's mutex. The server's mutex guards the service table and is held while a
// service handles a request, so handlers run one at a time and must not (un)register
// services (the mutex is not recursive).

#include <cstddef>
#include <cstdint>

#include "channel/protocol_server.h"
#include "platform/hash.h"
#include "platform/memory.h"
#include "platform/result.h"
#include "platform/shared_pointer.h"
#include "platform/sync.h"
#include "platform/vector.h"
#include "protocols/structured/json_writer.h"
#include "protocols/structured/structured_writer.h"
#include "protocols/structured/text_writer.h"
#include "protocols/transfer_manager.h"
#include "protocols/uri_protocol.h"

namespace Tarvek {

class InternalService;

namespace URIProtocol {

struct PostDataInfo {
  const void* pData;  // null when the request carries none
  uint32_t size;
  URIDataFormat format;
};

class IByteWriter {
 public:
  virtual ~IByteWriter() = default;
  virtual Result WriteBytes(const void* pData, size_t size) = 0;
  virtual Result End() = 0;
};

class IURIRequestContext {
 public:
  virtual ~IURIRequestContext() = default;
  // The text after "://"; writable and valid during the request.
  virtual char* GetRequestArguments() = 0;
  virtual const PostDataInfo& GetPostData() const = 0;
  // One response per request: UriInvalidParameters for a null out, Rejected once one began.
  virtual Result BeginByteResponse(IByteWriter** ppWriter) = 0;
  virtual Result BeginTextResponse(ITextWriter** ppWriter) = 0;
  virtual Result BeginJsonResponse(IStructuredWriter** ppWriter) = 0;
};

class IService {
 public:
  virtual ~IService() = default;
  virtual const char* GetName() const = 0;
  virtual uint16_t GetVersion() const = 0;
  // Runs on the channel's update thread with the server's mutex held. A service that
  // succeeds has ended the writer it began.
  virtual Result HandleRequest(IURIRequestContext* pContext) = 0;
  // The largest post data accepted through a post block for these arguments.
  virtual size_t QueryPostSizeLimit(const char* pArguments) const {
    (void)pArguments;
    return 0;
  }
};

enum class ResponseState : uint32_t { None = 0, Bytes = 1, Text = 2, Json = 3, Ended = 4 };

// One per session. Every writer it hands out appends to the current response block.
class URIRequestContext final : public IURIRequestContext {
 public:
  URIRequestContext();
  URIRequestContext(const URIRequestContext&) = delete;
  URIRequestContext& operator=(const URIRequestContext&) = delete;

  void Begin(char* pArguments, URIDataFormat format,
             const SharedPointer<TransferProtocol::ServerBlock>& block, const PostDataInfo& postData);
  // A failed request has its open writer ended here; the state returns to None either way.
  void End(Result result);

  char* GetRequestArguments() override { return m_pArguments; }
  const PostDataInfo& GetPostData() const override { return m_postData; }
  Result BeginByteResponse(IByteWriter** ppWriter) override;
  Result BeginTextResponse(ITextWriter** ppWriter) override;
  Result BeginJsonResponse(IStructuredWriter** ppWriter) override;

  URIDataFormat GetResponseDataFormat() const { return m_responseFormat; }
  ResponseState GetResponseState() const { return m_state; }

 private:
  // Keeps the first error it meets until End() hands it back.
  class ByteWriter final : public IByteWriter {
   public:
    explicit ByteWriter(URIRequestContext* pContext) : m_pContext(pContext) {}
    Result WriteBytes(const void* pData, size_t size) override;
    Result End() override;
    bool HasError() const { return m_error != Result::Success; }
    void Reset() { m_error = Result::Success; }

   private:
    URIRequestContext* m_pContext;
    Result m_error = Result::Success;
  };

  static Result Sink(void* pUserdata, const void* pData, size_t size);
  Result BeginResponse(ResponseState state, URIDataFormat format);

  char* m_pArguments = nullptr;
  URIDataFormat m_responseFormat = URIDataFormat::Unknown;
  PostDataInfo m_postData{};
  SharedPointer<TransferProtocol::ServerBlock> m_block;
  ResponseState m_state = ResponseState::None;
  ByteWriter m_byteWriter;
  TextWriter m_textWriter;
  JsonWriter m_jsonWriter;
};

struct RegisteredService {
  char name[kMaxServiceNameLength + 1];
  uint16_t version;
};
using ServiceList = Vector<RegisteredService, 8>;

struct URISessionRecord;

class URIServer final : public BaseProtocolServer {
 public:
  // Registers the built-in "internal" service; a failure there leaves the server without it.
  explicit URIServer(IMsgChannel* channel);
  ~URIServer() override;

  Result RegisterService(IService* pService);
  Result UnregisterService(IService* pService);
  // Unavailable for an unknown service, UriInvalidPostDataSize above its limit.
  Result ValidatePostRequest(const char* pName, const char* pArguments, size_t size);
  // The service's result, or Unavailable for an unknown name.
  Result ServiceRequest(const char* pName, IURIRequestContext* pContext);
  // Appends every registered service in table order. Takes no lock: it is the internal
  // service's listing callback and runs while a request holds the mutex.
  static Result QueryRegisteredServices(void* pServer, ServiceList* pList);

  void Finalize() override;
  bool AcceptSession(const SharedPointer<ISession>& session) override;
  void SessionEstablished(const SharedPointer<ISession>& session) override;
  void UpdateSession(const SharedPointer<ISession>& session) override;
  void SessionTerminated(const SharedPointer<ISession>& session, Result terminationReason) override;

 private:
  struct ServiceEntry {
    IService* pService;
    char name[kMaxServiceNameLength + 1];
    uint16_t version;
  };

  // Caller holds the mutex.
  IService* FindService(const char* pName);
  void ProcessPostRequest(URISessionRecord* pRecord, URIRequest& request);
  void ProcessRequest(URISessionRecord* pRecord, URIRequest& request);
  Result TakePostData(URISessionRecord* pRecord, const URIRequest& request, PostDataInfo* pPostData);

  const AllocCb m_allocCb;
  Platform::Mutex m_mutex;
  HashMap<uint64_t, ServiceEntry, 8> m_services;
  InternalService* m_pInternalService = nullptr;
};

}  // namespace URIProtocol
}  // namespace Tarvek
