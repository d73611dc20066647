// Drives the transfer server with arbitrary peer messages, send-window sizes and session ends,
// and checks that blocks stay consistent: no transfer left pending once its session is gone,
// closed blocks never change, and a block that saw a failed push is empty.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/crc32.h"
#include "protocols/transfer_manager.h"
#include "protocols/transfer_protocol.h"
#include "protocols/transfer_server.h"
#include "testing/transfer/fake_session.h"

using namespace Tarvek;
using namespace Tarvek::TransferProtocol;

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_offset >= m_size; }
  uint8_t Byte() { return Empty() ? 0 : m_data[m_offset++]; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
    return v;
  }
  std::vector<uint8_t> Bytes(size_t size) {
    std::vector<uint8_t> out;
    while (out.size() < size && !Empty()) out.push_back(Byte());
    return out;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_offset = 0;
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  TransferManager manager(GenericAllocCb);
  TransferServer server(nullptr, &manager, GenericAllocCb);

  // Two closed blocks with known contents and two open ones.
  SharedPointer<ServerBlock> blocks[4];
  uint32_t closedCrc[2];
  for (int i = 0; i < 4; ++i) {
    blocks[i] = manager.OpenServerBlock();
    if (i < 2) {
      std::vector<uint8_t> contents(static_cast<size_t>(i) * 3000 + 17, static_cast<uint8_t>(i + 1));
      (void)blocks[i]->Write(contents.data(), contents.size());
      blocks[i]->Close();
      closedCrc[i] = blocks[i]->GetCrc32();
    }
  }

  const uint16_t version = (in.Byte() & 1) ? 1 : 2;
  SharedPointer<Testing::FakeSession> fake =
      SharedPointer<Testing::FakeSession>::Create(GenericAllocCb, version);
  SharedPointer<ISession> session = fake;
  server.SessionEstablished(session);

  for (int step = 0; step < 512 && !in.Empty(); ++step) {
    uint8_t message[kTransferMessageSize];
    switch (in.Byte() % 6) {
      case 0: {  // a request for one of the blocks
        TransferRequest request{TransferMessage::TransferRequest, blocks[in.Byte() % 4]->GetBlockId(),
                                static_cast<TransferType>(in.Byte() % 3), in.U32() % 20000};
        const size_t length = EncodeTransferRequest(request, version, message);
        fake->incoming.emplace_back(message, message + length);
        break;
      }
      case 1: {  // a chunk
        const std::vector<uint8_t> bytes = in.Bytes(in.Byte() * 6);
        const size_t length = EncodeTransferDataChunk(bytes.data(), bytes.size(), version, message);
        fake->incoming.emplace_back(message, message + length);
        break;
      }
      case 2: {  // a sentinel or status with any result
        const uint8_t kind = in.Byte();
        const Result result = static_cast<Result>(in.Byte() % 9);
        // Bit 1 takes an open block's running checksum, so pushes can also succeed.
        const uint32_t crc = (kind & 2) ? blocks[2 + ((kind >> 2) & 1)]->GetCrc32() : in.U32();
        const size_t length = (kind & 1) ? EncodeTransferStatus(result, version, message)
                                         : EncodeTransferDataSentinel(result, crc, version, message);
        fake->incoming.emplace_back(message, message + length);
        break;
      }
      case 3:  // raw bytes
        fake->incoming.push_back(in.Bytes(in.Byte() % (kTransferMessageSize + 1)));
        break;
      case 4: {  // updates with a window of a given size
        const uint8_t budget = in.Byte();
        fake->sendBudget = (budget == 255) ? -1 : budget % 8;
        for (int i = in.Byte() % 4; i >= 0; --i) server.UpdateSession(session);
        fake->sent.clear();
        break;
      }
      case 5: {  // the session ends; a fresh one follows
        server.SessionTerminated(session, Result::NotReady);
        for (const auto& block : blocks) Check(!block->HasPendingTransfers());
        fake = SharedPointer<Testing::FakeSession>::Create(GenericAllocCb, version);
        session = fake;
        server.SessionEstablished(session);
        break;
      }
    }
    for (int i = 0; i < 2; ++i) {
      Check(blocks[i]->IsClosed() && blocks[i]->GetCrc32() == closedCrc[i]);
      Check(blocks[i]->GetBlockDataSize() == static_cast<size_t>(i) * 3000 + 17);
    }
    for (int i = 2; i < 4; ++i) {
      // Whatever a block holds matches its running checksum.
      Check(CRC32(blocks[i]->GetBlockData(), blocks[i]->GetBlockDataSize()) == blocks[i]->GetCrc32());
      if (!blocks[i]->HasPendingTransfers() && !blocks[i]->IsClosed())
        Check(blocks[i]->GetBlockDataSize() == 0);
    }
  }
  server.SessionTerminated(session, Result::EndOfStream);
  for (const auto& block : blocks) Check(!block->HasPendingTransfers());
  return 0;
}
