// The transfer server's state machine against an in-memory session whose send window the test
// controls, so every message the server emits and every retry can be checked one by one.
#include "protocols/transfer_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/crc32.h"
#include "protocols/transfer_manager.h"
#include "protocols/transfer_protocol.h"
#include "testing/transfer/fake_session.h"

namespace Tarvek::TransferProtocol {
namespace {

using Bytes = std::vector<uint8_t>;
using Testing::FakeSession;

// Each test runs once per session version, 1 and 2, against a fresh FakeSession.
class TransferServerTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override { Open(GetParam()); }
  void TearDown() override {
    // Skipped when a test has already ended the session itself and cleared m_session, so the
    // server is never told twice.
    if (m_session) m_server.SessionTerminated(m_session, Result::Success);
  }

  void Open(uint16_t version) {
    // The fake is kept under its own type so tests can fill incoming, read sent and set
    // sendBudget; the server sees it only as an ISession.
    m_fake = SharedPointer<FakeSession>::Create(GenericAllocCb, version);
    m_session = m_fake;
    // The server must know the session before the first UpdateSession call.
    m_server.SessionEstablished(m_session);
  }
  uint16_t Version() const { return m_session->GetVersion(); }
  void Update(int times = 1) {
    for (int i = 0; i < times; ++i) m_server.UpdateSession(m_session);
  }
  void Feed(size_t (*encode)(uint16_t, uint8_t*)) {
    Bytes message(kTransferMessageSize);
    message.resize(encode(Version(), message.data()));
    m_fake->incoming.push_back(message);
  }
  void FeedRequest(uint32_t blockId, TransferType type, uint32_t size = 0) {
    // Encoded into a full-size buffer and then shrunk to the returned size, so the fake delivers
    // exactly the wire size of the session's version.
    Bytes message(kTransferMessageSize);
    message.resize(EncodeTransferRequest({TransferMessage::TransferRequest, blockId, type, size}, Version(),
                                         message.data()));
    m_fake->incoming.push_back(message);
  }
  void FeedChunk(const uint8_t* data, size_t size) {
    Bytes message(kTransferMessageSize);
    message.resize(EncodeTransferDataChunk(data, size, Version(), message.data()));
    m_fake->incoming.push_back(message);
  }
  void FeedSentinel(Result result, uint32_t crc) {
    Bytes message(kTransferMessageSize);
    message.resize(EncodeTransferDataSentinel(result, crc, Version(), message.data()));
    m_fake->incoming.push_back(message);
  }
  void FeedStatus(Result result) {
    Bytes message(kTransferMessageSize);
    message.resize(EncodeTransferStatus(result, Version(), message.data()));
    m_fake->incoming.push_back(message);
  }
  // Pulls are refused on open blocks, so a block meant for pulling is written and then closed.
  SharedPointer<ServerBlock> ClosedBlock(const Bytes& data) {
    SharedPointer<ServerBlock> block = m_manager.OpenServerBlock();
    EXPECT_EQ(block->Write(data.data(), data.size()), Result::Success);
    block->Close();
    return block;
  }
  // The one status the server sent; fails the test if the last message is anything else.
  Result LastStatus() {
    EXPECT_FALSE(m_fake->sent.empty());
    // Returns Success when nothing was sent; the failed expectation above has already marked the
    // test.
    if (m_fake->sent.empty()) return Result::Success;
    TransferStatus status{};
    EXPECT_EQ(DecodeTransferStatus(m_fake->sent.back().data(), m_fake->sent.back().size(), &status),
              Result::Success);
    return status.result;
  }
  TransferDataSentinel LastSentinel() {
    TransferDataSentinel sentinel{};
    EXPECT_FALSE(m_fake->sent.empty());
    if (!m_fake->sent.empty()) {
      EXPECT_EQ(DecodeTransferDataSentinel(m_fake->sent.back().data(), m_fake->sent.back().size(), &sentinel),
                Result::Success);
    }
    return sentinel;
  }

