/*
 * Drives the tool side of the event protocol over one session. Requests go out through SendRaw,
 * and Request then waits by calling Pump, which sorts each incoming message. Event data updates
 * feed the optional EventStreamParser, and everything else is queued in m_answers until a Request
 * takes the first one whose first byte matches its answer id. Answers that carry a block id are
 * followed by PullBlock or PushBlock, which move the block through a separate transfer client
 * connected to the same server. Every call that uses the session returns Error until Open has
 * succeeded.
 */
#include "testing/events/event_tool.h"

#include <algorithm>

#include "platform/clock.h"
#include "protocols/transfer_client.h"

namespace Tarvek::Testing {

using namespace EventProtocol;

// Bytes are counted even after the stream broke, so BytesSeen keeps growing while parsing has
// stopped for good.
void EventStreamParser::Append(std::span<const uint8_t> bytes) {
  m_bytesSeen += bytes.size();
  if (m_broken) return;
  m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
  for (;;) {
    DecodedToken token;
    size_t consumed = 0;
    // Decoding starts at m_offset, the first byte not yet turned into a token; NotReady means the
    // rest is a partial token that waits for more bytes.
    const Result result =
        DecodeToken({m_buffer.data() + m_offset, m_buffer.size() - m_offset}, token, consumed);
    if (result == Result::NotReady) break;
    if (result != Result::Success) {
      // Any other failure stops parsing permanently, and later Appends only count bytes.
      m_broken = true;
      return;
    }
    m_onToken(token);
    m_offset += consumed;
  }
  // Keep the unread tail at the front so the buffer stays as small as one token.
  if (m_offset > (1u << 20) || m_offset == m_buffer.size()) {
    // Example: if 2 MiB were consumed and 10 bytes of a partial token remain, the 2 MiB are erased
    // and the 10 bytes move to the front.
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<ptrdiff_t>(m_offset));
    m_offset = 0;
  }
}

Result EventTool::Open(uint32_t timeoutMs) {
  EstablishSessionInfo info{static_cast<uint8_t>(kProtocol), kMinVersion, kMaxVersion, m_server,
                            "event tool"};
  SharedPointer<ISession> session;
  Result result = m_channel.EstablishSessionForClient(&session, info);
  // The session is kept only if it both was established and connected, so a failed Open leaves
  // m_session as it was.
  if (result == Result::Success) result = session->WaitForConnection(timeoutMs);
  if (result == Result::Success) m_session = std::move(session);
  return result;
}

Result EventTool::SendRaw(const std::vector<uint8_t>& payload) {
  if (m_session.IsNull()) return Result::Error;
  // The send timeout here is fixed at 1000 and does not take the caller's timeout.
  return m_session->Send(static_cast<uint32_t>(payload.size()), payload.data(), 1000);
}

Result EventTool::Pump(uint32_t timeoutMs) {
  if (m_session.IsNull()) return Result::Error;
  uint8_t payload[kMaxPayloadSize];
  uint32_t size = 0;
  const Result result = m_session->Receive(sizeof(payload), payload, &size, timeoutMs);
  if (result != Result::Success) return result;
  std::span<const uint8_t> data;
  // A message that decodes as event data goes to the parser, and any other message, malformed or
  // not, is queued as a possible answer.
  if (DecodeEventDataUpdate({payload, size}, data) == Result::Success) {
    ++m_eventDataMessages;
    if (m_parser != nullptr) m_parser->Append(data);
  } else {
    m_answers.emplace_back(payload, payload + size);
  }
  return Result::Success;
}

Result EventTool::Request(const std::vector<uint8_t>& payload, EventMessage answerId,
                          std::vector<uint8_t>* outAnswer, uint32_t timeoutMs) {
  Result result = SendRaw(payload);
  if (result != Result::Success) return result;
  // The deadline is taken after the send, so the send time does not count against the wait.
  const uint64_t deadline = Platform::GetCurrentTimeInMs() + timeoutMs;
  for (;;) {
    for (auto it = m_answers.begin(); it != m_answers.end(); ++it) {
      // Answers are matched on their first byte alone, and the oldest match wins; the others stay
      // for later requests.
      if (!it->empty() && (*it)[0] == static_cast<uint8_t>(answerId)) {
        *outAnswer = std::move(*it);
        m_answers.erase(it);
        return Result::Success;
      }
    }
    const uint64_t now = Platform::GetCurrentTimeInMs();
    if (now >= deadline) return Result::NotReady;
    // Each wait is capped at 100. Example: with 250 left, the waits are 100, 100 and 50. A
    // NotReady from Pump just loops back to the deadline check.
    result = Pump(static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 100)));
    if (result != Result::Success && result != Result::NotReady) return result;
  }
}

Result EventTool::PullBlock(uint32_t blockId, std::vector<uint8_t>* outBytes, uint32_t timeoutMs) {
  // A fresh transfer client is used per call, and Disconnect runs on every path, even after
  // Connect failed.
  TransferProtocol::TransferClient client(&m_channel);
  Result result = client.Connect(m_server, timeoutMs);
  size_t size = 0;
  if (result == Result::Success) result = client.RequestPullTransfer(blockId, &size);
  if (result == Result::Success) {
    outBytes->resize(size);
    size_t done = 0;
    // Reading repeats until size bytes have arrived or a read fails.
    while (result == Result::Success && done < size) {
      size_t read = 0;
      result = client.ReadPullTransferData(outBytes->data() + done, size - done, &read);
      done += read;
    }
  }
  client.Disconnect();
  return result;
}

