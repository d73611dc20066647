// Arbitrary URI request messages through the server's decoding and splitting, then through the
// built-in services with a real request context: nothing may read past the message, and every
// successful response is a whole, zero-terminated document.
#include <cstddef>
#include <cstdint>

#include "protocols/transfer_manager.h"
#include "protocols/uri_protocol.h"
#include "protocols/uri_server.h"
#include "protocols/uri_services.h"

using namespace Tarvek;
using namespace Tarvek::URIProtocol;

namespace {

// Traps when the condition is false.
void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Info source callback that writes two fixed key-value pairs.
void WriteSample(IStructuredWriter* writer, void*) {
  writer->KeyAndValue("sample", "value");
  writer->KeyAndValue("number", 12u);
}

// Built once: registers the client and info services and a sample info source, trapping if any
// registration fails.
struct Services {
  Services() : server(nullptr) {
    Check(server.RegisterService(&client) == Result::Success);
    Check(server.RegisterService(&info) == Result::Success);
    Check(info.RegisterInfoSource({"sample", 3, &WriteSample, nullptr}) == Result::Success);
  }
  URIServer server;
  ClientURIService client;
  InfoURIService::InfoService info;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Services s_services;
  if (size < 1) return 0;
  // The first byte picks protocol version 1, 2 or 3, e.g. 0x05 gives 1 + 5 % 3 = 3; the rest is
  // the message.
  const uint16_t version = static_cast<uint16_t>(1 + data[0] % 3);
  const uint8_t* message = data + 1;
  const size_t messageSize = size - 1;
  // Messages above the protocol's maximum are skipped.
  if (messageSize > URIProtocol::kMaxMessageSize) return 0;

  URIRequest request;
  if (DecodeURIRequest(message, messageSize, version, &request) != Result::Success) return 0;
  Check(request.inlineDataAvailable <= URIProtocol::kMaxMessageSize);
  // Inline data, when present, must end exactly at the end of the message.
  Check(request.pInlineData == nullptr ||
        request.pInlineData + request.inlineDataAvailable == message + messageSize);
  char* name = nullptr;
  char* arguments = nullptr;
  if (SplitURI(request.uri, &name, &arguments) != Result::Success) return 0;
  // Post requests are only validated, never serviced.
  if (request.command == URIMessage::URIPostRequest) {
    (void)s_services.server.ValidatePostRequest(name, arguments, request.postDataSize);
    return 0;
  }

  PostDataInfo post{nullptr, 0, request.postDataFormat};
  // Inline post data is passed on only when it is non-empty, within kMaxInlinePostDataSize and
  // present in the message.
  if (request.postDataSize != 0 && request.postDataSize <= kMaxInlinePostDataSize &&
      request.postDataSize <= request.inlineDataAvailable) {
    post = PostDataInfo{request.pInlineData, request.postDataSize, request.postDataFormat};
  }
  SharedPointer<TransferProtocol::ServerBlock> block =
      SharedPointer<TransferProtocol::ServerBlock>::Create(GenericAllocCb, GenericAllocCb, 1u);
  URIRequestContext context;
  context.Begin(arguments, URIDataFormat::Unknown, block, post);
  const Result result = s_services.server.ServiceRequest(name, &context);
  const ResponseState state = context.GetResponseState();
  context.End(result);
  // End must leave no response in progress.
  Check(context.GetResponseState() == ResponseState::None);
  // A successful, non-empty response must have been ended and must finish with a zero byte.
  if (result == Result::Success && block->GetBlockDataSize() > 0) {
    Check(state == ResponseState::Ended);
    Check(block->GetBlockData()[block->GetBlockDataSize() - 1] == 0);
  }
  return 0;
}
