// URI requests from a tool channel to another client's URI server on a live router: the
// built-in services, post data inline and through pushed blocks, legacy session versions,
// malformed requests, and how long response blocks stay in the transfer table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/msg_channel.h"
#include "channel/net_connection.h"
#include "platform/system.h"
#include "protocols/uri_protocol.h"
#include "protocols/uri_server.h"
#include "protocols/uri_services.h"
#include "testing/bus_client/test_router.h"
#include "testing/channel/channel_test_support.h"
#include "tests/integration/uri/uri_tool.h"

namespace Tarvek::URIProtocol {
namespace {

using Testing::BlockText;
using Testing::Bytes;
using Testing::UriTool;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Byte i is first + 7*i, truncated to 8 bits. Filled(3, 3) gives 3, 10, 17, and at i = 37 the
// value 3 + 259 wraps to 6. A shifted or cut copy therefore differs from the expected bytes.
Bytes Filled(size_t size, uint8_t first) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
  return bytes;
}
Bytes WithZero(Bytes bytes) {
  bytes.push_back(0);
  return bytes;
}

// A service with post limits by argument and two ways to misbehave.
class TestService final : public IService {
 public:
  const char* GetName() const override { return "test"; }
  uint16_t GetVersion() const override { return 7; }
  size_t QueryPostSizeLimit(const char* pArguments) const override {
    const std::string arguments = pArguments;
    return arguments == "large" ? 8192 : arguments == "small" ? 4096 : 0;
  }
  // The service first stores any post data it received in lastPost. "twice" begins a text response
  // a second time and keeps that result, "fail" writes text and then returns Aborted, and any
  // other argument echoes the post bytes back as a byte response.
  Result HandleRequest(IURIRequestContext* pContext) override {
    const std::string arguments = pContext->GetRequestArguments();
    const PostDataInfo& post = pContext->GetPostData();
    lastPost.assign(static_cast<const uint8_t*>(post.pData),
                    static_cast<const uint8_t*>(post.pData) + post.size);
    ITextWriter* pText = nullptr;
    if (arguments == "twice") {
      EXPECT_EQ(Result::Success, pContext->BeginTextResponse(&pText));
      // The result of the second begin is kept so ASecondResponseBeginIsRejected can expect
      // Rejected, while the caller still receives "once".
      secondBegin = pContext->BeginTextResponse(&pText);
      pText->Write("once");
      return pText->End();
    }
    if (arguments == "fail") {
      EXPECT_EQ(Result::Success, pContext->BeginTextResponse(&pText));
      pText->Write("partial");
      // An error returned after text was already written must reach the tool as Aborted with no
      // response block.
      return Result::Aborted;
    }
    IByteWriter* pBytes = nullptr;
    EXPECT_EQ(Result::Success, pContext->BeginByteResponse(&pBytes));
    EXPECT_EQ(Result::Success, pBytes->WriteBytes(lastPost.data(), lastPost.size()));
    return pBytes->End();
  }

  Bytes lastPost;
  // It starts as Success, so the test sees Rejected only if the "twice" path ran.
  Result secondBegin = Result::Success;
};

class UriOnRouter : public ::testing::Test {
 protected:
  // Two channels register on the same router: a Server described as "uri server", which hosts
  // TestService, and a Tool, which sends the requests. Status 0x0005 shows up in the info JSON as
  // developerModeEnabled and gpuCrashEnabled true, with the other flags false.
  void SetUp() override {
    ASSERT_TRUE(router.IsRunning());
    Testing::ChannelOptions options;
    options.port = router.Port();
    options.clientType = ClientType::Server;
    options.status = 0x0005;
    options.description = "uri server";
    server = Testing::CreateRegisteredChannel(options);
    options.clientType = ClientType::Tool;
    options.status = 0;
    options.description = "uri tool";
    tool = Testing::CreateRegisteredChannel(options);
    ASSERT_TRUE(server && tool);
    ASSERT_EQ(Result::Success, server->RegisterService(&service));
  }
  void TearDown() override {
    // If SetUp stopped at an ASSERT before creating the server, there is nothing to unregister.
    if (server) {
      EXPECT_EQ(Result::Success, server->UnregisterService(&service));
    }
  }

