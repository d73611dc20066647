/*
 * Runs one state machine per transfer session, kept in a TransferSessionRecord that is stored as
 * the session's user data from SessionEstablished until SessionTerminated frees it. UpdateSession
 * reads one request while the session is Idle. ProcessRequest looks up the block, encodes the
 * answer into the record's container and picks the next state. The loop then sends that answer,
 * and either streams a pulled block's chunks through UpdatePull and SendChunks or appends pushed
 * chunks through UpdatePush. Every receive and send uses a zero timeout, so an update returns as
 * soon as a send cannot go out and resumes from the stored state on the next update.
 */
#include "protocols/transfer_server.h"

#include <algorithm>
#include <cstdint>

#include "channel/session.h"
#include "protocols/transfer_manager.h"
#include "protocols/transfer_protocol.h"

namespace Tarvek::TransferProtocol {

// SendFinal holds a last answer whose send returns the session to Idle. SendHeader and SendChunks
// serve a pull; SendPushAccept and ReceiveChunks serve a push.
enum class TransferSessionState : uint32_t {
  Idle = 0,
  SendFinal = 1,
  SendHeader = 2,
  SendChunks = 3,
  SendPushAccept = 4,
  ReceiveChunks = 5,
};

struct TransferSessionRecord {
  // One buffer holds both the message just received and the answer being sent, so encoding an
  // answer overwrites the request it answers.
  SizedPayloadContainer container;
  TransferManager* manager;
  SharedPointer<ISession> session;
  SharedPointer<ServerBlock> block;
  uint64_t transferSize;
  uint64_t bytesDone;
  uint32_t crc32;
  uint16_t version;
  TransferSessionState state;
};

namespace {

bool TrySend(TransferSessionRecord* record) {
  // On false the caller keeps its state and tries again on a later update.
  return record->session->SendPayload(record->container, 0) == Result::Success;
}

void DropBlock(TransferSessionRecord* record) {
  // Ends the transfer count before releasing the reference, and does nothing without a block, so
  // callers may use it whenever a transfer ends.
  if (record->block) {
    record->block->EndTransfer();
    record->block = nullptr;
  }
}

void AnswerStatus(TransferSessionRecord* record, Result result, TransferSessionState next) {
  record->container.payloadSize =
      static_cast<uint32_t>(EncodeTransferStatus(result, record->version, record->container.payload));
  record->state = next;
}

void AnswerSentinel(TransferSessionRecord* record, Result result, uint32_t crc32) {
  record->container.payloadSize = static_cast<uint32_t>(
      EncodeTransferDataSentinel(result, crc32, record->version, record->container.payload));
  record->state = TransferSessionState::SendFinal;
}

// A failed push leaves the block empty and open, so the tool may push again and no reader
// ever sees part of a push.
void FailPush(TransferSessionRecord* record, Result answer) {
  if (record->block) {
    // Resetting before DropBlock empties the block while this push still counts as pending.
    record->block->Reset();
  }
  DropBlock(record);
  AnswerStatus(record, answer, TransferSessionState::SendFinal);
}

}  // namespace

TransferServer::TransferServer(IMsgChannel* channel, TransferManager* manager, const AllocCb& allocCb)
    : BaseProtocolServer(channel, Protocol::Transfer, kMinVersion, kMaxVersion),
      m_manager(manager),
      m_allocCb(allocCb) {}

bool TransferServer::AcceptSession(const SharedPointer<ISession>&) { return true; }

void TransferServer::SessionEstablished(const SharedPointer<ISession>& session) {
  TransferSessionRecord* record = TK_NEW(TransferSessionRecord, m_allocCb)();
  if (record == nullptr) {
    // Without a record the session stays silent; the tool's request times out.
    return;
  }
  record->manager = m_manager;
  record->session = session;
  // The version is read once here, and every encoding and decoding for the session uses it.
  record->version = session->GetVersion();
  record->state = TransferSessionState::Idle;
  session->SetUserData(record);
}

void TransferServer::SessionTerminated(const SharedPointer<ISession>& session, Result) {
  auto* record = static_cast<TransferSessionRecord*>(session->SetUserData(nullptr));
  if (record == nullptr) {
    return;
  }
  // SendPushAccept counts as pushing because the block was already claimed, so an unfinished push
  // is emptied like a failed one.
  const bool pushing = record->state == TransferSessionState::SendPushAccept ||
                       record->state == TransferSessionState::ReceiveChunks;
  if (pushing && record->block) {
    record->block->Reset();
  }
  DropBlock(record);
  record->session = nullptr;
  Destroy(record, m_allocCb);
}

void TransferServer::UpdateSession(const SharedPointer<ISession>& session) {
  auto* record = static_cast<TransferSessionRecord*>(session->GetUserData());
  if (record == nullptr) {
    return;
  }
  // Only an idle session reads a request; during a transfer, the states below read the messages
  // themselves.
  if (record->state == TransferSessionState::Idle) {
    if (ReceivePayload(record->session, &record->container, 0) != Result::Success) {
      return;
    }
    ProcessRequest(record);
  }
  // Each step either blocks on a send or moves on, so this ends within a few rounds.
  for (;;) {
    switch (record->state) {
      case TransferSessionState::Idle:
        return;
      case TransferSessionState::SendFinal:
        // Returns even after a successful send, so each update finishes at most one request.
        if (TrySend(record)) {
          record->state = TransferSessionState::Idle;
        }
        return;
      case TransferSessionState::SendHeader:
        if (!TrySend(record)) {
          return;
        }
        // The header went out, so streaming starts in the same update.
        record->state = TransferSessionState::SendChunks;
        break;
      case TransferSessionState::SendChunks:
        UpdatePull(record);
        // A state still at SendChunks means a chunk send blocked; any other state carries the
        // sentinel to send next.
        if (record->state == TransferSessionState::SendChunks) {
          return;
        }
        break;
      case TransferSessionState::SendPushAccept:
        if (!TrySend(record)) {
          return;
        }
        record->state = TransferSessionState::ReceiveChunks;
        break;
      case TransferSessionState::ReceiveChunks:
        UpdatePush(record);
        if (record->state == TransferSessionState::ReceiveChunks) {
          return;
        }
        break;
    }
  }
}

void TransferServer::ProcessRequest(TransferSessionRecord* record) {
  const SizedPayloadContainer& in = record->container;
  TransferMessage command;
  // An unreadable message is dropped without an answer, and the session stays Idle.
  if (DecodeCommand(in.payload, in.payloadSize, &command) != Result::Success) {
    return;
  }
  // A TransferStatus while idle is answered with an Aborted sentinel, the same answer UpdatePull
  // gives during a pull.
  if (command == TransferMessage::TransferStatus) {
    DropBlock(record);
    AnswerSentinel(record, Result::Aborted, 0);
    return;
  }
  if (command != TransferMessage::TransferRequest) {
    return;
  }
  TransferRequest request;
  if (DecodeTransferRequest(in.payload, in.payloadSize, &request) != Result::Success) {
    AnswerStatus(record, Result::Error, TransferSessionState::SendFinal);
    return;
  }
  // A previous transfer is always finished before the session is idle again.
  DropBlock(record);
  SharedPointer<ServerBlock> block = m_manager->GetServerBlock(request.blockId);
  if (request.type == TransferType::Pull) {
    // The header's size field is 32 bits; a larger block cannot be described.
    if (!block || !block->IsClosed() || block->GetBlockDataSize() > UINT32_MAX) {
      AnswerStatus(record, Result::Error, TransferSessionState::SendFinal);
      return;
    }
    // Counting the pull lets block owners wait for it through WaitForPendingTransfers, and it
    // makes pushes into this block fail their pending check.
    block->BeginTransfer();
    record->block = block;
    record->transferSize = block->GetBlockDataSize();
    record->bytesDone = 0;
    // The CRC is read now, while the block is closed, and travels in the final sentinel.
    record->crc32 = block->GetCrc32();
    record->container.payloadSize = static_cast<uint32_t>(
        EncodeTransferDataHeader(Result::Success, static_cast<uint32_t>(record->transferSize),
                                 record->version, record->container.payload));
    record->state = TransferSessionState::SendHeader;
    return;
  }
  if (request.type == TransferType::Push) {
    // A second writer into the same block would interleave its bytes with the first.
    if (!block || block->IsClosed() || request.sizeInBytes == 0 || block->HasPendingTransfers()) {
      AnswerStatus(record, Result::Error, TransferSessionState::SendFinal);
      return;
    }
    // Memory is reserved before the push is accepted, so a block that cannot hold the announced
    // size is refused with InsufficientMemory at once.
    if (block->Reserve(request.sizeInBytes) != Result::Success) {
      AnswerStatus(record, Result::InsufficientMemory, TransferSessionState::SendFinal);
      return;
    }
    block->BeginTransfer();
    record->block = block;
    record->transferSize = request.sizeInBytes;
    record->bytesDone = 0;
    // A push checks the block's own running CRC against the sentinel instead.
    record->crc32 = 0;
    AnswerStatus(record, Result::Success, TransferSessionState::SendPushAccept);
    return;
  }
  AnswerStatus(record, Result::Error, TransferSessionState::SendFinal);
}

void TransferServer::UpdatePull(TransferSessionRecord* record) {
  // Any message that arrives mid-pull ends it: a TransferStatus yields an Aborted sentinel, and
  // anything else yields Error. SendChunks re-encodes each chunk from bytesDone, so overwriting
  // the container here loses nothing.
  const Result received = ReceivePayload(record->session, &record->container, 0);
  if (received == Result::Success) {
    TransferMessage command;
    const bool isStatus = DecodeCommand(record->container.payload, record->container.payloadSize, &command) ==
                              Result::Success &&
                          command == TransferMessage::TransferStatus;
    DropBlock(record);
    AnswerSentinel(record, isStatus ? Result::Aborted : Result::Error, 0);
    return;
  }
  // Other receive failures leave the state as it is, and the next update tries again.
  if (received != Result::NotReady) {
    return;
  }
  if (SendChunks(record)) {
    DropBlock(record);
    // The sentinel carries the block's CRC so the tool can check what it read.
    AnswerSentinel(record, Result::Success, record->crc32);
  }
}

bool TransferServer::SendChunks(TransferSessionRecord* record) {
  const uint8_t* pData = record->block->GetBlockData();
  // A 3000-byte block goes out as chunks of 1380, 1380 and 240 bytes. When a send blocks,
  // bytesDone still points at that chunk, so the next call encodes it again.
  while (record->bytesDone < record->transferSize) {
    const size_t size =
        static_cast<size_t>(std::min<uint64_t>(record->transferSize - record->bytesDone, kMaxChunkDataSize));
    record->container.payloadSize = static_cast<uint32_t>(
        EncodeTransferDataChunk(pData + record->bytesDone, size, record->version, record->container.payload));
    if (!TrySend(record)) {
      return false;
    }
    record->bytesDone += size;
  }
  return true;
}

void TransferServer::UpdatePush(TransferSessionRecord* record) {
  SizedPayloadContainer& in = record->container;
  // Drains every waiting message in one update, then returns, still in ReceiveChunks, once none
  // are left.
  while (ReceivePayload(record->session, &in, 0) == Result::Success) {
    TransferMessage command;
    if (DecodeCommand(in.payload, in.payloadSize, &command) != Result::Success) {
      FailPush(record, Result::Error);
      return;
    }
    if (command == TransferMessage::TransferDataChunk) {
      const uint8_t* pData = nullptr;
      size_t dataSize = 0;
      if (DecodeTransferDataChunk(in.payload, in.payloadSize, &pData, &dataSize) != Result::Success) {
        FailPush(record, Result::Error);
        return;
      }
      // A chunk that arrives after the announced size is complete fails the push.
      if (record->bytesDone >= record->transferSize) {
        FailPush(record, Result::InsufficientMemory);
        return;
      }
      const size_t size =
          static_cast<size_t>(std::min<uint64_t>(record->transferSize - record->bytesDone, dataSize));
      if (record->block->Write(pData, size) != Result::Success) {
        FailPush(record, Result::InsufficientMemory);
        return;
      }
      record->bytesDone += size;
      continue;
    }
    TransferDataSentinel sentinel;
    if (command == TransferMessage::TransferDataSentinel &&
        DecodeTransferDataSentinel(in.payload, in.payloadSize, &sentinel) == Result::Success) {
      // Close publishes the bytes to pullers. A Success sentinel with a mismatching CRC is
      // answered with Error, and the block is emptied.
      if (sentinel.result == Result::Success && sentinel.crc32 == record->block->GetCrc32()) {
        record->block->Close();
        DropBlock(record);
        AnswerStatus(record, Result::Success, TransferSessionState::SendFinal);
      } else if (sentinel.result == Result::Success) {
        FailPush(record, Result::Error);
      } else {
        // A tool's Aborted is echoed back; any other failure it reports becomes Error.
        FailPush(record, sentinel.result == Result::Aborted ? Result::Aborted : Result::Error);
      }
      return;
    }
    // Any other command, or a sentinel that does not decode, fails the push.
    FailPush(record, Result::Error);
    return;
  }
}

}  // namespace Tarvek::TransferProtocol
