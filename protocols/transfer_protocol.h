#pragma once
// Block-transfer protocol (bus protocol 251): the messages a tool and a channel's transfer
// server exchange over one session to pull a server block or push into it. Every message
// starts with a u32 command. On session version 1 every message fills a whole session payload
// (trailing bytes undefined, written as zero here); on version 2 it is exactly its record.
// The structs mirror the wire offsets; only the Encode/Decode functions touch wire bytes.

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace Tarvek::TransferProtocol {

inline constexpr uint16_t kMinVersion = 1;
inline constexpr uint16_t kMaxVersion = 2;
// Session version from which messages carry only their own bytes.
inline constexpr uint16_t kCompactMessagesVersion = 2;

// One session payload; also the size of every version-1 message.
inline constexpr size_t kTransferMessageSize = 1384;
inline constexpr size_t kCommandSize = 4;
inline constexpr size_t kMaxChunkDataSize = kTransferMessageSize - kCommandSize;

enum class TransferMessage : uint32_t {
  Unknown = 0,
  TransferRequest = 1,
  TransferDataHeader = 2,
  TransferDataChunk = 3,
  TransferDataSentinel = 4,
  TransferStatus = 5,
};

enum class TransferType : uint32_t { Pull = 0, Push = 1 };

struct TransferRequest {
  TransferMessage command;
  uint32_t blockId;
  TransferType type;
  uint32_t sizeInBytes;  // push only
};
static_assert(sizeof(TransferRequest) == 16);
static_assert(offsetof(TransferRequest, blockId) == 4);
static_assert(offsetof(TransferRequest, type) == 8);
static_assert(offsetof(TransferRequest, sizeInBytes) == 12);

// Version 1 form of the pull answer.
struct TransferDataHeader {
  TransferMessage command;
  Result result;
  uint32_t sizeInBytes;
};
static_assert(sizeof(TransferDataHeader) == 12);
static_assert(offsetof(TransferDataHeader, result) == 4);
static_assert(offsetof(TransferDataHeader, sizeInBytes) == 8);

// Version 2 form of the pull answer: no result field.
struct TransferDataHeaderV2 {
  TransferMessage command;
  uint32_t sizeInBytes;
};
static_assert(sizeof(TransferDataHeaderV2) == 8);
static_assert(offsetof(TransferDataHeaderV2, sizeInBytes) == 4);

struct TransferDataChunk {
  TransferMessage command;
  uint8_t data[kMaxChunkDataSize];
};
static_assert(sizeof(TransferDataChunk) == kTransferMessageSize);
static_assert(offsetof(TransferDataChunk, data) == kCommandSize);

struct TransferDataSentinel {
  TransferMessage command;
  Result result;
  uint32_t crc32;
};
static_assert(sizeof(TransferDataSentinel) == 12);
static_assert(offsetof(TransferDataSentinel, result) == 4);
static_assert(offsetof(TransferDataSentinel, crc32) == 8);

struct TransferStatus {
  TransferMessage command;
  Result result;
};
static_assert(sizeof(TransferStatus) == 8);
static_assert(offsetof(TransferStatus, result) == 4);

// Encoders write into `out` (at least kTransferMessageSize bytes) and return the payload size to
// send on a session of `sessionVersion`. The command field of the record is ignored.
size_t EncodeTransferRequest(const TransferRequest& request, uint16_t sessionVersion, uint8_t* out);
// Version 1 writes TransferDataHeader (with `result`); version 2 writes TransferDataHeaderV2.
size_t EncodeTransferDataHeader(Result result, uint32_t sizeInBytes, uint16_t sessionVersion, uint8_t* out);
// `size` is cut to kMaxChunkDataSize.
size_t EncodeTransferDataChunk(const uint8_t* data, size_t size, uint16_t sessionVersion, uint8_t* out);
size_t EncodeTransferDataSentinel(Result result, uint32_t crc32, uint16_t sessionVersion, uint8_t* out);
size_t EncodeTransferStatus(Result result, uint16_t sessionVersion, uint8_t* out);

// Decoders accept trailing bytes (version-1 padding). A failure means the message is too
// short for its command or carries another command: the caller handles it as an unexpected
// message, never as the record it asked for.
[[nodiscard]] Result DecodeCommand(const uint8_t* bytes, size_t size, TransferMessage* out);
[[nodiscard]] Result DecodeTransferRequest(const uint8_t* bytes, size_t size, TransferRequest* out);
// Version 2 headers carry no result; it decodes as Success.
[[nodiscard]] Result DecodeTransferDataHeader(const uint8_t* bytes, size_t size, uint16_t sessionVersion,
                                              TransferDataHeader* out);
// Points `outData` into `bytes`; on version 1 the data size is always kMaxChunkDataSize and
// the receiver cuts it to what it still expects.
[[nodiscard]] Result DecodeTransferDataChunk(const uint8_t* bytes, size_t size, const uint8_t** outData,
                                             size_t* outDataSize);
[[nodiscard]] Result DecodeTransferDataSentinel(const uint8_t* bytes, size_t size, TransferDataSentinel* out);
[[nodiscard]] Result DecodeTransferStatus(const uint8_t* bytes, size_t size, TransferStatus* out);

}  // namespace Tarvek::TransferProtocol
