// The request context and the built-in services, run against a real response block; the
// server's service table without a channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocols/transfer_manager.h"
#include "protocols/uri_server.h"
#include "protocols/uri_services.h"

namespace Tarvek::URIProtocol {
namespace {

using Bytes = std::vector<uint8_t>;
using TransferProtocol::ServerBlock;

// Exercises the URI request context, the internal, client and info services, and the server's
// service table, with no channel involved. Request runs one service call: it begins a context on a
// fresh ServerBlock with the arguments and optional post data, calls HandleRequest, reads the
// response format before End, then copies the block's bytes out. ContextTest keeps one open
// context and block so it can check writer state step by step. ToBytes builds expected buffers and
// appends a zero byte unless zero is false; post data is built with zero false.
Bytes ToBytes(const std::string& text, bool zero = true) {
  Bytes bytes(text.begin(), text.end());
  if (zero) bytes.push_back(0);
  return bytes;
}

// One request through a context into a fresh block.
class Request {
 public:
  // postData points into post before post is moved into m_post. Moving a std::vector keeps its
  // heap buffer, so the pointer stays valid for the whole call. Empty post data is passed as a
  // null pointer with size zero.
  Request(IService& service, std::string arguments, Bytes post = {}) : m_arguments(std::move(arguments)) {
    m_block = SharedPointer<ServerBlock>::Create(GenericAllocCb, GenericAllocCb, 1u);
    const PostDataInfo postData{post.empty() ? nullptr : post.data(), static_cast<uint32_t>(post.size()),
                                URIDataFormat::Binary};
    m_post = std::move(post);
    // Begin receives a pointer into m_arguments, which is a member so the text outlives the
    // request.
    m_context.Begin(m_arguments.data(), URIDataFormat::Unknown, m_block, postData);
    result = service.HandleRequest(&m_context);
    // The format is read after the handler returns but before End closes the request.
    format = m_context.GetResponseDataFormat();
    m_context.End(result);
    // Copies the block's full contents, including any trailing zero the response left.
    bytes.assign(m_block->GetBlockData(), m_block->GetBlockData() + m_block->GetBlockDataSize());
  }

  // Public results of the single request made in the constructor.
  Result result;
  URIDataFormat format;
  Bytes bytes;

 private:
  // These members keep the argument text and the post bytes alive while the context uses them.
  std::string m_arguments;
  Bytes m_post;
  SharedPointer<ServerBlock> m_block;
  URIRequestContext m_context;
};

// SetUp begins a request with "args", so each test starts with an open context and an empty block.
// The argument array is a fixture member so it outlives the context.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    block = SharedPointer<ServerBlock>::Create(GenericAllocCb, GenericAllocCb, 1u);
    context.Begin(arguments, URIDataFormat::Unknown, block, PostDataInfo{});
  }
  // Returns the block's bytes as a string of the block's full size, so an embedded or trailing
  // zero is kept.
  std::string Contents() const {
    return std::string(reinterpret_cast<const char*>(block->GetBlockData()), block->GetBlockDataSize());
  }

  char arguments[8] = "args";
  SharedPointer<ServerBlock> block;
  URIRequestContext context;
};

// A null out-pointer is refused with UriInvalidParameters and does not use up the request's single
// response. After a JSON response begins, the format reads as Text, and every later Begin of any
// kind is Rejected, even once the writer has ended. End resets the state to None.
TEST_F(ContextTest, OneResponsePerRequestWithItsFormat) {
  IByteWriter* bytes = nullptr;
  ITextWriter* text = nullptr;
  IStructuredWriter* json = nullptr;
  EXPECT_EQ(Result::UriInvalidParameters, context.BeginTextResponse(nullptr));
  ASSERT_EQ(Result::Success, context.BeginJsonResponse(&json));
  EXPECT_EQ(URIDataFormat::Text, context.GetResponseDataFormat());
  EXPECT_EQ(Result::Rejected, context.BeginByteResponse(&bytes));
  EXPECT_EQ(Result::Rejected, context.BeginTextResponse(&text));
  EXPECT_EQ(Result::Rejected, context.BeginJsonResponse(&json));
  json->BeginList();
  json->EndList();
  EXPECT_EQ(Result::Success, json->End());
  EXPECT_EQ(ResponseState::Ended, context.GetResponseState());
  EXPECT_EQ(Result::Rejected, context.BeginByteResponse(&bytes));
  context.End(Result::Success);
  EXPECT_EQ(ResponseState::None, context.GetResponseState());
  // The ended JSON writer left "[]" followed by a zero byte.
  EXPECT_EQ(std::string("[]\0", 3), Contents());

  // The same context and block can begin a new request after End. A byte response then reports
  // Binary.
  context.Begin(arguments, URIDataFormat::Unknown, block, PostDataInfo{});
  ASSERT_EQ(Result::Success, context.BeginByteResponse(&bytes));
  EXPECT_EQ(URIDataFormat::Binary, context.GetResponseDataFormat());
}

