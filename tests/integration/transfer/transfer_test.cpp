// Block transfers between two channels on a live router: the server channel's transfer
// manager holds the blocks, the tool channel pulls and pushes them with TransferClient.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel/msg_channel.h"
#include "channel/net_connection.h"
#include "platform/crc32.h"
#include "protocols/transfer_client.h"
#include "protocols/transfer_manager.h"
#include "protocols/transfer_protocol.h"
#include "testing/bus_client/test_router.h"
#include "testing/channel/channel_test_support.h"
#include "testing/channel/lossy_relay.h"

namespace Tarvek::TransferProtocol {
namespace {

using Bytes = std::vector<uint8_t>;
using Testing::ChannelOptions;
using Testing::ChannelPtr;
using Testing::CreateRegisteredChannel;

// Upper wait, used for connects, session opens, receives and pending-transfer waits.
constexpr uint32_t kWaitMs = 20000;
#if defined(__SANITIZE_THREAD__)
constexpr size_t kLargeBlock = 2u << 20;  // the race detector slows every message down
#else
// 8 MiB without the race detector. The lossy-relay and leaving-tool tests use the full size, and
// the aborted-pull test uses a quarter of it.
constexpr size_t kLargeBlock = 8u << 20;
#endif

// A generous presence allowance keeps these tests about transfers, not presence; the router
// no longer counts a Ping lost to a full socket, which its own tests cover.
Testing::TestRouter::Options RouterOptions() {
  Testing::TestRouter::Options options;
  // Only the presence allowance changes; all other router options keep their defaults.
  options.clientTimeout = 3;
  return options;
}

Bytes Pattern(size_t size, uint32_t seed) {
  Bytes bytes(size);
  // Byte i comes from Testing::PatternByte(seed, i). Each test passes its own seed, for example 7
  // for a pulled block and 8 for the pushed upload.
  for (size_t i = 0; i < size; ++i) bytes[i] = Testing::PatternByte(seed, i);
  return bytes;
}

// The router is declared before the channels, so it is built first and destroyed last, after both
// channels. manager is a raw pointer taken from the server channel and used only while that
// channel lives.
class TransferOnRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router.IsRunning());
    server = Connect(ClientType::Server, "transfer server");
    tool = Connect(ClientType::Tool, "transfer tool");
    ASSERT_TRUE(server && tool);
    // Blocks made through this manager are the ones the tool's pulls and pushes address by block
    // id.
    manager = server->GetTransferManager();
    ASSERT_NE(manager, nullptr);
  }

  ChannelPtr Connect(ClientType type, const char* description) {
    ChannelOptions options;
    options.port = router.Port();
    options.clientType = type;
    options.description = description;
    return CreateRegisteredChannel(options);
  }

  // Uses EXPECT, not ASSERT, because gtest's ASSERT macros need a void function. A failed open
  // returns an empty pointer.
  SharedPointer<ServerBlock> ClosedBlock(const Bytes& data) {
    SharedPointer<ServerBlock> block = manager->OpenServerBlock();
    EXPECT_TRUE(block);
    if (block) {
      EXPECT_EQ(block->Write(data.data(), data.size()), Result::Success);
      block->Close();
    }
    return block;
  }

  Testing::TestRouter router{RouterOptions()};
  ChannelPtr server;
  ChannelPtr tool;
  TransferManager* manager = nullptr;
};

// Reads the whole pull in uneven pieces. The result of the last read is the pull's result.
Result PullAll(TransferClient& client, uint32_t blockId, Bytes* out) {
  size_t size = 0;
  // On a failed request the loop never runs, and that failure is the result. A size of 0 also
  // skips the loop and returns the request's result.
  Result result = client.RequestPullTransfer(blockId, &size);
  out->assign(size, 0);
  size_t offset = 0;
  size_t piece = 1000;
  while (result == Result::Success && offset < size) {
    size_t read = 0;
    result = client.ReadPullTransferData(out->data() + offset, std::min(piece, size - offset), &read);
    // offset advances by the count actually read, so a short read is continued by the next call.
    offset += read;
    // Piece sizes go 1000, 3001, 9004, 27013 and then 11039 (81039 % 70001 + 1). The reads
    // therefore cross any fixed chunk size at varying offsets.
    piece = piece * 3 % 70001 + 1;
  }
  return result;
}

