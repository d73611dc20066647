/*
 * Client side of the transfer protocol, which pulls a block's bytes from the server or pushes
 * bytes to it over the session provided by LegacyProtocolClient. A single m_container is reused
 * for every message, so each encode overwrites the last answer received. m_state moves from Idle
 * to Pulling or Pushing and returns to Idle when the server's closing sentinel or status is
 * decoded. Any send, receive or decode failure moves it to Failed instead. Only Idle accepts a new
 * request. In both directions a running CRC32 over the payload bytes is compared with, or sent in,
 * the closing sentinel.
 */
#include "protocols/transfer_client.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/crc32.h"
#include "platform/timeouts.h"

namespace Tarvek::TransferProtocol {

// Registers as the transfer protocol with the given version range.
TransferClient::TransferClient(IMsgChannel* channel, uint16_t minVersion, uint16_t maxVersion)
    : LegacyProtocolClient(channel, Protocol::Transfer, minVersion, maxVersion, "TransferClient") {}

// Returns to Idle and clears every counter, leaving m_container and m_connected as they are.
void TransferClient::ResetState() {
  m_state = State::Idle;
  m_transferSize = 0;
  m_bytesDone = 0;
  m_crc32 = 0;
  m_chunkOffset = 0;
  m_chunkSize = 0;
  m_pushChunkSize = 0;
}

namespace {

// Repeats one bounded attempt while it answers NotReady, for up to the retry time-out.
template <typename Attempt>
Result RetryWhileNotReady(Attempt attempt) {
  // Each attempt waits up to the communication time-out. A new attempt starts only while the
  // answer is NotReady and no more than the retry time-out has passed since the first attempt, so
  // the total can exceed the retry time-out by one attempt. Any other result, including Success,
  // ends the loop at once.
  const uint64_t start = Platform::GetCurrentTimeInMs();
  Result result;
  do {
    result = attempt(g_timeoutConstants.communicationTimeoutInMs);
  } while (result == Result::NotReady &&
           Platform::GetCurrentTimeInMs() - start <= g_timeoutConstants.retryTimeoutInMs);
  return result;
}

}  // namespace

Result TransferClient::SendContainer() {
  // Works on a local copy of m_session. With no session it returns Error without trying.
  SharedPointer<ISession> session = m_session;
  if (!session) {
    return Result::Error;
  }
  return RetryWhileNotReady(
      [&](uint32_t timeoutInMs) { return session->SendPayload(m_container, timeoutInMs); });
}

Result TransferClient::ReceiveContainer() {
  SharedPointer<ISession> session = m_session;
  if (!session) {
    return Result::Error;
  }
  return RetryWhileNotReady(
      [&](uint32_t timeoutInMs) { return session->ReceivePayload(&m_container, timeoutInMs); });
}

// Performs one request and answer. It receives only after a successful send, and either failure
// moves to Failed. On success the answer is left in m_container.
Result TransferClient::Exchange() {
  Result result = SendContainer();
  if (result == Result::Success) {
    result = ReceiveContainer();
  }
  if (result != Result::Success) {
    m_state = State::Failed;
  }
  return result;
}

Result TransferClient::RequestPullTransfer(uint32_t blockId, size_t* outTransferSize) {
  if (outTransferSize == nullptr) {
    return Result::InvalidParameter;
  }
  // A pull needs a connection and the Idle state.
  if (!m_connected || m_state != State::Idle) {
    return Result::Error;
  }
  *outTransferSize = 0;
  // The size field is 0 for a pull; the server states the size in its reply.
  m_container.payloadSize = static_cast<uint32_t>(EncodeTransferRequest(
      {TransferMessage::TransferRequest, blockId, TransferType::Pull, 0}, Version(), m_container.payload));
  const Result result = Exchange();
  if (result != Result::Success) {
    return result;
  }
  TransferDataHeader header;
  // The reply is either a data header or a status. A header that carries a failure is returned as
  // it is, and the state stays Idle.
  if (DecodeTransferDataHeader(m_container.payload, m_container.payloadSize, Version(), &header) ==
      Result::Success) {
    if (header.result != Result::Success) {
      return header.result;
    }
    m_state = State::Pulling;
    m_transferSize = header.sizeInBytes;
    m_bytesDone = 0;
    m_crc32 = 0;
    m_chunkOffset = 0;
    m_chunkSize = 0;
    *outTransferSize = header.sizeInBytes;
    // An empty block has no chunks, so the closing sentinel is read straight away.
    return (m_transferSize == 0) ? FinishPull() : Result::Success;
  }
  TransferStatus status;
  if (DecodeTransferStatus(m_container.payload, m_container.payloadSize, &status) == Result::Success) {
    // A status reply that says Success is still an Error, because a pull must begin with a header.
    // In both cases the state stays Idle.
    return (status.result != Result::Success) ? status.result : Result::Error;
  }
  m_state = State::Failed;
  return Result::Error;
}

// Copies the current chunk's data out of m_container, and receives the next chunk only when
// m_chunkOffset reaches m_chunkSize. One chunk can therefore be spread over several calls.
// *outBytesRead always reports what was copied, even when an error is returned.
Result TransferClient::ReadPullTransferData(void* pBuffer, size_t size, size_t* outBytesRead) {
  if (outBytesRead == nullptr || (pBuffer == nullptr && size > 0)) {
    return Result::InvalidParameter;
  }
  *outBytesRead = 0;
  if (m_state != State::Pulling) {
    return Result::Error;
  }
  auto* pOut = static_cast<uint8_t*>(pBuffer);
  size_t copied = 0;
  while (copied < size && m_bytesDone < m_transferSize) {
    if (m_chunkOffset == m_chunkSize) {
      const Result received = ReceiveContainer();
      if (received != Result::Success) {
        m_state = State::Failed;
        *outBytesRead = copied;
        return received;
      }
      const uint8_t* pData = nullptr;
      size_t dataSize = 0;
      if (DecodeTransferDataChunk(m_container.payload, m_container.payloadSize, &pData, &dataSize) !=
          Result::Success) {
        // The server ended the pull early (its sentinel) or broke the protocol.
        TransferDataSentinel sentinel;
        const bool ended = DecodeTransferDataSentinel(m_container.payload, m_container.payloadSize,
                                                      &sentinel) == Result::Success;
        m_state = ended ? State::Idle : State::Failed;
        *outBytesRead = copied;
        return (ended && sentinel.result != Result::Success) ? sentinel.result : Result::Error;
      }
      // The chunk's data starts at this offset within the payload.
      m_chunkOffset = static_cast<size_t>(pData - m_container.payload);
      // Version-1 chunks are padded; only what is still due is data.
      m_chunkSize =
          m_chunkOffset + static_cast<size_t>(std::min<uint64_t>(dataSize, m_transferSize - m_bytesDone));
    }
    const size_t take = std::min(m_chunkSize - m_chunkOffset, size - copied);
    memcpy(pOut + copied, m_container.payload + m_chunkOffset, take);
    // The CRC covers exactly the bytes handed to the caller, in order.
    m_crc32 = CRC32(m_container.payload + m_chunkOffset, take, m_crc32);
    m_chunkOffset += take;
    m_bytesDone += take;
    copied += take;
  }
  *outBytesRead = copied;
  // When the last byte has been copied, the sentinel is read in the same call, and its outcome
  // replaces Success.
  return (m_bytesDone == m_transferSize) ? FinishPull() : Result::Success;
}

// Expects the closing sentinel. The state becomes Idle even when the sentinel reports a failure or
// the CRC differs. A CRC mismatch gives Error.
Result TransferClient::FinishPull() {
  const Result received = ReceiveContainer();
  if (received != Result::Success) {
    m_state = State::Failed;
    return received;
  }
  TransferDataSentinel sentinel;
  if (DecodeTransferDataSentinel(m_container.payload, m_container.payloadSize, &sentinel) !=
      Result::Success) {
    m_state = State::Failed;
    return Result::Error;
  }
  m_state = State::Idle;
  if (sentinel.result != Result::Success) {
    return sentinel.result;
  }
  return (sentinel.crc32 == m_crc32) ? Result::Success : Result::Error;
}

// Only an ongoing pull can be aborted. The abort goes out as a status message with the result
// Aborted.
Result TransferClient::AbortPullTransfer() {
  if (m_state != State::Pulling) {
    return Result::Error;
  }
  m_container.payloadSize =
      static_cast<uint32_t>(EncodeTransferStatus(Result::Aborted, Version(), m_container.payload));
  Result result = SendContainer();
  // The server answers the abort with exactly one Aborted sentinel, whether it was still
  // sending chunks or had already finished (then its Success sentinel comes first).
  while (result == Result::Success) {
    result = ReceiveContainer();
    TransferDataSentinel sentinel;
    // Data chunks and a Success sentinel are read and dropped. The loop ends only on the Aborted
    // sentinel or on a send or receive failure, which moves the state to Failed.
    if (result == Result::Success &&
        DecodeTransferDataSentinel(m_container.payload, m_container.payloadSize, &sentinel) ==
            Result::Success &&
        sentinel.result == Result::Aborted) {
      m_state = State::Idle;
      return Result::Success;
    }
  }
  m_state = State::Failed;
  return result;
}

Result TransferClient::RequestPushTransfer(uint32_t blockId, size_t transferSize) {
  // The size must fit the request's 32-bit field.
  if (transferSize > UINT32_MAX) {
    return Result::InvalidParameter;
  }
  if (!m_connected || m_state != State::Idle) {
    return Result::Error;
  }
  m_container.payloadSize = static_cast<uint32_t>(EncodeTransferRequest(
      {TransferMessage::TransferRequest, blockId, TransferType::Push, static_cast<uint32_t>(transferSize)},
      Version(), m_container.payload));
  const Result result = Exchange();
  if (result != Result::Success) {
    return result;
  }
  TransferStatus status;
  if (DecodeTransferStatus(m_container.payload, m_container.payloadSize, &status) != Result::Success) {
    m_state = State::Failed;
    return Result::Error;
  }
  // Pushing begins only on a Success status. A refusal is returned with the state left Idle.
  if (status.result == Result::Success) {
    m_state = State::Pushing;
    m_transferSize = transferSize;
    m_bytesDone = 0;
    m_crc32 = 0;
    m_pushChunkSize = 0;
  }
  return status.result;
}

// The chunk buffer is emptied before the send, so if the send fails the buffered bytes are lost
// and the state becomes Failed.
Result TransferClient::FlushPushChunk() {
  m_container.payloadSize = static_cast<uint32_t>(
      EncodeTransferDataChunk(m_pushChunk, m_pushChunkSize, Version(), m_container.payload));
  m_pushChunkSize = 0;
  const Result result = SendContainer();
  if (result != Result::Success) {
    m_state = State::Failed;
  }
  return result;
}

Result TransferClient::WritePushTransferData(const void* pData, size_t size) {
  if (pData == nullptr && size > 0) {
    return Result::InvalidParameter;
  }
  if (m_state != State::Pushing) {
    return Result::Error;
  }
  // A write that would go beyond the announced size is refused in full before anything is copied.
  // m_bytesDone never exceeds m_transferSize, so the subtraction cannot wrap.
  if (size > m_transferSize - m_bytesDone) {
    return Result::InsufficientMemory;
  }
  const auto* pIn = static_cast<const uint8_t*>(pData);
  while (size > 0) {
    // For example, with 10 bytes of room left in the chunk and 25 bytes to write, 10 are taken and
    // the full chunk is sent, then the remaining 15 start a new chunk.
    const size_t take = std::min(size, kMaxChunkDataSize - m_pushChunkSize);
    memcpy(m_pushChunk + m_pushChunkSize, pIn, take);
    m_crc32 = CRC32(pIn, take, m_crc32);
    m_pushChunkSize += take;
    m_bytesDone += take;
    pIn += take;
    size -= take;
    // Only full chunks are sent here. A partial chunk waits for the next write or for
    // ClosePushTransfer.
    if (m_pushChunkSize == kMaxChunkDataSize) {
      const Result result = FlushPushChunk();
      if (result != Result::Success) {
        return result;
      }
    }
  }
  return Result::Success;
}

Result TransferClient::ClosePushTransfer(bool discard) {
  if (m_state != State::Pushing) {
    return Result::Error;
  }
  const bool complete = m_bytesDone == m_transferSize;
  // A discarded or incomplete push sends an Aborted sentinel with CRC 0, and the buffered bytes
  // are not sent. When the caller did not ask to discard, the server's expected Aborted answer is
  // turned into Error, while any other answer is passed through.
  if (discard || !complete) {
    const Result answer = FinishPush(Result::Aborted, 0);
    return (discard || answer != Result::Aborted) ? answer : Result::Error;
  }
  // The last partial chunk has to go out before the Success sentinel that carries the CRC.
  if (m_pushChunkSize > 0) {
    const Result result = FlushPushChunk();
    if (result != Result::Success) {
      return result;
    }
  }
  return FinishPush(Result::Success, m_crc32);
}

// Sends the sentinel and expects a status in reply. Once a status is decoded, the state becomes
// Idle and the status result is returned.
Result TransferClient::FinishPush(Result sentinelResult, uint32_t crc32) {
  m_container.payloadSize = static_cast<uint32_t>(
      EncodeTransferDataSentinel(sentinelResult, crc32, Version(), m_container.payload));
  const Result result = Exchange();
  if (result != Result::Success) {
    return result;
  }
  TransferStatus status;
  if (DecodeTransferStatus(m_container.payload, m_container.payloadSize, &status) != Result::Success) {
    m_state = State::Failed;
    return Result::Error;
  }
  m_state = State::Idle;
  return status.result;
}

}  // namespace Tarvek::TransferProtocol