  // The session goes from the tool to the server's client id at the given session version.
  // Versions 1 and 2 are treated as legacy sessions, and 3 carries post data and full-size
  // answers.
  std::unique_ptr<UriTool> Open(uint16_t version) {
    auto uri = std::make_unique<UriTool>(*tool, server->GetClientId(), version);
    EXPECT_TRUE(uri->IsConnected());
    return uri;
  }

  // The response block of a successful request, pulled.
  Bytes Response(UriTool& uri, const URIResponsePayload& answer) {
    // A successful answer must name a nonzero block, and pulling that block must succeed.
    Bytes block;
    EXPECT_NE(0u, answer.blockId);
    EXPECT_EQ(Result::Success, uri.Pull(answer.blockId, &block));
    return block;
  }

  Testing::TestRouter router;
  Testing::ChannelPtr server;
  Testing::ChannelPtr tool;
  TestService service;
};

TEST_F(UriOnRouter, InternalServicesListsEveryRegisteredService) {
  auto uri = Open(3);
  size_t answerSize = 0;
  // The service list must be returned in a full-size (non-legacy) answer.
  const URIResponsePayload answer = uri->Request("internal://services", {}, &answerSize);
  EXPECT_EQ(sizeof(URIResponsePayload), answerSize);
  ASSERT_EQ(Result::Success, answer.result);
  EXPECT_EQ(URIDataFormat::Text, answer.format);
  const std::string text = BlockText(Response(*uri, answer));
  EXPECT_EQ(0u, text.find("{\"Services\":[")) << text;
  for (const char* entry : {"{\"Name\":\"internal\",\"Version\":1}", "{\"Name\":\"client\",\"Version\":1}",
                            "{\"Name\":\"info\",\"Version\":1}", "{\"Name\":\"test\",\"Version\":7}"}) {
    EXPECT_NE(std::string::npos, text.find(entry)) << entry << " in " << text;
  }
  EXPECT_EQ(1 + 4, std::count(text.begin(), text.end(), '{'));  // the root and one map per service
}

// The block field is compared only for cases whose result is Success. Failing cases must instead
// carry block id 0.
struct RequestCase {
  const char* name;
  std::string uri;
  Bytes post;
  Result result;
  URIDataFormat format;
  Bytes block;  // expected response bytes on success
};

// diag-echo joins its words and its post data with "\n". So "x" with a 1112-byte post is expected
// back as "x\n", then the post, then the trailing zero. 1112 bytes of inline post are accepted,
// while a declared size of 1113 is refused in the next test.
std::vector<RequestCase> RequestCases() {
  Bytes echo1112 = ToBytes("x\n");
  const Bytes post1112 = Filled(1112, 3);
  echo1112.insert(echo1112.end(), post1112.begin(), post1112.end());
  return {
      {"EchoWords",
       "internal://diag-echo a b",
       {},
       Result::Success,
       URIDataFormat::Binary,
       WithZero(ToBytes("a b"))},
      {"EchoWordsAndPost", "internal://diag-echo a b", ToBytes("xyz"), Result::Success, URIDataFormat::Binary,
       WithZero(ToBytes("a b\nxyz"))},
      {"EchoPostOnly", "internal://diag-echo", ToBytes("xyz"), Result::Success, URIDataFormat::Binary,
       WithZero(ToBytes("xyz"))},
      {"EchoNothing", "internal://diag-echo", {}, Result::Success, URIDataFormat::Binary, WithZero({})},
      {"InlinePostOf1112Bytes", "internal://diag-echo x", post1112, Result::Success, URIDataFormat::Binary,
       WithZero(echo1112)},
      {"InternalUnknownCommand", "internal://nothing", {}, Result::Unavailable, URIDataFormat::Unknown, {}},
      {"InternalNoWord", "internal://", {}, Result::Unavailable, URIDataFormat::Unknown, {}},
      {"UnknownService", "nosuch://services", {}, Result::Unavailable, URIDataFormat::Unknown, {}},
      {"EmptyServiceName", "://services", {}, Result::Unavailable, URIDataFormat::Unknown, {}},
      {"MissingSeparator", "internal:/services", {}, Result::UriStringParseError, URIDataFormat::Unknown, {}},
      {"ClientInfoWithMoreWords", "client://info more", {}, Result::Unavailable, URIDataFormat::Unknown, {}},
      {"ClientOtherRequest", "client://", {}, Result::Unavailable, URIDataFormat::Unknown, {}},
      {"InfoList",
       "info://list",
       {},
       Result::Success,
       URIDataFormat::Text,
       WithZero(ToBytes("[\"client\"]"))},
      {"InfoGetInfoUnknownName",
       "info://getInfo nosuch",
       {},
       Result::InfoUriSourceNameInvalid,
       URIDataFormat::Unknown,
       {}},
      {"InfoGetInfoWithoutName",
       "info://getInfo",
       {},
       Result::InfoUriSourceNameInvalid,
       URIDataFormat::Unknown,
       {}},
      {"InfoOtherWord", "info://everything", {}, Result::UriInvalidParameters, URIDataFormat::Unknown, {}},
      {"InfoNoWord", "info://", {}, Result::UriInvalidParameters, URIDataFormat::Unknown, {}},
      {"ServiceFailureAfterWriting", "test://fail", {}, Result::Aborted, URIDataFormat::Unknown, {}},
  };
}

// Every case, failing or not, must be answered with exactly sizeof(URIResponsePayload) bytes. All
// cases run on the same session, so an earlier failure must not disturb later requests.
TEST_F(UriOnRouter, RequestsToResultsAndResponses) {
  auto uri = Open(3);
  for (const RequestCase& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    size_t answerSize = 0;
    const URIResponsePayload answer = uri->Request(c.uri, c.post, &answerSize);
    EXPECT_EQ(sizeof(URIResponsePayload), answerSize);
    EXPECT_EQ(c.result, answer.result);
    EXPECT_EQ(c.format, answer.format);
    if (c.result != Result::Success) {
      EXPECT_EQ(0u, answer.blockId);
      continue;
    }
    EXPECT_EQ(c.block, Response(*uri, answer));
  }
}

TEST_F(UriOnRouter, InlinePostDataBeyondItsLimitOrItsMessageIsRefused) {
  auto uri = Open(3);
  // Size fields of 1113 (above the limit) and 1000 with only 10 bytes present.
  for (uint32_t declared : {1113u, 1000u}) {
    SCOPED_TRACE(declared);
    // For 1113, only kMaxInlinePostDataSize bytes are actually encoded, so the message still fits;
    // for 1000, just 10 of the declared bytes are present.
    const size_t present = declared == 1113u ? kMaxInlinePostDataSize : 10;
    const Bytes post = Filled(present, 1);
    Bytes message(kMaxMessageSize);
    // The message is encoded by hand, with block id 0 and the declared size, so the size field can
    // disagree with the bytes that follow. The answer must still decode cleanly, with
    // UriInvalidParameters and no block.
    message.resize(EncodeURIRequest("internal://diag-echo", 0, URIDataFormat::Binary, declared, post.data(),
                                    post.size(), 3, message.data()));
    const Bytes answer = uri->Exchange(message);
    URIResponsePayload response{};
    ASSERT_EQ(Result::Success, DecodeURIResponse(answer.data(), answer.size(), &response));
    EXPECT_EQ(Result::UriInvalidParameters, response.result);
    EXPECT_EQ(0u, response.blockId);
  }
}

struct PostLimitCase {
  const char* uri;
  uint32_t size;
  Result result;
};

TEST_F(UriOnRouter, PostRequestsAgainstEachServicesLimit) {
  auto uri = Open(3);
  const PostLimitCase cases[] = {
      {"internal://diag-echo", 10240, Result::Success},
      {"internal://diag-echo", 10241, Result::UriInvalidPostDataSize},
      {"internal://diag-echo a b", 20000, Result::UriInvalidPostDataSize},
      {"internal://services", 1, Result::UriInvalidPostDataSize},
      {"test://small", 4096, Result::Success},
      {"test://small", 5000, Result::UriInvalidPostDataSize},
      {"test://large", 5000, Result::Success},
      {"test://large", 8193, Result::UriInvalidPostDataSize},
      {"nosuch://large", 1, Result::Unavailable},
      {"test/large", 1, Result::UriStringParseError},
  };
  for (const PostLimitCase& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + " " + std::to_string(c.size));
    const URIPostResponsePayload answer = uri->PostRequest(c.uri, c.size);
    EXPECT_EQ(c.result, answer.result);
    EXPECT_EQ(c.result == Result::Success, answer.blockId != 0);
  }
}