Result PushAll(TransferClient& client, uint32_t blockId, const Bytes& data) {
  // The declared size must match the bytes written below. A push of 0 bytes is refused at this
  // request, so PushAll then returns that error without closing.
  Result result = client.RequestPushTransfer(blockId, data.size());
  size_t piece = 777;
  for (size_t offset = 0; result == Result::Success && offset < data.size();) {
    const size_t size = std::min(piece, data.size() - offset);
    result = client.WritePushTransferData(data.data() + offset, size);
    offset += size;
    // Piece sizes go 777, 3886, 19431 and then 31635 (97155 % 65521 + 1).
    piece = piece * 5 % 65521 + 1;
  }
  // Close runs only after every write succeeded. Otherwise the first failing write's result is
  // returned.
  return (result == Result::Success) ? client.ClosePushTransfer() : result;
}

struct SizeCase {
  size_t size;
  // Passed as both the lowest and the highest client version, so the session must negotiate
  // exactly this version.
  uint16_t version;
};

class TransferSizes : public TransferOnRouter, public ::testing::WithParamInterface<SizeCase> {};

// 4096 and 4097 sit on either side of a 4 KiB boundary. Version 1 is run with fewer sizes than
// version 2.
INSTANTIATE_TEST_SUITE_P(Blocks, TransferSizes,
                         ::testing::Values(SizeCase{0, 2}, SizeCase{1, 2}, SizeCase{4096, 2},
                                           SizeCase{4097, 2}, SizeCase{kLargeBlock, 2}, SizeCase{1, 1},
                                           SizeCase{4097, 1}, SizeCase{kLargeBlock, 1}),
                         [](const auto& info) {
                           // Gives test names such as "4097BytesV2".
                           return std::to_string(info.param.size) + "BytesV" +
                                  std::to_string(info.param.version);
                         });

TEST_P(TransferSizes, PullAndPushAreByteIdentical) {
  const SizeCase c = GetParam();
  TransferClient client(tool.get(), c.version, c.version);
  ASSERT_EQ(client.Connect(server->GetClientId(), kWaitMs), Result::Success);
  ASSERT_EQ(client.GetSessionVersion(), c.version);

  const Bytes data = Pattern(c.size, 7);
  SharedPointer<ServerBlock> pulled = ClosedBlock(data);
  Bytes received;
  ASSERT_EQ(PullAll(client, pulled->GetBlockId(), &received), Result::Success);
  EXPECT_TRUE(received == data);
  // Checked right after the last read, with no wait: the pull must already be finished on the
  // server.
  EXPECT_FALSE(pulled->HasPendingTransfers());

  SharedPointer<ServerBlock> pushed = manager->OpenServerBlock();
  const Bytes upload = Pattern(c.size, 8);
  const Result pushResult = PushAll(client, pushed->GetBlockId(), upload);
  if (c.size == 0) {
    // An empty push has nothing to carry and is refused; the block stays open for a real one.
    EXPECT_EQ(pushResult, Result::Error);
    EXPECT_FALSE(pushed->IsClosed());
  } else {
    ASSERT_EQ(pushResult, Result::Success);
    ASSERT_TRUE(pushed->IsClosed());
    ASSERT_EQ(pushed->GetBlockDataSize(), upload.size());
    EXPECT_EQ(0, std::memcmp(pushed->GetBlockData(), upload.data(), upload.size()));
    EXPECT_EQ(pushed->GetCrc32(), CRC32(upload.data(), upload.size()));
  }
  EXPECT_FALSE(pushed->HasPendingTransfers());

  // A pushed block can be pulled back over the same session.
  if (c.size != 0) {
    Bytes back;
    ASSERT_EQ(PullAll(client, pushed->GetBlockId(), &back), Result::Success);
    EXPECT_TRUE(back == upload);
  }
}

// Sends raw transfer messages on a session of its own, for what TransferClient never sends.
class RawTransferSession {
 public:
  RawTransferSession(IMsgChannel& from, ClientId to) {
    // The session is opened for the transfer protocol with both version bounds at 2, matching the
    // version passed to each Encode call below.
    m_session = Testing::OpenSession(from, to, static_cast<uint8_t>(Protocol::Transfer), 2, 2, kWaitMs);
  }
  bool IsOpen() const { return static_cast<bool>(m_session); }
  // Retries without limit while the session reports NotReady, each attempt with a timeout of 1000.
  // Any other result is returned.
  Result Send(size_t size) {
    Result result;
    do {
      result = m_session->Send(static_cast<uint32_t>(size), m_buffer, 1000);
    } while (result == Result::NotReady);
    return result;
  }
  Result Request(uint32_t blockId, TransferType type, uint32_t size) {
    return Send(EncodeTransferRequest({TransferMessage::TransferRequest, blockId, type, size}, 2, m_buffer));
  }
  Result Chunk(const Bytes& data) {
    return Send(EncodeTransferDataChunk(data.data(), data.size(), 2, m_buffer));
  }
  Result Sentinel(Result result, uint32_t crc) {
    return Send(EncodeTransferDataSentinel(result, crc, 2, m_buffer));
  }
  // The status the server answered with; Error when something else (or nothing) came.
  Result NextStatus() {
    uint32_t size = 0;
    if (m_session->Receive(sizeof(m_buffer), m_buffer, &size, kWaitMs) != Result::Success)
      return Result::Error;
    TransferStatus status;
    if (DecodeTransferStatus(m_buffer, size, &status) != Result::Success) return Result::Error;
    return status.result;
  }