Result EventTool::PushBlock(uint32_t blockId, const std::vector<uint8_t>& bytes, uint32_t timeoutMs) {
  TransferProtocol::TransferClient client(&m_channel);
  Result result = client.Connect(m_server, timeoutMs);
  // Each push step runs only if the previous one succeeded.
  if (result == Result::Success) result = client.RequestPushTransfer(blockId, bytes.size());
  if (result == Result::Success) result = client.WritePushTransferData(bytes.data(), bytes.size());
  if (result == Result::Success) result = client.ClosePushTransfer();
  client.Disconnect();
  return result;
}

Result EventTool::QueryProviders(Result* outResult, std::vector<ProviderListEntry>* outProviders,
                                 uint32_t timeoutMs) {
  std::vector<uint8_t> request(kMaxPayloadSize);
  // The request is encoded into a buffer of maximum payload size, then trimmed to the length
  // EncodeRequest returns.
  request.resize(EncodeRequest(EventMessage::QueryProvidersRequest, request));
  std::vector<uint8_t> answer;
  Result result = Request(request, EventMessage::QueryProvidersResponse, &answer, timeoutMs);
  uint32_t blockId = 0;
  if (result == Result::Success) {
    result = DecodeBlockResponse(answer, EventMessage::QueryProvidersResponse, *outResult, blockId);
  }
  // A server refusal comes back through *outResult while Success is returned, and then no block is
  // pulled.
  if (result != Result::Success || *outResult != Result::Success) return result;
  std::vector<uint8_t> list;
  result = PullBlock(blockId, &list, timeoutMs);
  if (result != Result::Success) return result;
  ProviderListReader reader(list);
  QueryProvidersResponseHeader header;
  if (reader.Begin(header) != Result::Success) return Result::Error;
  outProviders->clear();
  for (;;) {
    ProviderListEntry entry{};
    std::span<const uint8_t> state, description;
    const Result next = reader.Next(entry.header, state, description);
    if (next == Result::EndOfStream) break;
    if (next != Result::Success) return Result::Error;
    // State bytes are counted in 4-byte words; for example, 12 bytes give 3.
    entry.eventStateWords = state.size() / 4;
    outProviders->push_back(entry);
  }
  // The entries read must match numProviders from the list header, or the whole list counts as
  // broken.
  return outProviders->size() == header.numProviders ? Result::Success : Result::Error;
}

Result EventTool::AllocateProviderUpdates(Result* outResult, uint32_t* outBlockId, uint32_t timeoutMs) {
  std::vector<uint8_t> request(kMaxPayloadSize);
  request.resize(EncodeRequestWithU32(EventMessage::AllocateProviderUpdatesRequest, 0, request));
  std::vector<uint8_t> answer;
  Result result = Request(request, EventMessage::AllocateProviderUpdatesResponse, &answer, timeoutMs);
  if (result == Result::Success) {
    result =
        DecodeBlockResponse(answer, EventMessage::AllocateProviderUpdatesResponse, *outResult, *outBlockId);
  }
  return result;
}

Result EventTool::ApplyProviderUpdates(Result* outResult, uint32_t timeoutMs) {
  std::vector<uint8_t> request(kMaxPayloadSize);
  request.resize(EncodeRequest(EventMessage::ApplyProviderUpdatesRequest, request));
  std::vector<uint8_t> answer;
  Result result = Request(request, EventMessage::ApplyProviderUpdatesResponse, &answer, timeoutMs);
  if (result == Result::Success) {
    result = DecodeResultResponse(answer, EventMessage::ApplyProviderUpdatesResponse, *outResult);
  }
  return result;
}

Result EventTool::Subscribe(uint32_t providerId, Result* outResult, uint32_t timeoutMs) {
  std::vector<uint8_t> request(kMaxPayloadSize);
  request.resize(EncodeRequestWithU32(EventMessage::SubscribeToProviderRequest, providerId, request));
  std::vector<uint8_t> answer;
  Result result = Request(request, EventMessage::SubscribeToProviderResponse, &answer, timeoutMs);
  if (result == Result::Success) {
    result = DecodeResultResponse(answer, EventMessage::SubscribeToProviderResponse, *outResult);
  }
  return result;
}

Result EventTool::Unsubscribe() {
  std::vector<uint8_t> request(kMaxPayloadSize);
  request.resize(EncodeRequest(EventMessage::UnsubscribeFromProviderRequest, request));
  // No answer is awaited here; any reply is queued by a later Pump like any other non-event
  // message.
  return SendRaw(request);
}

void EventTool::AppendUpdate(std::vector<uint8_t>& block, uint32_t providerId, bool enable,
                             uint32_t dataSize) {
  uint8_t header[sizeof(ProviderUpdateHeader)];
  // Each update is a header followed by dataSize filler bytes of 0xAB, and the header's last field
  // is value-initialised.
  EncodeProviderUpdateHeader({providerId, dataSize, static_cast<uint8_t>(enable ? 1 : 0), {}}, header);
  block.insert(block.end(), header, header + sizeof(header));
  block.insert(block.end(), dataSize, 0xAB);
}

}  // namespace Tarvek::Testing