  // Declared before m_server, which keeps a pointer to it; members are built in declaration order
  // and destroyed in reverse.
  TransferManager m_manager{GenericAllocCb};
  TransferServer m_server{nullptr, &m_manager, GenericAllocCb};
  SharedPointer<FakeSession> m_fake;
  SharedPointer<ISession> m_session;
};

// Names the instances V1 and V2 so a failure shows which version broke.
INSTANTIATE_TEST_SUITE_P(Versions, TransferServerTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "V" + std::to_string(info.param); });

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  // A non-constant byte pattern, such as 3, 10, 17 for the first bytes, so misplaced or dropped
  // data shows up in comparisons.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

TEST_P(TransferServerTest, Pull3000BytesMessageByMessage) {
  const Bytes data = Pattern(3000);
  SharedPointer<ServerBlock> block = ClosedBlock(data);
  FeedRequest(block->GetBlockId(), TransferType::Pull);
  // With the fake's default window, a single update emits the whole pull: header, three chunks and
  // sentinel.
  Update();

  const bool v1 = Version() == 1;
  const std::vector<Bytes>& sent = m_fake->sent;
  ASSERT_EQ(sent.size(), 5u);
  TransferDataHeader header{};
  ASSERT_EQ(DecodeTransferDataHeader(sent[0].data(), sent[0].size(), Version(), &header), Result::Success);
  EXPECT_EQ(sent[0].size(), v1 ? 1384u : 8u);
  EXPECT_EQ(header.result, Result::Success);
  EXPECT_EQ(header.sizeInBytes, 3000u);
  // 3000 bytes split at kMaxChunkDataSize: 1380 + 1380 + 240.
  const size_t chunkSizes[] = {1380, 1380, 240};
  size_t offset = 0;
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& chunk = sent[1 + i];
    EXPECT_EQ(chunk.size(), v1 ? 1384u : chunkSizes[i] + 4);
    // Chunk data starts after the 4-byte command word on both versions.
    EXPECT_EQ(0, std::memcmp(chunk.data() + 4, data.data() + offset, chunkSizes[i])) << i;
    offset += chunkSizes[i];
  }
  EXPECT_EQ(sent[4].size(), v1 ? 1384u : 12u);
  const TransferDataSentinel sentinel = LastSentinel();
  EXPECT_EQ(sentinel.result, Result::Success);
  EXPECT_EQ(sentinel.crc32, CRC32(data.data(), data.size()));
  // Once the sentinel is out, the pull's hold on the block is released and the block stays closed.
  EXPECT_FALSE(block->HasPendingTransfers());
  EXPECT_TRUE(block->IsClosed());
}

TEST_P(TransferServerTest, PullOfEmptyBlockSendsHeaderThenSentinel) {
  SharedPointer<ServerBlock> block = ClosedBlock({});
  FeedRequest(block->GetBlockId(), TransferType::Pull);
  Update();
  ASSERT_EQ(m_fake->sent.size(), 2u);
  TransferDataHeader header{};
  ASSERT_EQ(DecodeTransferDataHeader(m_fake->sent[0].data(), m_fake->sent[0].size(), Version(), &header),
            Result::Success);
  EXPECT_EQ(header.sizeInBytes, 0u);
  EXPECT_EQ(LastSentinel().result, Result::Success);
  // An empty block still gets a sentinel, with a CRC of 0 for zero bytes.
  EXPECT_EQ(LastSentinel().crc32, 0u);
}