 private:
  SharedPointer<ISession> m_session;
  // One buffer serves both encoding and receiving. Each Encode call returns the encoded size,
  // which Send passes on.
  uint8_t m_buffer[kTransferMessageSize];
};

// Each failure gets its answer, and afterwards the table holds the same blocks, none of them
// with a transfer pending, with their contents as before (a failed push: empty and open).
TEST_F(TransferOnRouter, FailuresLeaveTheTableConsistent) {
  const Bytes data = Pattern(10000, 3);
  SharedPointer<ServerBlock> closed = ClosedBlock(data);
  SharedPointer<ServerBlock> open = manager->OpenServerBlock();
  // 100 bytes are written and the block is not closed, so it counts as still being written.
  ASSERT_EQ(open->Write(data.data(), 100), Result::Success);  // still being written
  SharedPointer<ServerBlock> target = manager->OpenServerBlock();
  uint32_t unknown = 1;
  while (manager->GetServerBlock(unknown)) ++unknown;
  // Captured so that each case can be checked for neither adding nor removing blocks.
  const size_t blockCount = manager->GetBlockCount();

  TransferClient client(tool.get());
  ASSERT_EQ(client.Connect(server->GetClientId(), kWaitMs), Result::Success);
  // A second session from the same tool channel. Its malformed pushes do not disturb the client's
  // own session.
  RawTransferSession raw(*tool, server->GetClientId());
  ASSERT_TRUE(raw.IsOpen());

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas must be captureless. Block ids therefore come in
    // through blockId instead of captures.
    Result (*run)(TransferClient& client, RawTransferSession& raw, uint32_t blockId, const Bytes& data);
    uint32_t blockId;
    Result expected;
    size_t targetSizeAfter;
  } const cases[] = {
      {"pull of an unknown id",
       [](TransferClient& c, RawTransferSession&, uint32_t id, const Bytes&) {
         size_t size;
         return c.RequestPullTransfer(id, &size);
       },
       unknown, Result::Error, 0},
      {"push to an unknown id",
       [](TransferClient& c, RawTransferSession&, uint32_t id, const Bytes&) {
         return c.RequestPushTransfer(id, 10);
       },
       unknown, Result::Error, 0},
      {"pull of a block still being written",
       [](TransferClient& c, RawTransferSession&, uint32_t id, const Bytes&) {
         size_t size;
         return c.RequestPullTransfer(id, &size);
       },
       open->GetBlockId(), Result::Error, 0},
      {"push into a closed block",
       [](TransferClient& c, RawTransferSession&, uint32_t id, const Bytes&) {
         return c.RequestPushTransfer(id, 10);
       },
       closed->GetBlockId(), Result::Error, 0},
      {"push of 0 bytes",
       [](TransferClient& c, RawTransferSession&, uint32_t id, const Bytes&) {
         return c.RequestPushTransfer(id, 0);
       },
       target->GetBlockId(), Result::Error, 0},
      {"push larger than declared",
       [](TransferClient&, RawTransferSession& r, uint32_t id, const Bytes& d) {
         if (r.Request(id, TransferType::Push, 1000) != Result::Success ||
             r.NextStatus() != Result::Success) {
           // Unavailable marks a failed setup step. It never equals an expected result, so such a
           // failure cannot pass as the server's answer.
           return Result::Unavailable;
         }
         const Bytes chunk(d.begin(), d.begin() + 1000);
         r.Chunk(chunk);
         // Two 1000-byte chunks against a declared 1000. The server answers the overflow with
         // InsufficientMemory and discards the partial data.
         r.Chunk(chunk);
         return r.NextStatus();
       },
       target->GetBlockId(), Result::InsufficientMemory, 0},
      {"push with a wrong checksum",
       [](TransferClient&, RawTransferSession& r, uint32_t id, const Bytes& d) {
         if (r.Request(id, TransferType::Push, 1000) != Result::Success ||
             r.NextStatus() != Result::Success) {
           return Result::Unavailable;
         }
         r.Chunk(Bytes(d.begin(), d.begin() + 1000));
         // The checksum covers only 999 of the 1000 bytes sent, so it cannot match.
         r.Sentinel(Result::Success, CRC32(d.data(), 999));
         return r.NextStatus();
       },
       target->GetBlockId(), Result::Error, 0},
      {"push abandoned by the tool",
       [](TransferClient& c, RawTransferSession&, uint32_t id, const Bytes& d) {
         if (c.RequestPushTransfer(id, d.size()) != Result::Success) return Result::Unavailable;
         c.WritePushTransferData(d.data(), 5000);
         // 5000 of the declared 10000 bytes are written, then the push is closed as aborted.
         return c.ClosePushTransfer(true);
       },
       target->GetBlockId(), Result::Aborted, 0},
      {"client refuses to write past the declared size",
       [](TransferClient& c, RawTransferSession&, uint32_t id, const Bytes& d) {
         if (c.RequestPushTransfer(id, 10) != Result::Success) return Result::Unavailable;
         // The client itself refuses the 11th byte over the declared 10. Closing with abort then
         // frees the target for the next case.
         const Result result = c.WritePushTransferData(d.data(), 11);
         c.ClosePushTransfer(true);
         return result;
       },
       target->GetBlockId(), Result::InsufficientMemory, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(client, raw, c.blockId, data), c.expected);
    // Answers arrive after the server has finished with the block, so this is already settled.
    EXPECT_EQ(manager->GetBlockCount(), blockCount);
    for (ServerBlock* block : {closed.Get(), open.Get(), target.Get()}) {
      // A case may end before the server has released its block. Waiting here keeps the content
      // checks below from racing it.
      EXPECT_EQ(block->WaitForPendingTransfers(kWaitMs), Result::Success);
    }
    EXPECT_TRUE(closed->IsClosed());
    EXPECT_EQ(closed->GetBlockDataSize(), data.size());
    EXPECT_FALSE(open->IsClosed());
    EXPECT_EQ(open->GetBlockDataSize(), 100u);
    EXPECT_FALSE(target->IsClosed());
    EXPECT_EQ(target->GetBlockDataSize(), c.targetSizeAfter);
  }

  // The same session still works after all of that.
  Bytes received;
  // The client session was used by several failing cases, and it still completes a normal pull and
  // push.
  ASSERT_EQ(PullAll(client, closed->GetBlockId(), &received), Result::Success);
  EXPECT_TRUE(received == data);
  ASSERT_EQ(PushAll(client, target->GetBlockId(), data), Result::Success);
  EXPECT_TRUE(target->IsClosed());
}