// A null source with a non-zero length puts the byte writer into error, and every later write
// fails. Bytes written before the error stay in the block, here "ab" with no trailing zero. The
// first End reports the stored error.
TEST_F(ContextTest, ByteWriterKeepsItsFirstError) {
  IByteWriter* writer = nullptr;
  ASSERT_EQ(Result::Success, context.BeginByteResponse(&writer));
  EXPECT_EQ(Result::Success, writer->WriteBytes("ab", 2));
  EXPECT_EQ(Result::Error, writer->WriteBytes(nullptr, 1));
  EXPECT_EQ(Result::Error, writer->WriteBytes("cd", 2));
  EXPECT_EQ(Result::Error, writer->End());
  EXPECT_EQ("ab", Contents());
  // The error was handed back once; the next End ends the response.
  EXPECT_EQ(Result::Success, writer->End());
  EXPECT_EQ(ResponseState::Ended, context.GetResponseState());
  // Once the response has ended, a further End is an Error.
  EXPECT_EQ(Result::Error, writer->End());
}

// Ending the request with a failure while a text writer is still open ends that writer. Its
// partial text stays in the block with the zero byte, and the state returns to None.
TEST_F(ContextTest, AFailedRequestHasItsOpenWriterEnded) {
  ITextWriter* writer = nullptr;
  ASSERT_EQ(Result::Success, context.BeginTextResponse(&writer));
  writer->Write("partial");
  context.End(Result::Aborted);
  EXPECT_EQ(ResponseState::None, context.GetResponseState());
  EXPECT_EQ(std::string("partial\0", 8), Contents());
}

// One diag-echo scenario. The expected value is compared through ToBytes, which appends the zero
// byte.
struct EchoCase {
  const char* name;
  std::string arguments;
  std::string post;
  std::string expected;  // without the zero byte
};

// diag-echo rejoins argument words with single spaces and appends post data after a newline when
// both are present. Each word is cut to 256 characters, so a 300-character word followed by "z"
// comes back as 256 'w' characters, a space and "z".
TEST(InternalServiceTest, DiagEchoWordsAndPostData) {
  InternalService service;
  const EchoCase cases[] = {
      {"Words", "diag-echo a b", "", "a b"},
      {"WordsAndPost", "diag-echo a b", "xyz", "a b\nxyz"},
      {"PostOnly", "diag-echo", "xyz", "xyz"},
      {"Nothing", "diag-echo", "", ""},
      {"DoubledSpaces", "diag-echo  a   b ", "", "a b"},
      {"LongWordCut", "diag-echo " + std::string(300, 'w') + " z", "", std::string(256, 'w') + " z"},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Post data is passed without a zero, so its length equals the text length.
    const Request request(service, c.arguments, ToBytes(c.post, false));
    EXPECT_EQ(Result::Success, request.result);
    EXPECT_EQ(URIDataFormat::Binary, request.format);
    EXPECT_EQ(ToBytes(c.expected), request.bytes);
  }
}

