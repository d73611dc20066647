#pragma once
// The tool side of the transfer protocol: one client session to a peer's transfer server, over
// which it pulls closed blocks and pushes into open ones, one transfer at a time.
//
// Pull: RequestPullTransfer → ReadPullTransferData until the announced size is read (the last
// read also checks the server's CRC) or AbortPullTransfer. Push: RequestPushTransfer →
// WritePushTransferData → ClosePushTransfer. A transfer that fails on the session leaves the
// client in an error state until it reconnects.
//
// Threads: one thread uses a client at a time. Each send or receive attempt waits
// g_timeoutConstants.communicationTimeoutInMs and is retried while NotReady for up to
// retryTimeoutInMs.

#include <cstddef>
#include <cstdint>

#include "channel/protocol_server.h"
#include "channel/session.h"
#include "platform/result.h"
#include "protocols/transfer_protocol.h"

namespace Tarvek::TransferProtocol {

class TransferClient final : public LegacyProtocolClient {
 public:
  explicit TransferClient(IMsgChannel* channel, uint16_t minVersion = kMinVersion,
                          uint16_t maxVersion = kMaxVersion);
  ~TransferClient() override = default;

  // The server's answer when it refuses (Error for a missing, open or too large block).
  Result RequestPullTransfer(uint32_t blockId, size_t* outTransferSize);
  // Reads up to size bytes. Reading the last byte waits for the server's sentinel: Error when
  // its CRC differs from the bytes read, or the server's result when it ended the pull early.
  Result ReadPullTransferData(void* pBuffer, size_t size, size_t* outBytesRead);
  // Stops a pull and skips what the server had already sent.
  Result AbortPullTransfer();

  // The server's answer: Error for a missing or closed block or a size of 0.
  Result RequestPushTransfer(uint32_t blockId, size_t transferSize);
  // InsufficientMemory, without sending anything, when the bytes exceed the announced size.
  Result WritePushTransferData(const void* pData, size_t size);
  // Sends the sentinel and returns the server's answer. A push closed with fewer bytes than
  // announced, or with discard set, is abandoned: the server empties the block.
  Result ClosePushTransfer(bool discard = false);

  bool IsTransferActive() const { return m_state == State::Pulling || m_state == State::Pushing; }
  void ResetState() override;

 private:
  enum class State : uint32_t { Idle, Pulling, Pushing, Failed };

  Result SendContainer();
  Result ReceiveContainer();
  // Sends the container and receives the answer into it; a failure leaves the client failed.
  Result Exchange();
  Result FinishPull();
  Result FlushPushChunk();
  Result FinishPush(Result sentinelResult, uint32_t crc32);
  uint16_t Version() const { return GetSessionVersion(); }

  SizedPayloadContainer m_container{};
  State m_state = State::Idle;
  uint64_t m_transferSize = 0;
  uint64_t m_bytesDone = 0;
  uint32_t m_crc32 = 0;
  // Pull: the part of the chunk in m_container not yet handed out.
  size_t m_chunkOffset = 0;
  size_t m_chunkSize = 0;
  // Push: bytes waiting for a full chunk, so that every chunk but the last carries the full
  // 1380 bytes (version-1 receivers cannot tell a short chunk from a padded one).
  uint8_t m_pushChunk[kMaxChunkDataSize] = {};
  size_t m_pushChunkSize = 0;
};

}  // namespace Tarvek::TransferProtocol