TEST_F(TransferOnRouter, AbortedPullLeavesTheSessionReady) {
  const Bytes data = Pattern(kLargeBlock / 4, 5);
  SharedPointer<ServerBlock> block = ClosedBlock(data);
  TransferClient client(tool.get());
  ASSERT_EQ(client.Connect(server->GetClientId(), kWaitMs), Result::Success);
  // Aborts before any read, after 5000 bytes, and one byte short of the end. After each abort a
  // full pull must still succeed on the same session.
  for (size_t readBeforeAbort : {size_t{0}, size_t{5000}, data.size() - 1}) {
    SCOPED_TRACE(readBeforeAbort);
    size_t size = 0;
    ASSERT_EQ(client.RequestPullTransfer(block->GetBlockId(), &size), Result::Success);
    Bytes part(readBeforeAbort);
    size_t read = 0;
    if (!part.empty()) {
      ASSERT_EQ(client.ReadPullTransferData(part.data(), part.size(), &read), Result::Success);
    }
    ASSERT_EQ(client.AbortPullTransfer(), Result::Success);
    // The server-side transfer must be released before the next request, or the pull below could
    // start while the block still has one pending.
    EXPECT_EQ(block->WaitForPendingTransfers(kWaitMs), Result::Success);
    Bytes received;
    ASSERT_EQ(PullAll(client, block->GetBlockId(), &received), Result::Success);
    EXPECT_TRUE(received == data);
  }
}

