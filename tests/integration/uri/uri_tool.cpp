/*
 * Drives the tool side of a URI test: the constructor opens one URI session at a fixed version
 * plus a transfer connection, and both must succeed for IsConnected. Request, PostRequest and
 * RequestWithBlock encode a message, pass it through Exchange, then decode the answer. Pull and
 * Push move block contents over the transfer client, typically before or after a request that
 * names the same block id.
 */
#include "tests/integration/uri/uri_tool.h"

#include <chrono>

#include "testing/channel/channel_test_support.h"

namespace Tarvek::Testing {

using namespace URIProtocol;  // NOLINT

namespace {
// Total time budget for one exchange or connection attempt.
constexpr uint32_t kWaitMs = 10000;
// Per-call timeout, so NotReady results are retried until the total budget runs out.
constexpr uint32_t kStepMs = 100;
}  // namespace

// The session's minimum and maximum version are both `version`, so no other version is negotiated.
UriTool::UriTool(IMsgChannel& tool, ClientId server, uint16_t version)
    : m_transfer(&tool), m_version(version) {
  m_session = OpenSession(tool, server, static_cast<uint8_t>(Protocol::URI), version, version, kWaitMs);
  m_transferConnected = m_transfer.Connect(server, kWaitMs) == Result::Success;
}

Bytes UriTool::Exchange(const Bytes& payload) {
  if (!m_session) return {};
  // One deadline covers both loops, so sending and receiving together take at most 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  Result result;
  do {
    result = m_session->Send(static_cast<uint32_t>(payload.size()), payload.data(), kStepMs);
  } while (result == Result::NotReady && std::chrono::steady_clock::now() < deadline);
  if (result != Result::Success) return {};
  Bytes answer(URIProtocol::kMaxMessageSize);
  uint32_t size = 0;
  do {
    result = m_session->Receive(URIProtocol::kMaxMessageSize, answer.data(), &size, kStepMs);
  } while (result == Result::NotReady && std::chrono::steady_clock::now() < deadline);
  // A failed or timed-out receive yields an empty answer.
  answer.resize(result == Result::Success ? size : 0);
  return answer;
}

// Block id 0 marks that the post data travels inline in this message.
URIResponsePayload UriTool::Request(const std::string& uri, const Bytes& inlineData, size_t* outAnswerSize) {
  Bytes message(URIProtocol::kMaxMessageSize);
  message.resize(EncodeURIRequest(uri.c_str(), 0, URIDataFormat::Binary,
                                  static_cast<uint32_t>(inlineData.size()), inlineData.data(),
                                  inlineData.size(), m_version, message.data()));
  const Bytes answer = Exchange(message);
  if (outAnswerSize != nullptr) *outAnswerSize = answer.size();
  URIResponsePayload response{};
  // Preset to Error so an empty or undecodable answer is not read as success.
  response.result = Result::Error;
  TK_UNHANDLED_RESULT(DecodeURIResponse(answer.data(), answer.size(), &response));
  return response;
}

URIPostResponsePayload UriTool::PostRequest(const std::string& uri, uint32_t size) {
  Bytes message(URIProtocol::kMaxMessageSize);
  message.resize(EncodeURIPostRequest(uri.c_str(), size, m_version, message.data()));
  const Bytes answer = Exchange(message);
  URIPostResponsePayload response{};
  response.result = Result::Error;
  TK_UNHANDLED_RESULT(DecodeURIPostResponse(answer.data(), answer.size(), &response));
  return response;
}

URIResponsePayload UriTool::RequestWithBlock(const std::string& uri, uint32_t blockId, uint32_t size) {
  Bytes message(URIProtocol::kMaxMessageSize);
  // No inline bytes; `size` gives the length of the block pushed beforehand.
  message.resize(EncodeURIRequest(uri.c_str(), blockId, URIDataFormat::Binary, size, nullptr, 0, m_version,
                                  message.data()));
  const Bytes answer = Exchange(message);
  URIResponsePayload response{};
  response.result = Result::Error;
  TK_UNHANDLED_RESULT(DecodeURIResponse(answer.data(), answer.size(), &response));
  return response;
}

Result UriTool::Pull(uint32_t blockId, Bytes* out) {
  size_t size = 0;
  Result result = m_transfer.RequestPullTransfer(blockId, &size);
  out->assign(size, 0);
  size_t offset = 0;
  // Each read may return fewer bytes than asked, so reading repeats until the buffer announced by
  // RequestPullTransfer is full or a call fails.
  while (result == Result::Success && offset < size) {
    size_t read = 0;
    result = m_transfer.ReadPullTransferData(out->data() + offset, size - offset, &read);
    offset += read;
  }
  return result;
}

Result UriTool::Push(uint32_t blockId, const Bytes& data) {
  Result result = m_transfer.RequestPushTransfer(blockId, data.size());
  if (result == Result::Success) result = m_transfer.WritePushTransferData(data.data(), data.size());
  // The push is closed only after request and write both succeed; otherwise their failure is
  // returned.
  return (result == Result::Success) ? m_transfer.ClosePushTransfer() : result;
}

std::string BlockText(const Bytes& block) {
  // Example: {'o','k',0} gives "ok"; {'o','k'} gives "<not terminated>".
  if (block.empty() || block.back() != 0) return "<not terminated>";
  return std::string(block.begin(), block.end() - 1);
}

}  // namespace Tarvek::Testing