// Init refuses a null listing callback, and "services" stays Unavailable until Init succeeds.
TEST(InternalServiceTest, ServicesComeFromTheListingCallback) {
  InternalService service;
  EXPECT_EQ(Result::InvalidParameter, service.Init({nullptr, nullptr}));
  EXPECT_EQ(Result::Unavailable, Request(service, "services").result);

  // A static lets the capture-less lambda read the result chosen by each step, while it still
  // converts to the callback's function-pointer type.
  static Result s_listResult;
  const InternalService::InitInfo info = {nullptr, [](void*, ServiceList* list) {
                                            RegisteredService entry{"one", 3};
                                            EXPECT_TRUE(list->EmplaceBack(entry));
                                            return s_listResult;
                                          }};
  ASSERT_EQ(Result::Success, service.Init(info));
  s_listResult = Result::Success;
  const Request listed(service, "services");
  EXPECT_EQ(Result::Success, listed.result);
  // The one entry the callback appended is written as a JSON object, followed by the zero byte.
  EXPECT_EQ(ToBytes("{\"Services\":[{\"Name\":\"one\",\"Version\":3}]}"), listed.bytes);

  // A failure returned by the callback is passed through unchanged, and nothing is written to the
  // block.
  s_listResult = Result::InsufficientMemory;
  const Request failed(service, "services");
  EXPECT_EQ(Result::InsufficientMemory, failed.result);
  EXPECT_TRUE(failed.bytes.empty());

  // Only exact command words match. An empty string, a prefix, a different case and a longer word
  // are all Unavailable.
  for (const char* other : {"", "service", "Services", "diag-echo2"}) {
    EXPECT_EQ(Result::Unavailable, Request(service, other).result) << other;
  }
}

// Post data is allowed only when the first word is diag-echo. Other commands, an empty string and
// null all give a limit of zero.
TEST(InternalServiceTest, PostSizeLimitOnlyForDiagEcho) {
  InternalService service;
  EXPECT_EQ(InternalService::kPostSizeLimit, service.QueryPostSizeLimit("diag-echo"));
  EXPECT_EQ(InternalService::kPostSizeLimit, service.QueryPostSizeLimit("diag-echo a b"));
  EXPECT_EQ(0u, service.QueryPostSizeLimit("services"));
  EXPECT_EQ(0u, service.QueryPostSizeLimit(""));
  EXPECT_EQ(0u, service.QueryPostSizeLimit(nullptr));
}

// A ClientURIService that has never been bound answers Unavailable.
TEST(ClientServiceTest, UnboundRefusesEverything) {
  ClientURIService service;
  EXPECT_EQ(Result::Unavailable, Request(service, "info").result);
}

// Info source callback that writes key "n" with the uint32_t that userdata points to.
void WriteNumber(IStructuredWriter* writer, void* userdata) {
  writer->KeyAndValue("n", *static_cast<uint32_t*>(userdata));
}

