// Stream sockets between two bus connections on a live router.
#include "rpc/tk_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/integration/rpc/rpc_bus.h"

namespace Tarvek::RpcTest {
namespace {

// Protocol number that both Listen and Connect use, so the client's connects reach the server's
// listener. A second Listen with the same number on the same connection is refused with
// ENTRY_EXISTS, as ASecondListenerIsRefusedAndTheFirstKeepsWorking checks.
constexpr uint8_t kProtocol = 70;

// Two connections to one live bus: m_server listens and accepts, m_client connects. Each socket
// opened through Listen, Connect or Accept is recorded by Keep and closed in TearDown, unless a
// test closes it first with Close.
class StreamSocketTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so every test may assume that
  // both connections exist.
  void SetUp() override {
    ASSERT_TRUE(m_bus.IsRunning());
    m_server = m_bus.Connect("socket server");
    m_client = m_bus.Connect("socket client");
    ASSERT_NE(nullptr, m_server);
    ASSERT_NE(nullptr, m_client);
  }

  void TearDown() override {
    // Closes in reverse order of opening, so streams accepted from a listener are closed before
    // that listener.
    for (auto it = m_sockets.rbegin(); it != m_sockets.rend(); ++it) {
      tkSocketClose(*it);
    }
  }

  // Closes a socket before TearDown would.
  void Close(TKSocket_t socket) {
    // The handle leaves m_sockets before it is closed, so TearDown does not close it a second
    // time.
    std::erase(m_sockets, socket);
    tkSocketClose(socket);
  }

  // With the defaults of 0, PendingConnectionsAreLimited shows eight unaccepted connects
  // succeeding and a ninth refused. VersionsAreNegotiated passes bounds 1 and 3.
  TK_RESULT Listen(TKSocket_t* out, uint32_t maxPending = 0, uint32_t lowest = 0, uint32_t highest = 0) {
    TKSocketListenInfo info = {};
    info.hConnection = m_server;
    info.protocol = kProtocol;
    info.maxPending = maxPending;
    info.highestVersion = highest;
    info.lowestVersion = lowest;
    // The handle is kept only when the listen succeeds, so *out is never read after a failure.
    return Keep(tkSocketListen(&info, out), out);
  }

  TK_RESULT Connect(TKSocket_t* out, uint32_t lowest = 0, uint32_t highest = 0, uint32_t timeoutInMs = 2000) {
    TKSocketConnectInfo info = {};
    info.hConnection = m_client;
    // Aims the connect at the server connection's client id, the one that holds the listener.
    info.peerClientId = tkNetQueryClientId(m_server);
    info.protocol = kProtocol;
    // Tests that expect the connect to fail pass 500 ms instead of the 2000 ms default.
    info.timeoutInMs = timeoutInMs;
    info.lowestVersion = lowest;
    info.highestVersion = highest;
    return Keep(tkSocketConnect(&info, out), out);
  }

  TK_RESULT Accept(TKSocket_t listener, TKSocket_t* out) {
    // Waits up to 2000 ms for a pending connect, so a connect made just before is accepted.
    return Keep(tkSocketAccept(listener, 2000, out), out);
  }

  // Sockets that opened are closed by TearDown.
  TK_RESULT Keep(TK_RESULT result, const TKSocket_t* socket) {
    if (result == TK_RESULT_SUCCESS) {
      m_sockets.push_back(*socket);
    }
    return result;
  }

  // A connected pair: the client end and the accepted server end.
  void ConnectPair(TKSocket_t* client, TKSocket_t* server) {
    // The listener goes into m_sockets through Keep, so it outlives this helper until TearDown. An
    // ASSERT failure here returns only from ConnectPair, not from the calling test.
    TKSocket_t listener = nullptr;
    ASSERT_EQ(TK_RESULT_SUCCESS, Listen(&listener));
    ASSERT_EQ(TK_RESULT_SUCCESS, Connect(client));
    ASSERT_EQ(TK_RESULT_SUCCESS, Accept(listener, server));
  }

  RpcBus m_bus;
  TKNetConnection_t m_server = nullptr;
  TKNetConnection_t m_client = nullptr;
  // Every handle opened successfully and not yet closed, in the order of opening.
  std::vector<TKSocket_t> m_sockets;
};

// One 3000-byte send is read back with raw receives, one session message per call.
TEST_F(StreamSocketTest, SendsAreCutIntoSessionMessages) {
  TKSocket_t client = nullptr;
  TKSocket_t server = nullptr;
  ConnectPair(&client, &server);
  const std::vector<uint8_t> sent = Pattern(3000);
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketSend(client, sent.data(), sent.size()));