// With room for one message per update the server repeats nothing and loses nothing. A final
// answer that cannot go out holds the session: a message that arrives meanwhile is read only
// after it (here an abort that comes too late, answered on its own).
TEST_P(TransferServerTest, FullWindowDefersSendsWithoutLoss) {
  const Bytes data = Pattern(3000);
  SharedPointer<ServerBlock> block = ClosedBlock(data);
  FeedRequest(block->GetBlockId(), TransferType::Pull);
  // With no send room, three updates must emit nothing and must not drop the queued request.
  m_fake->sendBudget = 0;
  Update(3);
  EXPECT_TRUE(m_fake->sent.empty());
  // One slot per update sends header, chunk, chunk, chunk in order, so the sentinel is still
  // waiting after this loop.
  for (size_t expected = 1; expected <= 4; ++expected) {
    m_fake->sendBudget = 1;
    Update();
    ASSERT_EQ(m_fake->sent.size(), expected);
  }
  FeedStatus(Result::Aborted);
  // The budget of 1 was used up, so the pending sentinel cannot go out; the abort behind it stays
  // unread and nothing is sent.
  Update(2);
  ASSERT_EQ(m_fake->sent.size(), 4u);
  m_fake->sendBudget = 1;
  Update();
  ASSERT_EQ(m_fake->sent.size(), 5u);
  // The abort is read only after the sentinel, so the pull ends as Success with the CRC of all
  // 3000 bytes.
  EXPECT_EQ(LastSentinel().result, Result::Success);
  EXPECT_EQ(LastSentinel().crc32, CRC32(data.data(), data.size()));
  Bytes pulled;
  for (size_t i = 1; i <= 3; ++i) {
    const uint8_t* chunk;
    size_t size;
    ASSERT_EQ(DecodeTransferDataChunk(m_fake->sent[i].data(), m_fake->sent[i].size(), &chunk, &size),
              Result::Success);
    // Version-1 chunks always decode as 1380 bytes, so each copy is capped at what is still
    // missing; the third chunk adds 240.
    pulled.insert(pulled.end(), chunk, chunk + std::min(size, data.size() - pulled.size()));
  }
  EXPECT_EQ(pulled, data);
  EXPECT_FALSE(block->HasPendingTransfers());

  // A budget of -1 removes the limit; the held abort is now read on an idle session and gets its
  // own Aborted sentinel.
  m_fake->sendBudget = -1;
  Update();
  ASSERT_EQ(m_fake->sent.size(), 6u);
  EXPECT_EQ(LastSentinel().result, Result::Aborted);
}

TEST_P(TransferServerTest, StatusDuringPullStopsChunksWithAbortedSentinel) {
  SharedPointer<ServerBlock> block = ClosedBlock(Pattern(20000));
  FeedRequest(block->GetBlockId(), TransferType::Pull);
  // 20000 bytes need far more than two chunks, so the pull is still running after this update.
  m_fake->sendBudget = 3;  // header and two chunks
  Update();
  EXPECT_TRUE(block->HasPendingTransfers());
  FeedStatus(Result::Aborted);
  m_fake->sendBudget = -1;
  Update();
  // The abort stops further chunks: only one more message goes out, an Aborted sentinel with CRC
  // 0.
  ASSERT_EQ(m_fake->sent.size(), 4u);
  EXPECT_EQ(LastSentinel().result, Result::Aborted);
  EXPECT_EQ(LastSentinel().crc32, 0u);
  EXPECT_FALSE(block->HasPendingTransfers());

  // Anything else in the middle of a pull ends it with Error.
  FeedRequest(block->GetBlockId(), TransferType::Pull);
  // Header and one chunk go out, so the second request arrives while the pull is still running.
  m_fake->sendBudget = 2;
  Update();
  FeedRequest(block->GetBlockId(), TransferType::Pull);
  m_fake->sendBudget = -1;
  Update();
  EXPECT_EQ(LastSentinel().result, Result::Error);
  EXPECT_FALSE(block->HasPendingTransfers());
}

TEST_P(TransferServerTest, LateAbortIsAnsweredWithAbortedSentinel) {
  FeedStatus(Result::Aborted);
  Update();
  // An abort with no transfer running is still answered with an Aborted sentinel.
  EXPECT_EQ(LastSentinel().result, Result::Aborted);
}

TEST_P(TransferServerTest, UnknownCommandsAreIgnoredWhenIdle) {
  FeedSentinel(Result::Success, 0);
  FeedChunk(nullptr, 0);
  // Command 9 is no transfer command, and the 2-byte message is too short for a command word.
  m_fake->incoming.push_back({9, 0, 0, 0});
  m_fake->incoming.push_back({1, 0});
  // One update per fed message; none of the four may produce a reply.
  Update(4);
  EXPECT_TRUE(m_fake->sent.empty());
}

