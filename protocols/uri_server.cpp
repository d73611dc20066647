/*
 * Serves URI requests on each session. The received request is decoded and its text split into
 * service name and arguments. The service is looked up by a key built from its name and run with a
 * request context whose writers stream the response into a transfer block; the answer names that
 * block for the tool to pull. Post data comes either inline in the request or from an earlier post
 * request, which opens a block the tool pushes into. Each session record has one message buffer
 * that holds the request and then the answer that overwrites it, so inline post data must be used
 * before the answer is encoded.
 */
#include "protocols/uri_server.h"

#include <cstring>

#include "channel/msg_channel.h"
#include "channel/session.h"
#include "platform/strings.h"
#include "protocols/uri_services.h"

namespace Tarvek::URIProtocol {

using TransferProtocol::ServerBlock;
using TransferProtocol::TransferManager;

struct URISessionRecord {
  URIServer* pServer;
  TransferManager* pManager;
  SharedPointer<ISession> session;
  // Block of the last successful answer; it stays open for the tool to pull until the next request
  // or the end of the session.
  SharedPointer<ServerBlock> responseBlock;
  // Holds the received request and then, in the same bytes, the encoded answer; an unknown command
  // is left in place and so is sent back.
  SizedPayloadContainer message;
  // Set while an answer waits to go out; while it is set, no new request is read.
  bool sendPending;
  URIRequestContext context;
  // Block opened by the last accepted post request, with the size announced then; a later request
  // must match both to use it.
  SharedPointer<ServerBlock> postBlock;
  uint32_t postSize;
  // Taken once when the session is established; it decides the answer padding and which request
  // fields exist.
  uint16_t version;
};

namespace {

// Lookup compares only this key, never the stored name.
uint64_t ServiceKey(const char* pName) { return MetroHash::HashCStr64(pName, kMaxServiceNameLength); }

// Older sessions take every answer as a full legacy payload whatever was queued.
bool TrySend(URISessionRecord* pRecord) {
  // Example: a 20-byte answer on a version 2 session zeroes 240 bytes and sends 260, and a longer
  // echoed message is cut to 260. With time-out 0, a busy channel just returns false and the
  // caller retries on a later update.
  uint32_t size = pRecord->message.payloadSize;
  if (pRecord->version < kPostDataVersion && size != kLegacyMessageSize) {
    if (size < kLegacyMessageSize) {
      std::memset(pRecord->message.payload + size, 0, kLegacyMessageSize - size);
    }
    size = kLegacyMessageSize;
  }
  return pRecord->session->Send(size, pRecord->message.payload, 0) == Result::Success;
}

void CloseBlock(URISessionRecord* pRecord, SharedPointer<ServerBlock>& block) {
  // The reference is dropped even without a manager, so a record never keeps a block it could not
  // hand back.
  if (block && pRecord->pManager != nullptr) {
    pRecord->pManager->CloseServerBlock(block);
  }
  block = nullptr;
}

void AnswerRequest(URISessionRecord* pRecord, Result result, uint32_t blockId, URIDataFormat format) {
  // Encoding overwrites the received request in the record's buffer.
  pRecord->message.payloadSize = static_cast<uint32_t>(
      EncodeURIResponse(result, blockId, format, pRecord->version, pRecord->message.payload));
}

void AnswerPostRequest(URISessionRecord* pRecord, Result result, uint32_t blockId) {
  pRecord->message.payloadSize = static_cast<uint32_t>(
      EncodeURIPostResponse(result, blockId, pRecord->version, pRecord->message.payload));
}

}  // namespace

// ---- Request context ----

URIRequestContext::URIRequestContext()
    : m_byteWriter(this),
      m_textWriter(&URIRequestContext::Sink, this),
      m_jsonWriter(&URIRequestContext::Sink, this) {}

void URIRequestContext::Begin(char* pArguments, URIDataFormat format, const SharedPointer<ServerBlock>& block,
                              const PostDataInfo& postData) {
  // Reset for each request. The format is replaced by whichever Begin*Response the service calls.
  m_pArguments = pArguments;
  m_responseFormat = format;
  m_block = block;
  m_postData = postData;
  m_state = ResponseState::None;
  m_byteWriter.Reset();
}

void URIRequestContext::End(Result result) {
  // After a failed service call, a response the service began but did not end is ended here. A
  // byte writer that already failed is skipped, since ending it would only return and clear its
  // error; a response already Ended falls to the default case.
  if (result != Result::Success) {
    switch (m_state) {
      case ResponseState::Bytes:
        if (!m_byteWriter.HasError()) TK_UNHANDLED_RESULT(m_byteWriter.End());
        break;
      case ResponseState::Text:
        TK_UNHANDLED_RESULT(m_textWriter.End());
        break;
      case ResponseState::Json:
        TK_UNHANDLED_RESULT(m_jsonWriter.End());
        break;
      default:
        break;
    }
  }
  // All per-request links are dropped, so a writer used after the request has no block and Sink
  // fails.
  m_byteWriter.Reset();
  m_state = ResponseState::None;
  m_pArguments = nullptr;
  m_postData = PostDataInfo{};
  m_block = nullptr;
}

Result URIRequestContext::BeginResponse(ResponseState state, URIDataFormat format) {
  // One response per request: a second Begin*Response, or one after the first has ended, is
  // Rejected and the writer pointer is left untouched.
  if (m_state != ResponseState::None) {
    return Result::Rejected;
  }
  m_state = state;
  m_responseFormat = format;
  return Result::Success;
}

Result URIRequestContext::BeginByteResponse(IByteWriter** ppWriter) {
  if (ppWriter == nullptr) return Result::UriInvalidParameters;
  const Result result = BeginResponse(ResponseState::Bytes, URIDataFormat::Binary);
  if (result == Result::Success) *ppWriter = &m_byteWriter;
  return result;
}

Result URIRequestContext::BeginTextResponse(ITextWriter** ppWriter) {
  if (ppWriter == nullptr) return Result::UriInvalidParameters;
  const Result result = BeginResponse(ResponseState::Text, URIDataFormat::Text);
  if (result == Result::Success) *ppWriter = &m_textWriter;
  return result;
}

Result URIRequestContext::BeginJsonResponse(IStructuredWriter** ppWriter) {
  if (ppWriter == nullptr) return Result::UriInvalidParameters;
  // JSON output is text on the wire, so it reports Text like the text writer.
  const Result result = BeginResponse(ResponseState::Json, URIDataFormat::Text);
  if (result == Result::Success) *ppWriter = &m_jsonWriter;
  return result;
}

Result URIRequestContext::Sink(void* pUserdata, const void* pData, size_t size) {
  auto* pContext = static_cast<URIRequestContext*>(pUserdata);
  // Non-null data is a write; null data with size 0 is the end marker. Example: ending a started
  // text response moves the state to Ended, while ending again, or ending with nothing begun,
  // returns Error.
  if (pData != nullptr) {
    if (size == 0) return Result::Success;
    // Without a block (no request running) there is nowhere the bytes could go.
    return pContext->m_block ? pContext->m_block->Write(pData, size) : Result::Error;
  }
  if (size == 0 && pContext->m_state != ResponseState::None && pContext->m_state != ResponseState::Ended) {
    pContext->m_state = ResponseState::Ended;
    return Result::Success;
  }
  return Result::Error;
}

Result URIRequestContext::ByteWriter::WriteBytes(const void* pData, size_t size) {
  // The first failure sticks: every later write returns it without touching the block, and a null
  // pointer counts as a failure.
  if (m_error != Result::Success) return m_error;
  const Result result = (pData != nullptr) ? Sink(m_pContext, pData, size) : Result::Error;
  m_error = result;
  return result;
}

Result URIRequestContext::ByteWriter::End() {
  // A failed writer reports its error once and is cleared, but the end marker is not sent, so the
  // context state stays Bytes.
  if (m_error != Result::Success) {
    const Result error = m_error;
    m_error = Result::Success;
    return error;
  }
  return Sink(m_pContext, nullptr, 0);
}

// ---- Server ----

URIServer::URIServer(IMsgChannel* channel)
    : BaseProtocolServer(channel, Protocol::URI, kMinVersion, kMaxVersion),
      m_allocCb(channel != nullptr ? channel->GetAllocCb() : GenericAllocCb),
      m_services(m_allocCb) {
  m_pInternalService = TK_NEW(InternalService, m_allocCb)();
  // A failed allocation or Init only leaves the internal service unregistered; other services can
  // still be registered.
  if (m_pInternalService == nullptr) {
    return;
  }
  InternalService::InitInfo info = {this, &URIServer::QueryRegisteredServices};
  if (m_pInternalService->Init(info) == Result::Success) {
    TK_UNHANDLED_RESULT(RegisterService(m_pInternalService));
  }
}

URIServer::~URIServer() { Destroy(m_pInternalService, m_allocCb); }

Result URIServer::RegisterService(IService* pService) {
  if (pService == nullptr) {
    return Result::InvalidParameter;
  }
  const char* pName = pService->GetName();
  ServiceEntry entry{pService, {}, pService->GetVersion()};
  // The key is built from the bounded copy in the entry, and a null name registers under the empty
  // name.
  Platform::Strncpy(entry.name, pName != nullptr ? pName : "", sizeof(entry.name));
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  return m_services.Insert(ServiceKey(entry.name), entry);
}

Result URIServer::UnregisterService(IService* pService) {
  if (pService == nullptr) {
    return Result::InvalidParameter;
  }
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  // The key comes from the name the service reports now, so it must still match the name it was
  // registered under.
  return m_services.Remove(ServiceKey(pService->GetName())) ? Result::Success : Result::Error;
}

IService* URIServer::FindService(const char* pName) {
  // Takes no lock itself; ValidatePostRequest and ServiceRequest call it with m_mutex held.
  const ServiceEntry* pEntry = (pName != nullptr) ? m_services.Find(ServiceKey(pName)) : nullptr;
  return (pEntry != nullptr) ? pEntry->pService : nullptr;
}

Result URIServer::ValidatePostRequest(const char* pName, const char* pArguments, size_t size) {
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  IService* pService = FindService(pName);
  if (pService == nullptr) {
    return Result::Unavailable;
  }
  // A size equal to the limit is accepted: with a limit of 4096, a size of 4096 passes and 4097
  // gives UriInvalidPostDataSize.
  return (pService->QueryPostSizeLimit(pArguments) < size) ? Result::UriInvalidPostDataSize : Result::Success;
}

Result URIServer::ServiceRequest(const char* pName, IURIRequestContext* pContext) {
  // The lock is held for the whole HandleRequest, so a service cannot be unregistered while it
  // runs.
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  IService* pService = FindService(pName);
  return (pService != nullptr) ? pService->HandleRequest(pContext) : Result::Unavailable;
}

Result URIServer::QueryRegisteredServices(void* pServer, ServiceList* pList) {
  if (pServer == nullptr || pList == nullptr) {
    return Result::InvalidParameter;
  }
  // Copies the name and version of each entry. A failed append stops with InsufficientMemory and
  // leaves the services appended so far in the list.
  for (const auto& entry : static_cast<URIServer*>(pServer)->m_services) {
    RegisteredService service{};
    std::memcpy(service.name, entry.value.name, sizeof(service.name));
    service.version = entry.value.version;
    if (!pList->EmplaceBack(service)) {
      return Result::InsufficientMemory;
    }
  }
  return Result::Success;
}

void URIServer::Finalize() {
  Platform::LockGuard<Platform::Mutex> lock(m_mutex);
  BaseProtocolServer::Finalize();
}

bool URIServer::AcceptSession(const SharedPointer<ISession>&) { return true; }

void URIServer::SessionEstablished(const SharedPointer<ISession>& session) {
  URISessionRecord* pRecord = TK_NEW(URISessionRecord, m_allocCb)();
  if (pRecord == nullptr) {
    // Without a record the session stays silent; the tool's request times out.
    return;
  }
  pRecord->pServer = this;
  // Without a channel or a transfer manager, every later request or post request is answered with
  // UriFailedToOpenResponseBlock.
  pRecord->pManager = (m_channel != nullptr) ? m_channel->GetTransferManager() : nullptr;
  pRecord->session = session;
  pRecord->version = session->GetVersion();
  session->SetUserData(pRecord);
}

void URIServer::SessionTerminated(const SharedPointer<ISession>& session, Result) {
  // Detaching first means a later update on this session finds no record and does nothing.
  auto* pRecord = static_cast<URISessionRecord*>(session->SetUserData(nullptr));
  if (pRecord == nullptr) {
    return;
  }
  // Both blocks go back to the manager before the record is freed.
  CloseBlock(pRecord, pRecord->responseBlock);
  CloseBlock(pRecord, pRecord->postBlock);
  pRecord->session = nullptr;
  Destroy(pRecord, m_allocCb);
}

void URIServer::UpdateSession(const SharedPointer<ISession>& session) {
  auto* pRecord = static_cast<URISessionRecord*>(session->GetUserData());
  if (pRecord == nullptr) {
    return;
  }
  // A waiting answer goes out first. Until it does, no request is read, so the buffer is never
  // overwritten before it is sent.
  if (pRecord->sendPending) {
    if (!TrySend(pRecord)) {
      return;
    }
    pRecord->sendPending = false;
  }
  // Time-out 0: with nothing received, the update ends here.
  if (ReceivePayload(pRecord->session, &pRecord->message, 0) != Result::Success) {
    return;
  }
  URIRequest request;
  const uint8_t* pBytes = pRecord->message.payload;
  const size_t size = pRecord->message.payloadSize;
  switch (DecodeCommand(pBytes, size)) {
    case URIMessage::URIPostRequest:
      if (Result result = DecodeURIRequest(pBytes, size, pRecord->version, &request);
          result != Result::Success) {
        // A malformed post request leaves any earlier post block in place.
        AnswerPostRequest(pRecord, result, 0);
      } else {
        ProcessPostRequest(pRecord, request);
      }
      break;
    case URIMessage::URIRequest:
      if (Result result = DecodeURIRequest(pBytes, size, pRecord->version, &request);
          result != Result::Success) {
        // A malformed request drops any pushed block, which only this request could have named.
        CloseBlock(pRecord, pRecord->postBlock);
        AnswerRequest(pRecord, result, 0, URIDataFormat::Unknown);
      } else {
        ProcessRequest(pRecord, request);
      }
      break;
    // The buffer still holds the received message, so the TrySend below sends it back; on an older
    // session it is padded or cut to 260 bytes.
    default:
      // Unknown commands go back unchanged.
      break;
  }
  // A failed send keeps the answer in the buffer for the next update.
  pRecord->sendPending = !TrySend(pRecord);
}

void URIServer::ProcessPostRequest(URISessionRecord* pRecord, URIRequest& request) {
  char* pName = nullptr;
  char* pArguments = nullptr;
  Result result = SplitURI(request.uri, &pName, &pArguments);
  if (result == Result::Success) {
    result = ValidatePostRequest(pName, pArguments, request.postDataSize);
  }
  if (result != Result::Success) {
    AnswerPostRequest(pRecord, result, 0);
    return;
  }
  // Only the latest post block can be named by a request; an earlier one would never leave
  // the table.
  CloseBlock(pRecord, pRecord->postBlock);
  // Without a manager the block stays empty and the failure below is answered.
  if (pRecord->pManager != nullptr) {
    pRecord->postBlock = pRecord->pManager->OpenServerBlock();
  }
  if (!pRecord->postBlock) {
    AnswerPostRequest(pRecord, Result::UriFailedToOpenResponseBlock, 0);
    return;
  }
  // The announced size is kept, so the later request must match it as well as the block's content.
  pRecord->postSize = request.postDataSize;
  // The tool pushes its data into this block id and then names it in a request.
  AnswerPostRequest(pRecord, Result::Success, pRecord->postBlock->GetBlockId());
}

Result URIServer::TakePostData(URISessionRecord* pRecord, const URIRequest& request,
                               PostDataInfo* pPostData) {
  *pPostData = PostDataInfo{nullptr, 0, URIDataFormat::Unknown};
  // With no post data, an open post block is not used here; ProcessRequest closes it afterward.
  if (request.postDataSize == 0) {
    return Result::Success;
  }
  if (request.postBlockId == 0) {
    // Inline data while a pushed block waits is refused and the block is dropped, so the tool must
    // post again.
    if (pRecord->postBlock) {
      CloseBlock(pRecord, pRecord->postBlock);
      return Result::UriPendingRequestError;
    }
    // The size must also lie within the bytes that arrived, or the service would read
    // whatever an earlier message left in the buffer.
    if (request.postDataSize > kMaxInlinePostDataSize || request.postDataSize > request.inlineDataAvailable) {
      return Result::UriInvalidParameters;
    }
    *pPostData = PostDataInfo{request.pInlineData, request.postDataSize, request.postDataFormat};
    return Result::Success;
  }
  const SharedPointer<ServerBlock>& block = pRecord->postBlock;
  // A push still running (not closed by its sentinel) has not delivered all its bytes.
  const bool valid = block && block->GetBlockId() == request.postBlockId && block->IsClosed() &&
                     !block->HasPendingTransfers() && block->GetBlockDataSize() != 0 &&
                     block->GetBlockDataSize() == request.postDataSize &&
                     pRecord->postSize == request.postDataSize;
  // Any mismatch drops the block; for example, the right id with 1999 pushed bytes against 2000
  // announced.
  if (!valid) {
    CloseBlock(pRecord, pRecord->postBlock);
    return Result::UriInvalidPostDataBlock;
  }
  *pPostData = PostDataInfo{block->GetBlockData(), request.postDataSize, request.postDataFormat};
  return Result::Success;
}

void URIServer::ProcessRequest(URISessionRecord* pRecord, URIRequest& request) {
  char* pName = nullptr;
  char* pArguments = nullptr;
  PostDataInfo postData;
  Result result = SplitURI(request.uri, &pName, &pArguments);
  if (result == Result::Success) {
    // A bad URI skips this call; postData is then never read, because the failure path answers
    // first.
    result = TakePostData(pRecord, request, &postData);
  }
  // The tool has had its chance to pull the previous response; keeping it would let the
  // transfer table grow with every request of a long-lived session.
  CloseBlock(pRecord, pRecord->responseBlock);
  if (result == Result::Success) {
    if (pRecord->pManager != nullptr) {
      pRecord->responseBlock = pRecord->pManager->OpenServerBlock();
    }
    if (!pRecord->responseBlock) {
      result = Result::UriFailedToOpenResponseBlock;
    }
  }
  // Any failure so far also discards the post block and answers with block id 0.
  if (result != Result::Success) {
    CloseBlock(pRecord, pRecord->postBlock);
    AnswerRequest(pRecord, result, 0, URIDataFormat::Unknown);
    return;
  }

  URIRequestContext& context = pRecord->context;
  // Inline post data points into the message buffer, so the service must run before the answer
  // below overwrites it.
  context.Begin(pArguments, URIDataFormat::Unknown, pRecord->responseBlock, postData);
  result = ServiceRequest(pName, &context);
  // Taken before End, so it is the format the service chose; it stays Unknown if the service began
  // no response.
  const URIDataFormat format = context.GetResponseDataFormat();
  context.End(result);
  // The post data is not needed once the service has returned.
  CloseBlock(pRecord, pRecord->postBlock);
  // The block's own Close() ends the response, while the record keeps the block so that its id can
  // be answered and pulled.
  pRecord->responseBlock->Close();
  if (result != Result::Success) {
    // No id goes out, so nobody could ever pull it.
    CloseBlock(pRecord, pRecord->responseBlock);
    AnswerRequest(pRecord, result, 0, URIDataFormat::Unknown);
    return;
  }
  // The block stays in responseBlock until the next request or the end of the session.
  AnswerRequest(pRecord, Result::Success, pRecord->responseBlock->GetBlockId(), format);
}

}  // namespace Tarvek::URIProtocol