  // A raw receive with room for more hands out one session message at a time.
  std::vector<uint8_t> received;
  std::vector<size_t> pieces;
  while (received.size() < sent.size()) {
    // 4000 bytes is more than the whole send, so each count is set by a message boundary and not
    // by the buffer.
    uint8_t buffer[4000];
    size_t count = 0;
    ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketReceiveRaw(server, buffer, sizeof(buffer), 2000, &count));
    pieces.push_back(count);
    received.insert(received.end(), buffer, buffer + count);
  }
  // 1384 + 1384 + 232 = 3000. The last piece holds what is left after two full messages.
  EXPECT_EQ((std::vector<size_t>{1384, 1384, 232}), pieces);
  EXPECT_EQ(sent, received);
}

TEST_F(StreamSocketTest, AShortReceiveKeepsTheRestOfTheMessage) {
  TKSocket_t client = nullptr;
  TKSocket_t server = nullptr;
  ConnectPair(&client, &server);
  const std::vector<uint8_t> sent = Pattern(100);
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketSend(client, sent.data(), sent.size()));

  uint8_t first[10];
  // A plain receive returns exactly the 10 bytes asked for. The other 90 of the 100-byte message
  // stay buffered in the socket.
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketReceive(server, first, sizeof(first)));
  EXPECT_EQ(0, std::memcmp(first, sent.data(), sizeof(first)));
  // The other 90 come from the socket's buffer at once, although no further message arrives.
  uint8_t rest[1000];
  size_t count = 0;
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketReceiveRaw(server, rest, sizeof(rest), 0, &count));
  ASSERT_EQ(90u, count);
  EXPECT_EQ(0, std::memcmp(rest, sent.data() + 10, 90));
  // Once the buffer is empty, a zero-timeout receive reports NOT_READY instead of returning a zero
  // count.
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY, tkSocketReceiveRaw(server, rest, sizeof(rest), 0, &count));
}

TEST_F(StreamSocketTest, BufferedBytesOutliveTheEndOfTheStream) {
  TKSocket_t client = nullptr;
  TKSocket_t server = nullptr;
  ConnectPair(&client, &server);
  const std::vector<uint8_t> sent = Pattern(100, 7);
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketSend(client, sent.data(), sent.size()));
  // The client sends its Fin once the 100 bytes have gone out. Close also drops it from m_sockets.
  Close(client);

  uint8_t first[10];
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketReceive(server, first, sizeof(first)));
  // Asking for more than is buffered reaches the peer's Fin; the buffered bytes still arrive.
  uint8_t rest[200];
  size_t count = 0;
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketReceiveRaw(server, rest, sizeof(rest), 5000, &count));
  ASSERT_EQ(90u, count);
  EXPECT_EQ(0, std::memcmp(rest, sent.data() + 10, 90));
  const TK_RESULT after = tkSocketReceiveRaw(server, rest, sizeof(rest), 1000, &count);
  // Either code counts as the end of the stream. ShortName puts the actual code into the failure
  // message.
  EXPECT_TRUE(after == TK_RESULT_TK_GENERIC_END_OF_STREAM || after == TK_RESULT_UNKNOWN) << ShortName(after);
}

TEST_F(StreamSocketTest, SizePrefixedMessages) {
  TKSocket_t client = nullptr;
  TKSocket_t server = nullptr;
  ConnectPair(&client, &server);
  const std::vector<uint8_t> big = Pattern(5000, 3);
  // A zero-length prefixed send succeeds, and it reads back as a size of 0.
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketSendWithSizePrefix(client, nullptr, 0));
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketSendWithSizePrefix(client, big.data(), big.size()));
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketSendWithSizePrefix(client, big.data(), 16));

  std::vector<uint8_t> buffer(8192, 0xEE);
  // 99 is a marker: the first receive must overwrite it with 0. The third receive must leave it
  // untouched.
  size_t size = 99;
  // The buffer is filled with 0xEE, so a size of 0 shows that no payload bytes were read.
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketReceiveWithSizePrefix(server, buffer.data(), buffer.size(), &size));
  EXPECT_EQ(0u, size);
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketReceiveWithSizePrefix(server, buffer.data(), buffer.size(), &size));
  ASSERT_EQ(big.size(), size);
  EXPECT_EQ(0, std::memcmp(buffer.data(), big.data(), size));
  // The announced size is read; the payload is left in the stream.
  size = 99;
  EXPECT_EQ(TK_RESULT_COMMON_BUFFER_TOO_SMALL,
            tkSocketReceiveWithSizePrefix(server, buffer.data(), 4, &size));
  EXPECT_EQ(99u, size);
  uint8_t payload[16];
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketReceive(server, payload, sizeof(payload)));
  EXPECT_EQ(0, std::memcmp(payload, big.data(), sizeof(payload)));
}