// Every refused request is answered Error and leaves the block as it was.
TEST_P(TransferServerTest, RefusedRequests) {
  // Written but never closed, so a pull of it must be refused.
  SharedPointer<ServerBlock> open = m_manager.OpenServerBlock();
  ASSERT_EQ(open->Write("xy", 2), Result::Success);
  SharedPointer<ServerBlock> closed = ClosedBlock(Pattern(5));
  SharedPointer<ServerBlock> busy = m_manager.OpenServerBlock();
  // Marks a transfer as already running on this block, without any session involved.
  busy->BeginTransfer();  // a push already running on another session
  const uint32_t unknown = open->GetBlockId() ^ closed->GetBlockId() ^ busy->GetBlockId() ^ 0x5A5A;

  struct Case {
    const char* name;
    uint32_t blockId;
    TransferType type;
    uint32_t size;
  } const cases[] = {
      {"pull unknown id", unknown, TransferType::Pull, 0},
      {"pull id 0", 0, TransferType::Pull, 0},
      {"pull open block", open->GetBlockId(), TransferType::Pull, 0},
      {"push unknown id", unknown, TransferType::Push, 10},
      {"push closed block", closed->GetBlockId(), TransferType::Push, 10},
      {"push of 0 bytes", open->GetBlockId(), TransferType::Push, 0},
      {"push into busy block", busy->GetBlockId(), TransferType::Push, 10},
      {"unknown transfer type", closed->GetBlockId(), static_cast<TransferType>(2), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the single message counted afterwards is this case's answer.
    m_fake->sent.clear();
    FeedRequest(c.blockId, c.type, c.size);
    Update();
    ASSERT_EQ(m_fake->sent.size(), 1u);
    EXPECT_EQ(LastStatus(), Result::Error);
    // After every refusal, all three blocks must still hold the same data, closed state and
    // pending count.
    EXPECT_EQ(open->GetBlockDataSize(), 2u);
    EXPECT_FALSE(open->IsClosed());
    EXPECT_FALSE(open->HasPendingTransfers());
    EXPECT_EQ(closed->GetBlockDataSize(), 5u);
    EXPECT_TRUE(closed->IsClosed());
    EXPECT_FALSE(closed->HasPendingTransfers());
    EXPECT_EQ(busy->QueryNumPendingTransfers(), 1u);
  }
  // A request too short to carry its fields is refused the same way.
  m_fake->sent.clear();
  // Command 1 and a block id only, 8 bytes, too short for the type and size a request needs.
  m_fake->incoming.push_back({1, 0, 0, 0, 1, 0, 0, 0});
  Update();
  EXPECT_EQ(LastStatus(), Result::Error);
  // Balances the BeginTransfer above so the block leaves the test with no pending transfer.
  busy->EndTransfer();
}

TEST_P(TransferServerTest, PushStoresBlockAndClosesIt) {
  SharedPointer<ServerBlock> block = m_manager.OpenServerBlock();
  const Bytes data = Pattern(3000);
  FeedRequest(block->GetBlockId(), TransferType::Push, 3000);
  Update();
  // The push request is accepted with a Success status and holds the block until the sentinel.
  EXPECT_EQ(LastStatus(), Result::Success);
  EXPECT_TRUE(block->HasPendingTransfers());
  // 3000 bytes go out as 1380, 1380 and 240; the last one is shorter.
  for (size_t offset = 0; offset < data.size(); offset += kMaxChunkDataSize) {
    FeedChunk(data.data() + offset, std::min(kMaxChunkDataSize, data.size() - offset));
  }
  // The sentinel carries the CRC of the whole 3000 bytes, which the server must match before it
  // closes the block.
  FeedSentinel(Result::Success, CRC32(data.data(), data.size()));
  Update();
  EXPECT_EQ(LastStatus(), Result::Success);
  EXPECT_TRUE(block->IsClosed());
  EXPECT_FALSE(block->HasPendingTransfers());
  ASSERT_EQ(block->GetBlockDataSize(), data.size());
  EXPECT_EQ(0, std::memcmp(block->GetBlockData(), data.data(), data.size()));
}

// Chunk data past the announced size is cut, and a chunk after the last byte is refused. A
// version-1 chunk always carries 1380 bytes, so there the first chunk already fills the block.
TEST_P(TransferServerTest, PushOverrunIsCutThenRefused) {
  SharedPointer<ServerBlock> block = m_manager.OpenServerBlock();
  const Bytes data = Pattern(12);
  // Announces 10 bytes; on version 2, 6 + 6 are sent, and 2 bytes too many arrive.
  FeedRequest(block->GetBlockId(), TransferType::Push, 10);
  FeedChunk(data.data(), 6);
  if (Version() == 2) FeedChunk(data.data() + 6, 6);
  Update(2);
  ASSERT_EQ(block->GetBlockDataSize(), 10u);
  Bytes expected = data;
  // On version 1 the single chunk is 6 data bytes followed by zero padding, so the block holds
  // those 6 bytes and then 4 zeros.
  if (Version() == 1) std::fill(expected.begin() + 6, expected.end(), 0);
  EXPECT_EQ(0, std::memcmp(block->GetBlockData(), expected.data(), 10));
  // The block's CRC covers exactly the 10 stored bytes and nothing that was cut.
  EXPECT_EQ(block->GetCrc32(), CRC32(expected.data(), 10));

  // The block is already full at 10 bytes, so one more byte ends the push.
  FeedChunk(data.data(), 1);
  Update();
  EXPECT_EQ(LastStatus(), Result::InsufficientMemory);
  // The refusal empties the block, leaves it open and ends the transfer.
  EXPECT_EQ(block->GetBlockDataSize(), 0u);
  EXPECT_FALSE(block->IsClosed());
  EXPECT_FALSE(block->HasPendingTransfers());
}

// Each failed ending of a push empties the block, reopens it and ends the transfer, so the
// tool may push again at once.
TEST_P(TransferServerTest, FailedPushEndingsEmptyTheBlock) {
  const Bytes data = Pattern(10);
  const uint32_t goodCrc = CRC32(data.data(), data.size());
  struct Case {
    const char* name;
    Result sentinelResult;
    uint32_t crc;
    bool sentinel;
    Result answer;
  } const cases[] = {
      {"wrong crc", Result::Success, goodCrc ^ 1, true, Result::Error},
      {"tool aborted", Result::Aborted, 0, true, Result::Aborted},
      {"tool failed", Result::FileIoError, goodCrc, true, Result::Error},
      {"unexpected message", Result::Success, 0, false, Result::Error},
  };
  SharedPointer<ServerBlock> block = m_manager.OpenServerBlock();
  // One block is reused across cases; a push into a closed or busy block is refused, so each
  // failure must leave it open and idle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedRequest(block->GetBlockId(), TransferType::Push, 10);
    FeedChunk(data.data(), data.size());
    if (c.sentinel) {
      FeedSentinel(c.sentinelResult, c.crc);
    } else {
      // A pull request where the sentinel should be counts as the unexpected message.
      FeedRequest(block->GetBlockId(), TransferType::Pull);
    }
    Update(2);
    EXPECT_EQ(LastStatus(), c.answer);
    EXPECT_EQ(block->GetBlockDataSize(), 0u);
    EXPECT_EQ(block->GetCrc32(), 0u);
    EXPECT_FALSE(block->IsClosed());
    EXPECT_FALSE(block->HasPendingTransfers());
  }
  // After four failed endings, a correct push on the same block still succeeds and closes it.
  FeedRequest(block->GetBlockId(), TransferType::Push, 10);
  FeedChunk(data.data(), data.size());
  FeedSentinel(Result::Success, goodCrc);
  Update(2);
  EXPECT_EQ(LastStatus(), Result::Success);
  EXPECT_TRUE(block->IsClosed());
}