// Covers InfoService registration rules, then each request form against the single source "a" that
// has value 7.
TEST(InfoServiceTest, SourcesAndRequests) {
  InfoURIService::InfoService service;
  uint32_t seven = 7;
  // A source with a null callback is refused.
  EXPECT_EQ(Result::InfoUriSourceCallbackInvalid, service.RegisterInfoSource({"a", 1, nullptr, nullptr}));
  ASSERT_EQ(Result::Success, service.RegisterInfoSource({"a", 1, &WriteNumber, &seven}));
  // A second registration under an existing name is refused even when its version differs.
  EXPECT_EQ(Result::InfoUriSourceAlreadyRegistered,
            service.RegisterInfoSource({"a", 2, &WriteNumber, &seven}));
  // Names are told apart over 64 characters.
  const std::string long64(64, 'n');
  ASSERT_EQ(Result::Success, service.RegisterInfoSource({long64.c_str(), 1, &WriteNumber, &seven}));
  EXPECT_EQ(Result::InfoUriSourceAlreadyRegistered,
            service.RegisterInfoSource({(long64 + "x").c_str(), 1, &WriteNumber, &seven}));
  // Removing the long name leaves only "a", so "list" and "all" below show one source.
  service.UnregisterInfoSource(long64.c_str());

  struct Case {
    const char* arguments;
    Result result;
    std::string json;
  };
  // Words after the source name are ignored. A missing or unknown name gives
  // InfoUriSourceNameInvalid, and an unknown command gives UriInvalidParameters. None of these
  // failures writes anything.
  const Case cases[] = {
      {"getInfo a", Result::Success, "{\"version\":1,\"value\":{\"n\":7}}"},
      {"getInfo a ignored", Result::Success, "{\"version\":1,\"value\":{\"n\":7}}"},
      {"all", Result::Success, "{\"a\":{\"version\":1,\"value\":{\"n\":7}}}"},
      {"list", Result::Success, "[\"a\"]"},
      {"getInfo b", Result::InfoUriSourceNameInvalid, ""},
      {"getInfo", Result::InfoUriSourceNameInvalid, ""},
      {"get", Result::UriInvalidParameters, ""},
      {"", Result::UriInvalidParameters, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Request request(service, c.arguments);
    EXPECT_EQ(c.result, request.result);
    // An empty expectation means the block stays completely empty, without even a zero byte.
    EXPECT_EQ(c.json.empty() ? Bytes{} : ToBytes(c.json), request.bytes);
  }

  // After clearing, "list" gives an empty array and "all" gives an empty object.
  service.ClearInfoSources();
  EXPECT_EQ(ToBytes("[]"), Request(service, "list").bytes);
  EXPECT_EQ(ToBytes("{}"), Request(service, "all").bytes);
}

// Stub service with a fixed name and post limit. HandleRequest returns Aborted, so a result of
// Aborted shows that a request reached it.
class NamedService final : public IService {
 public:
  NamedService(const char* name, size_t limit) : m_name(name), m_limit(limit) {}
  const char* GetName() const override { return m_name; }
  uint16_t GetVersion() const override { return 2; }
  Result HandleRequest(IURIRequestContext*) override { return Result::Aborted; }
  size_t QueryPostSizeLimit(const char*) const override { return m_limit; }

 private:
  const char* m_name;
  size_t m_limit;
};

// The server is built with a null channel, so only its service table and validation are checked
// here.
TEST(URIServerTest, ServiceTable) {
  URIServer server(nullptr);
  NamedService a("a", 4096);
  NamedService sameName("a", 0);
  EXPECT_EQ(Result::InvalidParameter, server.RegisterService(nullptr));
  ASSERT_EQ(Result::Success, server.RegisterService(&a));
  // A second service with an existing name is refused even though it is a different object.
  EXPECT_EQ(Result::EntryExists, server.RegisterService(&sameName));

  ServiceList list;
  EXPECT_EQ(Result::InvalidParameter, URIServer::QueryRegisteredServices(&server, nullptr));
  ASSERT_EQ(Result::Success, URIServer::QueryRegisteredServices(&server, &list));
  std::vector<std::string> names;
  for (const RegisteredService& entry : list) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  // The server lists its own "internal" service next to "a". The names are sorted because the
  // listing order is not checked.
  EXPECT_EQ((std::vector<std::string>{"a", "internal"}), names);

  struct Case {
    const char* name;
    size_t size;
    Result result;
  };
  // The post limit is inclusive: 4096 bytes pass against a limit of 4096, and 4097 fail. The
  // internal service's limit for empty arguments is zero. Unknown and null names are Unavailable.
  const Case cases[] = {
      {"a", 4096, Result::Success},     {"a", 4097, Result::UriInvalidPostDataSize},
      {"internal", 0, Result::Success}, {"internal", 1, Result::UriInvalidPostDataSize},
      {"b", 0, Result::Unavailable},    {nullptr, 0, Result::Unavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, server.ValidatePostRequest(c.name, "", c.size))
        << (c.name ? c.name : "null") << c.size;
  }
  // The context pointer is handed straight to the handler. Aborted shows that the call reached
  // NamedService.
  EXPECT_EQ(Result::Aborted, server.ServiceRequest("a", nullptr));
  EXPECT_EQ(Result::Unavailable, server.ServiceRequest("b", nullptr));

  EXPECT_EQ(Result::Success, server.UnregisterService(&a));
  // Unregistering a service that is no longer registered is an Error.
  EXPECT_EQ(Result::Error, server.UnregisterService(&a));
  EXPECT_EQ(Result::InvalidParameter, server.UnregisterService(nullptr));
  EXPECT_EQ(Result::Unavailable, server.ServiceRequest("a", nullptr));
}

}  // namespace
}  // namespace Tarvek::URIProtocol