// 1 MiB goes up and 1 MiB + 333 bytes come down. The server thread reads the whole upload before
// it sends, so the main thread's send and the server's receive must run concurrently.
TEST_F(StreamSocketTest, LargeTransfersInBothDirections) {
  TKSocket_t client = nullptr;
  TKSocket_t server = nullptr;
  ConnectPair(&client, &server);
  const std::vector<uint8_t> up = Pattern(1 << 20, 1);
  const std::vector<uint8_t> down = Pattern((1 << 20) + 333, 2);
  std::vector<uint8_t> receivedUp(up.size());
  std::vector<uint8_t> receivedDown(down.size());
  TK_RESULT serverResult = TK_RESULT_UNKNOWN;
  std::thread serverThread([&] {
    serverResult = tkSocketReceive(server, receivedUp.data(), receivedUp.size());
    if (serverResult == TK_RESULT_SUCCESS) {
      // The server sends only after a full, successful receive. serverResult shows the first step
      // that failed.
      serverResult = tkSocketSend(server, down.data(), down.size());
    }
  });
  EXPECT_EQ(TK_RESULT_SUCCESS, tkSocketSend(client, up.data(), up.size()));
  // Odd piece sizes mix buffered and direct receives.
  size_t received = 0;
  TK_RESULT clientResult = TK_RESULT_SUCCESS;
  for (size_t piece = 1; received < receivedDown.size() && clientResult == TK_RESULT_SUCCESS;
       piece = piece * 3 + 1) {
    // The requested size is piece % 5000 + 1, so piece 1, 4, 13, 40 and 9841 ask for 2, 5, 14, 41
    // and 4842 bytes. The last piece is cut to what remains.
    const size_t count = std::min(piece % 5000 + 1, receivedDown.size() - received);
    clientResult = tkSocketReceive(client, receivedDown.data() + received, count);
    received += count;
  }
  // The join comes before serverResult is read, so the thread's write to it is visible here.
  serverThread.join();
  EXPECT_EQ(TK_RESULT_SUCCESS, serverResult);
  EXPECT_EQ(TK_RESULT_SUCCESS, clientResult);
  EXPECT_TRUE(up == receivedUp);
  EXPECT_TRUE(down == receivedDown);
}

TEST_F(StreamSocketTest, TimeOuts) {
  TKSocket_t listener = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, Listen(&listener));
  TKSocket_t none = nullptr;
  // Both a zero and a 50 ms accept time out with NOT_READY, and the output handle stays null.
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY, tkSocketAccept(listener, 0, &none));
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY, tkSocketAccept(listener, 50, &none));
  EXPECT_EQ(nullptr, none);

  TKSocket_t client = nullptr;
  TKSocket_t server = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, Connect(&client));
  ASSERT_EQ(TK_RESULT_SUCCESS, Accept(listener, &server));
  uint8_t buffer[8];
  size_t count = 0;
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY, tkSocketReceiveRaw(server, buffer, sizeof(buffer), 0, &count));
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY, tkSocketReceiveWithTimeout(server, buffer, sizeof(buffer), 10));
  // Bytes delivered before the retries ran out are not handed out twice.
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketSend(client, "abc", 3));
  // Only the 3 bytes of "abc" arrive, so the call times out short of the 4 asked for. The next
  // 4-byte receive yields "defg", not "abcd", which shows that "abc" was consumed.
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY, tkSocketReceiveWithTimeout(server, buffer, 4, 10));
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketSend(client, "defg", 4));
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketReceive(server, buffer, 4));
  EXPECT_EQ(0, std::memcmp(buffer, "defg", 4));
}