TEST_P(TransferServerTest, SessionEndDuringTransfer) {
  SharedPointer<ServerBlock> pulled = ClosedBlock(Pattern(20000));
  FeedRequest(pulled->GetBlockId(), TransferType::Pull);
  m_fake->sendBudget = 2;
  Update();
  EXPECT_TRUE(pulled->HasPendingTransfers());
  // Ending the session mid-pull releases the pull but leaves the closed block and its 20000 bytes
  // untouched.
  m_server.SessionTerminated(m_session, Result::NotReady);
  EXPECT_FALSE(pulled->HasPendingTransfers());
  EXPECT_TRUE(pulled->IsClosed());
  EXPECT_EQ(pulled->GetBlockDataSize(), 20000u);

  // Opens a new session, since the previous one has ended.
  Open(GetParam());
  SharedPointer<ServerBlock> pushed = m_manager.OpenServerBlock();
  const Bytes data = Pattern(kMaxChunkDataSize);
  // Announces 5000 bytes but sends only one 1380-byte chunk, so the push is still incomplete.
  FeedRequest(pushed->GetBlockId(), TransferType::Push, 5000);
  FeedChunk(data.data(), data.size());
  Update(2);
  EXPECT_EQ(pushed->GetBlockDataSize(), kMaxChunkDataSize);
  m_server.SessionTerminated(m_session, Result::NotReady);
  EXPECT_FALSE(pushed->HasPendingTransfers());
  // A push cut off by session end is thrown away: the block is empty and open again.
  EXPECT_EQ(pushed->GetBlockDataSize(), 0u);
  EXPECT_FALSE(pushed->IsClosed());
  // Already terminated above, so TearDown must not terminate it again.
  m_session = nullptr;
}

