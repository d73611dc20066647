// Feeds arbitrary payloads to every transfer-protocol decoder on both session versions.
#include <cstddef>
#include <cstdint>

#include "protocols/transfer_protocol.h"

using namespace Tarvek::TransferProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TransferMessage command;
  (void)DecodeCommand(data, size, &command);
  TransferRequest request;
  (void)DecodeTransferRequest(data, size, &request);
  TransferDataHeader header;
  (void)DecodeTransferDataHeader(data, size, 1, &header);
  (void)DecodeTransferDataHeader(data, size, 2, &header);
  const uint8_t* chunk = nullptr;
  size_t chunkSize = 0;
  if (DecodeTransferDataChunk(data, size, &chunk, &chunkSize) == Tarvek::Result::Success) {
    // The data view must stay inside the message.
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < chunkSize; ++i) sink ^= chunk[i];
    (void)sink;
  }
  TransferDataSentinel sentinel;
  (void)DecodeTransferDataSentinel(data, size, &sentinel);
  TransferStatus status;
  (void)DecodeTransferStatus(data, size, &status);
  return 0;
}