TEST_F(StreamSocketTest, SendsGiveUpWhenThePeerStopsReading) {
  TKSocket_t client = nullptr;
  TKSocket_t server = nullptr;
  ConnectPair(&client, &server);
  // Nobody reads, so the windows fill up: one raw attempt ends with a partial count.
  const std::vector<uint8_t> data = Pattern(4u << 20, 6);
  size_t sent = 0;
  // Even with the windows full, a raw send that moved some bytes before its 200 ms ran out reports
  // SUCCESS with that partial count.
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketSendRaw(client, data.data(), data.size(), 200, &sent));
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, data.size());
  // Nine attempts that send nothing end the looping send.
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY,
            tkSocketSendWithTimeout(client, data.data() + sent, data.size() - sent, 20));
  size_t more = 99;
  // When nothing could be sent, the raw send returns NOT_READY and leaves the count at its marker
  // value of 99.
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY, tkSocketSendRaw(client, data.data(), 1, 0, &more));
  EXPECT_EQ(99u, more);

  std::vector<uint8_t> received(sent);
  // The server receives exactly the first `sent` bytes, in order, even though later sends timed
  // out.
  ASSERT_EQ(TK_RESULT_SUCCESS, tkSocketReceive(server, received.data(), received.size()));
  EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
}

TEST_F(StreamSocketTest, VersionsAreNegotiated) {
  TKSocket_t listener = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, Listen(&listener, 0, 1, 3));
  // The listener itself reports version 0, and so does a null handle. Only connected streams carry
  // a negotiated version.
  EXPECT_EQ(0, tkSocketQueryProtocolVersion(listener));
  EXPECT_EQ(0, tkSocketQueryProtocolVersion(nullptr));

  TKSocket_t client = nullptr;
  TKSocket_t server = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, Connect(&client, 2, 6));
  ASSERT_EQ(TK_RESULT_SUCCESS, Accept(listener, &server));
  // Listener 1..3 and client 2..6 overlap on 2..3. Both ends report 3, the highest common version.
  EXPECT_EQ(3, tkSocketQueryProtocolVersion(client));
  EXPECT_EQ(3, tkSocketQueryProtocolVersion(server));

  TKSocket_t refused = nullptr;
  // 5..7 shares no version with the listener's 1..3, so the connect fails within its 500 ms.
  EXPECT_NE(TK_RESULT_SUCCESS, Connect(&refused, 5, 7, 500));
}

TEST_F(StreamSocketTest, PendingConnectionsAreLimited) {
  TKSocket_t listener = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, Listen(&listener));
  // No accept is made, so all eight connects stay pending. Each client handle stays open in
  // m_sockets after its variable goes out of scope.
  for (int i = 0; i < 8; ++i) {
    TKSocket_t client = nullptr;
    ASSERT_EQ(TK_RESULT_SUCCESS, Connect(&client)) << i;
  }
  TKSocket_t ninth = nullptr;
  EXPECT_EQ(TK_RESULT_TK_GENERIC_NOT_READY, Connect(&ninth, 0, 0, 500));
  TKSocket_t accepted = nullptr;
  // The accept takes one pending connect off the queue, which frees room for the ninth.
  ASSERT_EQ(TK_RESULT_SUCCESS, Accept(listener, &accepted));
  EXPECT_EQ(TK_RESULT_SUCCESS, Connect(&ninth));
}

TEST_F(StreamSocketTest, ASecondListenerIsRefusedAndTheFirstKeepsWorking) {
  TKSocket_t first = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, Listen(&first));
  TKSocket_t second = nullptr;
  // The refused Listen is not kept, so TearDown closes only the first listener.
  EXPECT_EQ(TK_RESULT_TK_GENERIC_ENTRY_EXISTS, Listen(&second));
  TKSocket_t client = nullptr;
  TKSocket_t server = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, Connect(&client));
  EXPECT_EQ(TK_RESULT_SUCCESS, Accept(first, &server));
}

TEST_F(StreamSocketTest, ClosingTheListenerEndsItsStreams) {
  TKSocket_t listener = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, Listen(&listener));
  TKSocket_t client = nullptr;
  TKSocket_t server = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, Connect(&client));
  ASSERT_EQ(TK_RESULT_SUCCESS, Accept(listener, &server));
  // The accepted server end stays open in m_sockets. Closing the listener alone ends the client's
  // stream.
  Close(listener);
  uint8_t buffer[4];
  size_t count = 0;
  EXPECT_EQ(TK_RESULT_TK_GENERIC_END_OF_STREAM,
            tkSocketReceiveRaw(client, buffer, sizeof(buffer), 5000, &count));
}

