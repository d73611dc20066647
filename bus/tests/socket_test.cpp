/*
 * Exercises the socket layer and the client transport over real local sockets: abstract address
 * building and its length limits, errno mapping, bind conflicts, enlarged receive buffers, then a
 * client transport talking to a bare server socket bound to the service name. The server end is
 * driven by hand with Select, ReceiveFrom and SendTo, so the test decides exactly which datagrams
 * the client sees.
 */
#include "bus/socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus/socket_msg_transport.h"

namespace Tarvek {
namespace {

std::string AbstractName(const sockaddr_un& address) {
  // An abstract address starts with a NUL byte, so the name is read from sun_path[1], bounded by
  // the rest of the array since it need not be terminated.
  return std::string(address.sun_path + 1, strnlen(address.sun_path + 1, sizeof(address.sun_path) - 1));
}

// A name no other test or router on this machine uses.
std::string UniqueServiceName(const char* tag) {
  // The process id keeps concurrent runs of these tests from colliding on one abstract name.
  return std::string("BusTest-") + tag + "-" + std::to_string(getpid());
}

TEST(LocalAddress, NamesAndLimits) {
  sockaddr_un address;
  ASSERT_EQ(Result::Success, BuildLocalAddress("Ozm-Developer-Service", 0, &address));
  EXPECT_EQ("\\\\.\\pipe\\Ozm-Developer-Service", AbstractName(address));
  EXPECT_EQ(0, address.sun_path[0]);
  // Everything after the text is zero: those bytes are part of the name.
  for (size_t i = 1 + AbstractName(address).size(); i < sizeof(address.sun_path); ++i) {
    ASSERT_EQ(0, address.sun_path[i]);
  }
  // A nonzero port is appended as a dash and its decimal digits, so each port gives a distinct
  // name.
  ASSERT_EQ(Result::Success, BuildLocalAddress("Ozm-Developer-Service", 27300, &address));
  EXPECT_EQ("\\\\.\\pipe\\Ozm-Developer-Service-27300", AbstractName(address));

  struct Case {
    size_t nameLength;
    uint16_t port;
    Result expected;
  };
  // The prefix is 9 characters, so 97 name characters make a 106-character text.
  const Case cases[] = {{97, 0, Result::Success},           {98, 0, Result::InvalidParameter},
                        {91, 65535, Result::Success},       {92, 65535, Result::InvalidParameter},
                        {107, 0, Result::InvalidParameter}, {108, 0, Result::InvalidParameter}};
  // With port 65535 the suffix adds 6 characters, so 9 + 91 + 6 = 106 is the longest accepted
  // text, the same limit as 97 name characters without a port.
  for (const Case& c : cases) {
    std::string name(c.nameLength, 'a');
    EXPECT_EQ(c.expected, BuildLocalAddress(name.c_str(), c.port, &address)) << c.nameLength << " " << c.port;
  }
}

TEST(SocketErrors, MappingTable) {
  // The second argument decides whether EAGAIN counts as NotReady or Error; ENOBUFS is NotReady
  // either way, and errors about a missing or unreachable peer map to Unavailable.
  EXPECT_EQ(Result::NotReady, MapSocketError(EAGAIN, true));
  EXPECT_EQ(Result::Error, MapSocketError(EAGAIN, false));
  EXPECT_EQ(Result::NotReady, MapSocketError(ENOBUFS, false));
  for (int e :
       {ENOENT, EACCES, ENOTDIR, EADDRINUSE, ENETDOWN, ECONNRESET, ENOTCONN, ECONNREFUSED, EHOSTUNREACH}) {
    EXPECT_EQ(Result::Unavailable, MapSocketError(e, true)) << e;
  }
  EXPECT_EQ(Result::Error, MapSocketError(EINVAL, true));
}

TEST(Socket, SecondBindOfOneLocalNameFailsAndBuffersAreEnlarged) {
  const std::string name = UniqueServiceName("bind");
  Socket first;
  Socket second;
  ASSERT_EQ(Result::Success, first.Init(true, SocketType::Local));
  ASSERT_EQ(Result::Success, first.Bind(name.c_str(), 5));
  ASSERT_EQ(Result::Success, second.Init(true, SocketType::Local));
  // Name and port 5 are already held by first; port 6 makes a different name, so the same service
  // name binds.
  EXPECT_EQ(Result::Error, second.Bind(name.c_str(), 5));
  EXPECT_EQ(Result::Success, second.Bind(name.c_str(), 6));
  // The kernel default (about 200 KiB) holds fewer than a hundred full datagrams.
  EXPECT_GT(first.GetReceiveBufferSize(), 212992);
  // Init on an open socket and Close on a closed one each give Error.
  EXPECT_EQ(Result::Error, first.Init(true, SocketType::Local));
  EXPECT_EQ(Result::Success, first.Close());
  EXPECT_EQ(Result::Error, first.Close());
}

TEST(SocketMsgTransport, LocalRoundTripValidationAndNames) {
  // The client always connects to the service's name; use a port nobody else holds.
  Socket server;
  ASSERT_EQ(Result::Success, server.Init(true, SocketType::Local));
  // A pid-derived starting port spreads parallel runs apart; the loop then steps up until a bind
  // succeeds.
  uint16_t port = static_cast<uint16_t>(20000 + getpid() % 20000);
  while (server.Bind(kLocalServiceName, port) != Result::Success) ++port;  // a name nobody holds

  SocketMsgTransport client(HostInfo{HostType::Local, port, nullptr});
  EXPECT_STREQ("Unix Domain Socket", client.GetTransportName());
  MessageBuffer message{};
  EXPECT_EQ(Result::Error, client.ReadMessage(&message, 0));  // not connected
  ASSERT_EQ(Result::Success, client.Connect(nullptr, 0));
  EXPECT_EQ(Result::Error, client.Connect(nullptr, 0));
  EXPECT_EQ(Result::NotReady, client.ReadMessage(&message, 0));
  EXPECT_EQ(Result::NotReady, client.ReadMessage(&message, 10));

  InitMessage(&message, 7, 9, 42, 3);
  message.header.payloadSize = 5;
  std::memcpy(message.payload, "hello", 5);
  ASSERT_EQ(Result::Success, client.WriteMessage(message));
  message.header.payloadSize = kMaxPayloadSize + 1;
  EXPECT_EQ(Result::Error, client.WriteMessage(message));

  uint8_t received[2048];
  sockaddr_un from{};
  size_t fromLength = sizeof(from);
  size_t size = 0;
  bool readable = false;
  ASSERT_EQ(Result::Success, server.Select(&readable, nullptr, nullptr, 1000));
  ASSERT_EQ(Result::Success, server.ReceiveFrom(&from, &fromLength, received, sizeof(received), &size));
  // 29 bytes is the 24-byte header plus the 5 payload bytes, so only the claimed payload goes on
  // the wire.
  ASSERT_EQ(29u, size);
  MessageBuffer decoded;
  ASSERT_EQ(Result::Success, DecodeMessage(received, size, &decoded));
  EXPECT_EQ(7, decoded.header.srcClientId);
  EXPECT_EQ(0, std::memcmp(decoded.payload, "hello", 5));

  // Replies: a valid one, then an oversized datagram whose header claims a full payload,
  // then a zero-byte datagram. Only the first is a message.
  std::vector<uint8_t> wire(kMaxMessageSize + 100, 0);
  MessageHeader header{};
  header.payloadSize = kMaxPayloadSize;
  EncodeMessageHeader(header, wire.data());
  size_t sent = 0;
  // The first reply echoes the client's own datagram back to the address the server saw it come
  // from.
  ASSERT_EQ(Result::Success, server.SendTo(&from, fromLength, received, size, &sent));
  ASSERT_EQ(Result::Success, server.SendTo(&from, fromLength, wire.data(), wire.size(), &sent));
  ASSERT_EQ(Result::Success, server.SendTo(&from, fromLength, wire.data(), 0, &sent));
  ASSERT_EQ(Result::Success, client.ReadMessage(&message, 1000));
  EXPECT_EQ(9, message.header.dstClientId);
  // The oversized and the empty datagram each fail, with no particular error asserted, and each is
  // consumed, which the final non-waiting NotReady read confirms.
  EXPECT_NE(Result::Success, client.ReadMessage(&message, 1000));
  EXPECT_NE(Result::Success, client.ReadMessage(&message, 1000));
  EXPECT_EQ(Result::NotReady, client.ReadMessage(&message, 0));

  EXPECT_EQ(Result::Success, client.Disconnect());
  EXPECT_EQ(Result::Error, client.Disconnect());
  // Connect works again after Disconnect.
  EXPECT_EQ(Result::Success, client.Connect(nullptr, 0));
}

TEST(SocketMsgTransport, NamesByHostType) {
  EXPECT_STREQ("UDP Socket",
               SocketMsgTransport(HostInfo{HostType::Remote, 1, "localhost"}).GetTransportName());
  // A host type outside the enum gives the Unknown socket type, so the transport names itself
  // Unknown and cannot connect.
  SocketMsgTransport unknown(HostInfo{static_cast<HostType>(7), 1, nullptr});
  EXPECT_STREQ("Unknown", unknown.GetTransportName());
  EXPECT_EQ(Result::Error, unknown.Connect(nullptr, 0));
}

}  // namespace
}  // namespace Tarvek
