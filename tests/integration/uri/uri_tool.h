#pragma once
// A tool's side of the URI protocol for tests: raw requests over one session (so malformed
// and legacy messages can be sent as they are) and pulls and pushes of transfer blocks.

#include <cstdint>
#include <string>
#include <vector>

#include "channel/msg_channel.h"
#include "protocols/transfer_client.h"
#include "protocols/uri_protocol.h"

namespace Tarvek::Testing {

using Bytes = std::vector<uint8_t>;

class UriTool {
 public:
  // Opens a URI session of exactly `version` and a transfer session to `server`.
  UriTool(IMsgChannel& tool, ClientId server, uint16_t version);

  bool IsConnected() const { return m_session && m_transferConnected; }
  uint16_t Version() const { return m_version; }

  // Sends the payload as it is and returns the next answer (empty on time-out).
  Bytes Exchange(const Bytes& payload);
  // A request with inline post data; *outAnswerSize gets the answer's payload size.
  URIProtocol::URIResponsePayload Request(const std::string& uri, const Bytes& inlineData = {},
                                          size_t* outAnswerSize = nullptr);
  URIProtocol::URIPostResponsePayload PostRequest(const std::string& uri, uint32_t size);
  // A request naming a pushed post block.
  URIProtocol::URIResponsePayload RequestWithBlock(const std::string& uri, uint32_t blockId, uint32_t size);

  Result Pull(uint32_t blockId, Bytes* out);
  Result Push(uint32_t blockId, const Bytes& data);

 private:
  SharedPointer<ISession> m_session;
  TransferProtocol::TransferClient m_transfer;
  bool m_transferConnected = false;
  uint16_t m_version;
};

// The text of a zero-terminated response block, without its zero.
std::string BlockText(const Bytes& block);

}  // namespace Tarvek::Testing