// The calls in `cases` all run in order while the array is initialised. Only afterwards are they
// checked. Comparing ShortName strings puts the code names into each failure message.
TEST_F(StreamSocketTest, HandleAndArgumentErrors) {
  TKSocket_t listener = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, Listen(&listener));
  TKSocket_t client = nullptr;
  ASSERT_EQ(TK_RESULT_SUCCESS, Connect(&client));
  uint8_t buffer[8] = {};
  size_t count = 0;
  TKSocket_t out = nullptr;

  struct Case {
    const char* name;
    TK_RESULT result;
    TK_RESULT expected;
  };
  // Each bad variant copies goodConnect and changes one field, so each case tests a single
  // parameter.
  const TKSocketConnectInfo goodConnect = {m_client, tkNetQueryClientId(m_server), kProtocol, 100, 0, 0};
  TKSocketConnectInfo noPeer = goodConnect;
  noPeer.peerClientId = 0;
  TKSocketConnectInfo noProtocol = goodConnect;
  noProtocol.protocol = 0;
  TKSocketConnectInfo noConnection = goodConnect;
  noConnection.hConnection = nullptr;
  // The connection is null, so the listen must be refused whatever the other fields hold.
  TKSocketListenInfo listenNoConnection = {nullptr, 71, 0, 0, 0};
  const Case cases[] = {
      {"connect null info", tkSocketConnect(nullptr, &out), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"connect null output", tkSocketConnect(&goodConnect, nullptr), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"connect peer 0", tkSocketConnect(&noPeer, &out), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"connect protocol 0", tkSocketConnect(&noProtocol, &out), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"connect no connection", tkSocketConnect(&noConnection, &out), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"listen null info", tkSocketListen(nullptr, &out), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"listen no connection", tkSocketListen(&listenNoConnection, &out), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"accept null socket", tkSocketAccept(nullptr, 0, &out), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"accept on a stream socket", tkSocketAccept(client, 0, &out), TK_RESULT_NET_SOCKET_TYPE_UNSUPPORTED},
      {"accept null output", tkSocketAccept(listener, 0, nullptr), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"send null socket", tkSocketSend(nullptr, buffer, 1), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"send on a listener", tkSocketSend(listener, buffer, 1), TK_RESULT_NET_SOCKET_TYPE_UNSUPPORTED},
      {"send null data", tkSocketSend(client, nullptr, 1), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"send nothing", tkSocketSend(client, nullptr, 0), TK_RESULT_SUCCESS},
      {"send raw null count", tkSocketSendRaw(client, buffer, 1, 0, nullptr),
       TK_RESULT_COMMON_INVALID_PARAMETER},
      {"receive on a listener", tkSocketReceive(listener, buffer, 1), TK_RESULT_NET_SOCKET_TYPE_UNSUPPORTED},
      {"receive null buffer", tkSocketReceive(client, nullptr, 1), TK_RESULT_COMMON_INVALID_PARAMETER},
      {"receive nothing", tkSocketReceive(client, buffer, 0), TK_RESULT_SUCCESS},
      {"receive raw nothing", tkSocketReceiveRaw(client, buffer, 0, 0, &count), TK_RESULT_SUCCESS},
      {"receive raw null count", tkSocketReceiveRaw(client, buffer, 1, 0, nullptr),
       TK_RESULT_COMMON_INVALID_PARAMETER},
      {"prefixed receive null size", tkSocketReceiveWithSizePrefix(client, buffer, sizeof(buffer), nullptr),
       TK_RESULT_COMMON_INVALID_PARAMETER},
      {"prefixed send on a listener", tkSocketSendWithSizePrefix(listener, buffer, 1),
       TK_RESULT_NET_SOCKET_TYPE_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShortName(c.expected), ShortName(c.result)) << c.name;
  }
  // None of the calls that write through &out succeeded, so out is still null.
  EXPECT_EQ(nullptr, out);
  // Closing a null handle is only required to return.
  tkSocketClose(nullptr);
}

}  // namespace
}  // namespace Tarvek::RpcTest