// Blocks removed from the table while a pull runs stay readable until the pull ends.
TEST_P(TransferServerTest, PullSurvivesCloseServerBlock) {
  const Bytes data = Pattern(5000);
  SharedPointer<ServerBlock> block = ClosedBlock(data);
  FeedRequest(block->GetBlockId(), TransferType::Pull);
  m_fake->sendBudget = 2;
  Update();
  // Removes the block from the manager's table after the header and the first chunk have gone out.
  m_manager.CloseServerBlock(block);
  m_fake->sendBudget = -1;
  Update();
  // The rest of the data and the CRC of all 5000 bytes still go out.
  EXPECT_EQ(LastSentinel().result, Result::Success);
  EXPECT_EQ(LastSentinel().crc32, CRC32(data.data(), data.size()));
}

// A push reserves its block once at the request; the chunks that follow allocate nothing.
TEST(TransferServerMemoryTest, PushChunksDoNotAllocate) {
  // Static, so the captureless lambdas below can use it without capturing and still convert to
  // AllocCb's function pointers.
  static std::atomic<int> allocations{0};
  // Every allocation made through this callback is counted and then forwarded to GenericAlloc;
  // frees are forwarded uncounted.
  const AllocCb counting = {nullptr,
                            [](void*, size_t size, size_t alignment, bool zero) -> void* {
                              ++allocations;
                              return GenericAlloc(nullptr, size, alignment, zero);
                            },
                            [](void*, void* memory) { GenericFree(nullptr, memory); }};
  TransferManager manager(counting);
  TransferServer server(nullptr, &manager, counting);
  SharedPointer<FakeSession> fake = SharedPointer<FakeSession>::Create(GenericAllocCb, uint16_t{2});
  SharedPointer<ISession> session = fake;
  server.SessionEstablished(session);
  SharedPointer<ServerBlock> block = manager.OpenServerBlock();

  // 1 MiB is 1048576 bytes: 759 full chunks of 1380 and a last one of 1156.
  const Bytes data = Pattern(1u << 20);
  Bytes message(kTransferMessageSize);
  message.resize(EncodeTransferRequest({TransferMessage::TransferRequest, block->GetBlockId(),
                                        TransferType::Push, static_cast<uint32_t>(data.size())},
                                       2, message.data()));
  fake->incoming.push_back(message);
  server.UpdateSession(session);
  // Baseline taken after the request, which may reserve the block's whole storage.
  const int afterRequest = allocations;
  for (size_t offset = 0; offset < data.size(); offset += kMaxChunkDataSize) {
    // Grown back to full size before encoding, because the previous iteration shrank it to the
    // chunk's length.
    message.resize(kTransferMessageSize);
    message.resize(EncodeTransferDataChunk(
        data.data() + offset, std::min(kMaxChunkDataSize, data.size() - offset), 2, message.data()));
    fake->incoming.push_back(message);
    server.UpdateSession(session);
  }
  // No allocation through the counting callback happened during any of the 760 chunk updates.
  EXPECT_EQ(allocations, afterRequest);
  EXPECT_EQ(block->GetBlockDataSize(), data.size());
  server.SessionTerminated(session, Result::Success);
}

}  // namespace
}  // namespace Tarvek::TransferProtocol