// The full order is: open a post block, push the bytes into it, then send a request naming that
// block id and the same size. The service must see exactly the pushed bytes and echo them back.
TEST_F(UriOnRouter, PushedPostDataReachesTheService) {
  auto uri = Open(3);
  const Bytes data = Filled(5000, 9);
  const URIPostResponsePayload post = uri->PostRequest("test://large", 5000);
  ASSERT_EQ(Result::Success, post.result);
  ASSERT_EQ(Result::Success, uri->Push(post.blockId, data));
  const URIResponsePayload answer = uri->RequestWithBlock("test://large", post.blockId, 5000);
  ASSERT_EQ(Result::Success, answer.result);
  EXPECT_EQ(data, service.lastPost);
  EXPECT_EQ(data, Response(*uri, answer));
  // The post block lived until that request.
  EXPECT_NE(Result::Success, uri->Push(post.blockId, data));
}

// Each case describes one wrong way to use an opened post block.
struct PostBlockCase {
  const char* name;
  bool push;
  int32_t idOffset;  // added to the post block's id in the request
  uint32_t requestSize;
  bool inline_;  // send the request with inline data and no block id
  Result result;
};

TEST_F(UriOnRouter, RequestsNamingABadPostBlockCloseIt) {
  auto uri = Open(3);
  const PostBlockCase cases[] = {
      {"OtherId", true, 1, 100, false, Result::UriInvalidPostDataBlock},
      {"OtherSize", true, 0, 99, false, Result::UriInvalidPostDataBlock},
      {"NothingPushed", false, 0, 100, false, Result::UriInvalidPostDataBlock},
      {"InlineWhileBlockOpen", true, 0, 100, true, Result::UriPendingRequestError},
  };
  const Bytes data = Filled(100, 4);
  for (const PostBlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const URIPostResponsePayload post = uri->PostRequest("test://small", 100);
    ASSERT_EQ(Result::Success, post.result);
    if (c.push) {
      ASSERT_EQ(Result::Success, uri->Push(post.blockId, data));
    }
    const URIResponsePayload answer =
        c.inline_ ? uri->Request("test://small", data)
                  : uri->RequestWithBlock("test://small", post.blockId + c.idOffset, c.requestSize);
    EXPECT_EQ(c.result, answer.result);
    EXPECT_EQ(0u, answer.blockId);
    // Closed: naming it again fails, and it takes no more pushes.
    EXPECT_EQ(Result::UriInvalidPostDataBlock,
              uri->RequestWithBlock("test://small", post.blockId, 100).result);
    EXPECT_NE(Result::Success, uri->Push(post.blockId, data));
  }
}