// A tool that leaves the bus in the middle of a transfer: the pending count falls, a pulled
// block stays intact and a pushed one is emptied, and the next tool succeeds.
TEST_F(TransferOnRouter, ToolLeavingMidTransfer) {
  const Bytes data = Pattern(kLargeBlock, 11);
  SharedPointer<ServerBlock> pulled = ClosedBlock(data);
  SharedPointer<ServerBlock> pushed = manager->OpenServerBlock();
  {
    auto leaving = Connect(ClientType::Tool, "leaving tool");
    ASSERT_TRUE(leaving);
    TransferClient puller(leaving.get());
    // Two clients on one channel, each with its own session, so a pull and a push are in flight at
    // the same time.
    TransferClient pusher(leaving.get());
    ASSERT_EQ(puller.Connect(server->GetClientId(), kWaitMs), Result::Success);
    ASSERT_EQ(pusher.Connect(server->GetClientId(), kWaitMs), Result::Success);
    size_t size = 0;
    ASSERT_EQ(puller.RequestPullTransfer(pulled->GetBlockId(), &size), Result::Success);
    Bytes part(100000);
    size_t read = 0;
    ASSERT_EQ(puller.ReadPullTransferData(part.data(), part.size(), &read), Result::Success);
    ASSERT_EQ(pusher.RequestPushTransfer(pushed->GetBlockId(), data.size()), Result::Success);
    ASSERT_EQ(pusher.WritePushTransferData(data.data(), data.size() / 2), Result::Success);
    EXPECT_TRUE(pulled->HasPendingTransfers());
    EXPECT_TRUE(pushed->HasPendingTransfers());
    // The clients are destroyed before leaving, in reverse order of declaration, so neither
    // outlives the channel it points to.
    leaving->Unregister();  // leaves the bus with both transfers half done
  }
  // Both pending counts must fall to zero after the tool leaves. The block contents are checked
  // only after that.
  EXPECT_EQ(pulled->WaitForPendingTransfers(kWaitMs), Result::Success);
  EXPECT_EQ(pushed->WaitForPendingTransfers(kWaitMs), Result::Success);
  EXPECT_TRUE(pulled->IsClosed());
  EXPECT_EQ(pulled->GetBlockDataSize(), data.size());
  EXPECT_FALSE(pushed->IsClosed());
  EXPECT_EQ(pushed->GetBlockDataSize(), 0u);

  TransferClient client(tool.get());
  ASSERT_EQ(client.Connect(server->GetClientId(), kWaitMs), Result::Success);
  // The emptied block is still open, so a complete push from another tool fills and closes it.
  ASSERT_EQ(PushAll(client, pushed->GetBlockId(), data), Result::Success);
  Bytes received;
  ASSERT_EQ(PullAll(client, pushed->GetBlockId(), &received), Result::Success);
  EXPECT_TRUE(received == data);
}

TEST(TransferThroughLossyRelay, LargePullArrivesIntact) {
  Testing::TestRouter router(RouterOptions());
  ASSERT_TRUE(router.IsRunning());
  Testing::LossyRelay::Options lossy;
  lossy.dropProbability = 0.02;
  lossy.duplicateProbability = 0.02;
  lossy.reorderWindow = 4;
  lossy.seed = 251;
  // The relay sits between the tool and the router with a fixed seed of 251. It drops 2% of
  // messages, duplicates 2% and reorders within a window of 4.
  Testing::LossyRelay relay(router.Port(), lossy);
  ASSERT_NE(relay.Port(), 0);

  ChannelOptions options;
  options.port = router.Port();
  options.clientType = ClientType::Server;
  options.description = "transfer server";
  ChannelPtr server = CreateRegisteredChannel(options);
  // The options are reused from the server. Only the tool connects through the relay port, as a
  // remote host.
  options.hostType = HostType::Remote;
  options.port = relay.Port();
  options.clientType = ClientType::Tool;
  options.description = "tool behind a lossy link";
  ChannelPtr tool = CreateRegisteredChannel(options);
  ASSERT_TRUE(server && tool);

  const Bytes data = Pattern(kLargeBlock, 13);
  SharedPointer<ServerBlock> block = server->GetTransferManager()->OpenServerBlock();
  ASSERT_EQ(block->Write(data.data(), data.size()), Result::Success);
  block->Close();

  TransferClient client(tool.get());
  ASSERT_EQ(client.Connect(server->GetClientId(), kWaitMs), Result::Success);
  Bytes received;
  ASSERT_EQ(PullAll(client, block->GetBlockId(), &received), Result::Success);
  EXPECT_TRUE(received == data);
  const Testing::LossyRelay::Stats stats = relay.GetStats();
  // A pass must come from recovering losses and duplicates, so the relay has to have dropped and
  // duplicated at least one message.
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_GT(stats.duplicated, 0u);
}

}  // namespace
}  // namespace Tarvek::TransferProtocol
