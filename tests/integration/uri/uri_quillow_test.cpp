// A tool asks a running Quillow process what it is: "info://getInfo client" on the service's
// internal bus client.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/bus_client/quillow_process.h"
#include "testing/channel/channel_test_support.h"
#include "tests/integration/uri/uri_tool.h"

namespace Tarvek::URIProtocol {
namespace {

// The process prints this line once it accepts console input; the test waits up to 10000 ms for it
// before connecting, and writes "quit" to the same console at the end.
constexpr char kReadyText[] = "Type \"q\" or \"quit\" to exit\n";

TEST(UriQuillow, InfoGetInfoClientNamesTheInternalClient) {
  // The test is skipped rather than failed when the default UDP port is already taken on this
  // machine.
  if (!Testing::DefaultUdpPortIsFree()) GTEST_SKIP() << "UDP port 27300 is in use on this machine";
  const uint16_t port = Testing::FreeLocalPort();
  ASSERT_NE(0, port);
  Testing::QuillowProcess quillow(QUILLOW_BINARY, {"--port", std::to_string(port)});
  ASSERT_TRUE(quillow.WaitForOutput(kReadyText, 10000)) << quillow.Out();

  Testing::ChannelOptions options;
  options.port = port;
  Testing::ChannelPtr tool = Testing::CreateRegisteredChannel(options);
  ASSERT_TRUE(tool);
  struct Found {
    ClientId id = 0;
  } found;
  DiscoverClientsInfo discover{};
  // The callback records the id of the first client whose description matches and returns false
  // for it, and true for every other client. If no such client answers within the 5000 ms timeout,
  // found.id stays 0 and the ASSERT_NE below stops the test.
  discover.pfnCallback = [](void* userdata, const DiscoveredClientInfo& info) {
    if (info.hasClientInfo && std::strncmp(info.clientInfo.clientDescription, "tkRouter Internal Client",
                                           kClientInfoTextSize) == 0) {
      static_cast<Found*>(userdata)->id = info.id;
      return false;
    }
    return true;
  };
  discover.pUserdata = &found;
  discover.timeoutInMs = 5000;
  EXPECT_EQ(Result::Success, tool->DiscoverClients(discover));
  ASSERT_NE(0, found.id);

  Testing::UriTool uri(*tool, found.id, 3);
  ASSERT_TRUE(uri.IsConnected());
  const URIResponsePayload answer = uri.Request("info://getInfo client");
  ASSERT_EQ(Result::Success, answer.result);
  EXPECT_EQ(URIDataFormat::Text, answer.format);
  Testing::Bytes block;
  ASSERT_EQ(Result::Success, uri.Pull(answer.blockId, &block));
  const std::string text = Testing::BlockText(block);
  // The answer must start with the JSON envelope at position 0, not merely contain it somewhere.
  EXPECT_EQ(0u, text.find("{\"version\":1,\"value\":{\"branch\":")) << text;
  EXPECT_NE(std::string::npos, text.find("\"description\":\"tkRouter Internal Client\"")) << text;
  EXPECT_NE(std::string::npos, text.find("\"type\":\"Server\"")) << text;

  // The tool channel is released before the process is asked to quit, and the process must then
  // exit with code 0 within 10000 ms.
  tool.reset();
  ASSERT_TRUE(quillow.Write("quit\n"));
  EXPECT_EQ(0, quillow.WaitForExit(10000));
}

}  // namespace
}  // namespace Tarvek::URIProtocol