// The rejected second begin must not replace or spoil the first response, so the block holds only
// "once".
TEST_F(UriOnRouter, ASecondResponseBeginIsRejected) {
  auto uri = Open(3);
  const URIResponsePayload answer = uri->Request("test://twice");
  ASSERT_EQ(Result::Success, answer.result);
  EXPECT_EQ(Result::Rejected, service.secondBegin);
  EXPECT_EQ("once", BlockText(Response(*uri, answer)));
}

// In version 1 and 2 sessions every answer is kLegacyMessageSize bytes. Inline post data is
// ignored, so the echo holds only "a" and its zero. Post requests and unrecognised messages also
// get legacy-size answers.
TEST_F(UriOnRouter, LegacySessionsGet260ByteAnswersAndNoPostData) {
  for (uint16_t version : {1, 2}) {
    SCOPED_TRACE(version);
    auto uri = Open(version);
    size_t answerSize = 0;
    URIResponsePayload answer = uri->Request("internal://diag-echo a", ToBytes("ignored"), &answerSize);
    EXPECT_EQ(kLegacyMessageSize, answerSize);
    ASSERT_EQ(Result::Success, answer.result);
    EXPECT_EQ(WithZero(ToBytes("a")), Response(*uri, answer));
    answer = uri->Request("nosuch://x", {}, &answerSize);
    EXPECT_EQ(kLegacyMessageSize, answerSize);
    EXPECT_EQ(Result::Unavailable, answer.result);
    Bytes message(kMaxMessageSize);
    message.resize(EncodeURIPostRequest("internal://diag-echo", 10, 3, message.data()));
    EXPECT_EQ(kLegacyMessageSize, uri->Exchange(message).size());
    EXPECT_EQ(kLegacyMessageSize, uri->Exchange({9, 0, 0, 0, 1}).size());
  }
}

