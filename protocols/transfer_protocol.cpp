/*
 * Writes and reads the transfer messages as little-endian u32 fields at the offsets the record
 * structs fix. Each encoder writes the command through Begin, then its fields, and then lets
 * Finish choose the payload size: the bare record on version 2, or the record zero-padded to the
 * full 1384-byte payload on version 1. Each decoder uses HasCommand to check its pointers, that
 * the payload is at least its record's size and that the leading command matches, all before
 * reading any field. Bytes past the record are ignored.
 */
#include "protocols/transfer_protocol.h"

#include <cstring>

#include "bus/little_endian.h"
#include "bus/message.h"

namespace Tarvek::TransferProtocol {

// A padded version-1 message must fill exactly one session payload.
static_assert(kTransferMessageSize == kMaxPayloadSize, "a transfer message is one session payload");

namespace {

using LittleEndian::Get32;
using LittleEndian::Put32;

// Version-1 peers expect a full payload whatever the record; zero the padding so nothing
// stale leaves the process.
size_t Finish(uint8_t* out, size_t used, uint16_t sessionVersion) {
  // A request on version 2 returns 16; on version 1, bytes 16 to 1383 are zeroed and 1384 is
  // returned.
  if (sessionVersion >= kCompactMessagesVersion) return used;
  std::memset(out + used, 0, kTransferMessageSize - used);
  return kTransferMessageSize;
}

size_t Begin(uint8_t* out, TransferMessage command) {
  Put32(out, static_cast<uint32_t>(command));
  // Returning the command size lets the chunk encoder place its data right after the command.
  return kCommandSize;
}

bool HasCommand(const uint8_t* bytes, size_t size, size_t recordSize, TransferMessage command) {
  // The size check keeps every later field read inside the payload.
  return bytes != nullptr && size >= recordSize && Get32(bytes) == static_cast<uint32_t>(command);
}

}  // namespace

size_t EncodeTransferRequest(const TransferRequest& request, uint16_t sessionVersion, uint8_t* out) {
  Begin(out, TransferMessage::TransferRequest);
  Put32(out + offsetof(TransferRequest, blockId), request.blockId);
  Put32(out + offsetof(TransferRequest, type), static_cast<uint32_t>(request.type));
  Put32(out + offsetof(TransferRequest, sizeInBytes), request.sizeInBytes);
  return Finish(out, sizeof(TransferRequest), sessionVersion);
}

size_t EncodeTransferDataHeader(Result result, uint32_t sizeInBytes, uint16_t sessionVersion, uint8_t* out) {
  Begin(out, TransferMessage::TransferDataHeader);
  if (sessionVersion >= kCompactMessagesVersion) {
    // Without the result field, the size sits at offset 4 and `result` is not sent.
    Put32(out + offsetof(TransferDataHeaderV2, sizeInBytes), sizeInBytes);
    return Finish(out, sizeof(TransferDataHeaderV2), sessionVersion);
  }
  Put32(out + offsetof(TransferDataHeader, result), static_cast<uint32_t>(result));
  Put32(out + offsetof(TransferDataHeader, sizeInBytes), sizeInBytes);
  return Finish(out, sizeof(TransferDataHeader), sessionVersion);
}

size_t EncodeTransferDataChunk(const uint8_t* data, size_t size, uint16_t sessionVersion, uint8_t* out) {
  size_t used = Begin(out, TransferMessage::TransferDataChunk);
  // Longer input is cut: 2000 bytes send only the first 1380, and the caller must send the rest in
  // later chunks.
  if (size > kMaxChunkDataSize) size = kMaxChunkDataSize;
  // A zero size copies nothing, so data may then be null.
  if (size > 0) std::memcpy(out + used, data, size);
  // A 100-byte chunk is 104 bytes on version 2 and is padded to 1384 on version 1; a full
  // 1380-byte chunk is 1384 bytes on both.
  return Finish(out, used + size, sessionVersion);
}

size_t EncodeTransferDataSentinel(Result result, uint32_t crc32, uint16_t sessionVersion, uint8_t* out) {
  Begin(out, TransferMessage::TransferDataSentinel);
  Put32(out + offsetof(TransferDataSentinel, result), static_cast<uint32_t>(result));
  Put32(out + offsetof(TransferDataSentinel, crc32), crc32);
  return Finish(out, sizeof(TransferDataSentinel), sessionVersion);
}

size_t EncodeTransferStatus(Result result, uint16_t sessionVersion, uint8_t* out) {
  Begin(out, TransferMessage::TransferStatus);
  Put32(out + offsetof(TransferStatus, result), static_cast<uint32_t>(result));
  return Finish(out, sizeof(TransferStatus), sessionVersion);
}

Result DecodeCommand(const uint8_t* bytes, size_t size, TransferMessage* out) {
  if (bytes == nullptr || out == nullptr || size < kCommandSize) return Result::Error;
  *out = static_cast<TransferMessage>(Get32(bytes));
  return Result::Success;
}

Result DecodeTransferRequest(const uint8_t* bytes, size_t size, TransferRequest* out) {
  if (out == nullptr || !HasCommand(bytes, size, sizeof(TransferRequest), TransferMessage::TransferRequest)) {
    return Result::Error;
  }
  out->command = TransferMessage::TransferRequest;
  out->blockId = Get32(bytes + offsetof(TransferRequest, blockId));
  out->type = static_cast<TransferType>(Get32(bytes + offsetof(TransferRequest, type)));
  out->sizeInBytes = Get32(bytes + offsetof(TransferRequest, sizeInBytes));
  return Result::Success;
}

Result DecodeTransferDataHeader(const uint8_t* bytes, size_t size, uint16_t sessionVersion,
                                TransferDataHeader* out) {
  if (out == nullptr) return Result::Error;
  out->command = TransferMessage::TransferDataHeader;
  // The minimum size follows the layout: 8 bytes on version 2, 12 on version 1.
  if (sessionVersion >= kCompactMessagesVersion) {
    if (!HasCommand(bytes, size, sizeof(TransferDataHeaderV2), TransferMessage::TransferDataHeader)) {
      return Result::Error;
    }
    out->result = Result::Success;
    out->sizeInBytes = Get32(bytes + offsetof(TransferDataHeaderV2, sizeInBytes));
    return Result::Success;
  }
  if (!HasCommand(bytes, size, sizeof(TransferDataHeader), TransferMessage::TransferDataHeader)) {
    return Result::Error;
  }
  out->result = static_cast<Result>(Get32(bytes + offsetof(TransferDataHeader, result)));
  out->sizeInBytes = Get32(bytes + offsetof(TransferDataHeader, sizeInBytes));
  return Result::Success;
}

Result DecodeTransferDataChunk(const uint8_t* bytes, size_t size, const uint8_t** outData,
                               size_t* outDataSize) {
  // The upper bound refuses payloads longer than one message. The lower bound is only the command,
  // so a 4-byte chunk decodes with no data.
  if (outData == nullptr || outDataSize == nullptr ||
      !HasCommand(bytes, size, kCommandSize, TransferMessage::TransferDataChunk) ||
      size > kTransferMessageSize) {
    return Result::Error;
  }
  *outData = bytes + kCommandSize;
  *outDataSize = size - kCommandSize;
  return Result::Success;
}

Result DecodeTransferDataSentinel(const uint8_t* bytes, size_t size, TransferDataSentinel* out) {
  if (out == nullptr ||
      !HasCommand(bytes, size, sizeof(TransferDataSentinel), TransferMessage::TransferDataSentinel)) {
    return Result::Error;
  }
  out->command = TransferMessage::TransferDataSentinel;
  // The result is cast without a range check, so callers compare it with the values they expect.
  out->result = static_cast<Result>(Get32(bytes + offsetof(TransferDataSentinel, result)));
  out->crc32 = Get32(bytes + offsetof(TransferDataSentinel, crc32));
  return Result::Success;
}

Result DecodeTransferStatus(const uint8_t* bytes, size_t size, TransferStatus* out) {
  if (out == nullptr || !HasCommand(bytes, size, sizeof(TransferStatus), TransferMessage::TransferStatus)) {
    return Result::Error;
  }
  out->command = TransferMessage::TransferStatus;
  out->result = static_cast<Result>(Get32(bytes + offsetof(TransferStatus, result)));
  return Result::Success;
}

}  // namespace Tarvek::TransferProtocol