TEST_F(UriOnRouter, MalformedMessagesGetAnAnswerAndTheSessionGoesOn) {
  auto uri = Open(3);
  // An unrecognised message and a message too short to read both come back unchanged, and the
  // session must remain usable.
  const Bytes unknown = {7, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(unknown, uri->Exchange(unknown));
  const Bytes tooShort = {2};
  EXPECT_EQ(tooShort, uri->Exchange(tooShort));

  // A URI field that fills all 256 bytes, with and without the post fields behind it, and
  // one cut short inside the field.
  for (size_t size : {kLegacyMessageSize + 12, kLegacyMessageSize, size_t{40}}) {
    SCOPED_TRACE(size);
    // Filling with 'a' leaves the URI field without a terminating zero. The sizes are the legacy
    // message with 12 bytes of post fields behind it, the legacy message exactly, and 40 bytes
    // that end inside the field.
    Bytes message(size, 'a');
    message[0] = 1;
    message[1] = message[2] = message[3] = 0;
    const Bytes answer = uri->Exchange(message);
    URIResponsePayload response{};
    ASSERT_EQ(Result::Success, DecodeURIResponse(answer.data(), answer.size(), &response));
    EXPECT_EQ(Result::UriStringParseError, response.result);
    message[0] = 3;  // the same as a post request
    URIPostResponsePayload postResponse{};
    const Bytes postAnswer = uri->Exchange(message);
    ASSERT_EQ(Result::Success, DecodeURIPostResponse(postAnswer.data(), postAnswer.size(), &postResponse));
    EXPECT_EQ(Result::UriStringParseError, postResponse.result);
  }
  // After all the malformed messages, an ordinary request on the same session still succeeds.
  EXPECT_EQ(Result::Success, uri->Request("internal://services").result);
}

// The block count is taken after one successful request. It stays the same through 50 success and
// failure pairs, so each new request's block replaces the previous one. It ends one lower because
// the final request failed and left no block, and the first block can no longer be pulled.
TEST_F(UriOnRouter, EarlierResponseBlocksLeaveTheTransferTable) {
  auto uri = Open(3);
  TransferProtocol::TransferManager* manager = server->GetTransferManager();
  const URIResponsePayload first = uri->Request("internal://diag-echo first");
  ASSERT_EQ(Result::Success, first.result);
  const size_t blocks = manager->GetBlockCount();
  Bytes block;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Result::Success, uri->Request("internal://diag-echo again").result);
    ASSERT_EQ(Result::Unavailable, uri->Request("nosuch://x").result);
  }
  EXPECT_EQ(blocks - 1, manager->GetBlockCount());  // the last one was a failure
  EXPECT_NE(Result::Success, uri->Pull(first.blockId, &block));
  const URIResponsePayload last = uri->Request("internal://diag-echo last");
  // A new successful request after the failures yields a block that can still be pulled.
  EXPECT_EQ(WithZero(ToBytes("last")), Response(*uri, last));
}

std::string ProcessName() {
  // The buffer is zero-filled, so the returned string has an end even if the call writes nothing.
  char name[128] = {};
  Platform::GetProcessName(name, sizeof(name));
  return name;
}

TEST_F(UriOnRouter, ClientServiceDescribesTheChannel) {
  auto uri = Open(3);
  const URIResponsePayload answer = uri->Request("client://info");
  ASSERT_EQ(Result::Success, answer.result);
  EXPECT_EQ(URIDataFormat::Text, answer.format);
  // Transport, client id, process name and process id differ from run to run, so they are read
  // from the live channel and process. The remaining lines are fixed text.
  const std::string expected =
      "--- Client Information ---"
      "\nClient Branch String: 0000000000000000000000000000000000000000"
      "\nClient Available Interface Version: 42.1"
      "\nClient Supported Interface Major Version: 42"
      "\nClient Supported Message Bus Version: 1011"
      "\nClient Transport: " +
      std::string(server->GetTransportName()) + "\nClient Id: " + std::to_string(server->GetClientId()) +
      "\nClient Type: Server\nClient Name: " + ProcessName() +
      "\nClient Description: uri server\nClient Platform: Linux User Mode 64-bit\nClient Process Id: " +
      std::to_string(Platform::GetProcessId());
  EXPECT_EQ(expected, BlockText(Response(*uri, answer)));
}

TEST_F(UriOnRouter, InfoGetInfoClientWritesTheClientInformation) {
  auto uri = Open(3);
  const URIResponsePayload answer = uri->Request("info://getInfo client");
  ASSERT_EQ(Result::Success, answer.result);
  const std::string expected =
      "{\"version\":1,\"value\":{\"branch\":\"0000000000000000000000000000000000000000\","
      "\"interfaceVersion\":{\"available\":42,\"supported\":42},\"busVersion\":1011,\"transport\":\"" +
      std::string(server->GetTransportName()) + "\",\"id\":" + std::to_string(server->GetClientId()) +
      ",\"name\":\"" + ProcessName() +
      "\",\"description\":\"uri server\",\"processId\":" + std::to_string(Platform::GetProcessId()) +
      ",\"platform\":\"Linux User Mode 64-bit\",\"type\":\"Server\","
      "\"protocols\":[\"transfer\",{\"minVersion\":1,\"maxVersion\":2},\"uri\",{\"minVersion\":1,"
      "\"maxVersion\":3}],"
      "\"status\":{\"developerModeEnabled\":true,\"deviceHaltOnConnectEnabled\":false,\"gpuCrashEnabled\":"
      "true,"
      "\"pipelineDumpsEnabled\":false,\"platformHaltOnConnectEnabled\":false}}}";
  EXPECT_EQ(expected, BlockText(Response(*uri, answer)));

  const URIResponsePayload all = uri->Request("info://all");
  ASSERT_EQ(Result::Success, all.result);
  EXPECT_EQ("{\"client\":" + expected + "}", BlockText(Response(*uri, all)));

  // The name repeats the built-in "client" source, so registration must fail however the other
  // fields are set.
  InfoURIService::InfoSource again{"client", 2, [](IStructuredWriter*, void*) {}, nullptr};
  EXPECT_EQ(Result::InfoUriSourceAlreadyRegistered, server->GetInfoService()->RegisterInfoSource(again));
}

TEST(UriRouterHost, TheInternalClientAnswersInfoRequests) {
  Testing::TestRouter router;
  ASSERT_TRUE(router.IsRunning());
  Testing::ChannelOptions options;
  options.port = router.Port();
  Testing::ChannelPtr tool = Testing::CreateRegisteredChannel(options);
  ASSERT_TRUE(tool);
  // The router host's own internal connection is a client with a URI server. Its id is read
  // directly from the host rather than found through discovery.
  const ClientId internalId = ToMsgChannel(router.Host()->GetInternalConnection())->GetClientId();
  UriTool uri(*tool, internalId, 3);
  ASSERT_TRUE(uri.IsConnected());
  const URIResponsePayload answer = uri.Request("info://getInfo client");
  ASSERT_EQ(Result::Success, answer.result);
  Bytes block;
  ASSERT_EQ(Result::Success, uri.Pull(answer.blockId, &block));
  EXPECT_NE(std::string::npos, BlockText(block).find("\"description\":\"tkRouter Internal Client\""))
      << BlockText(block);
}

}  // namespace
}  // namespace Tarvek::URIProtocol
