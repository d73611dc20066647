// A tool asks a running Quillow process what it is: "info://getInfo client" on the service's
// internal bus client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bus/socket.h"
#include "testing/channel/channel_test_support.h"
#include "tests/integration/uri/uri_tool.h"

namespace Tarvek::URIProtocol {
namespace {

constexpr char kReadyText[] = "Type \"q\" or \"quit\" to exit\n";

// Quillow with a pipe on standard input and output; killed if it outlives the test.
class QuillowChild {
 public:
  explicit QuillowChild(uint16_t port) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const std::string portText = std::to_string(port);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(QUILLOW_BINARY, QUILLOW_BINARY, "--port", portText.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
  }
  ~QuillowChild() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_stdin >= 0) close(m_stdin);
    if (m_stdout >= 0) close(m_stdout);
  }

  bool WaitForReady(int timeoutMs) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.find(kReadyText) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{m_stdout, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[512];
      const ssize_t n = read(m_stdout, buffer, sizeof(buffer));
      if (n <= 0) return false;
      out.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Exit status after "quit", or -1 when it did not end in time.
  int Quit(int timeoutMs) {
    if (write(m_stdin, "quit\n", 5) != 5) return -1;
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      poll(nullptr, 0, 10);
    }
    return -1;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
};

bool DefaultUdpPortIsFree() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(27300);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return free;
}

// A --port value whose local socket name nobody holds.
uint16_t FreeLocalPort() {
  for (uint16_t port = static_cast<uint16_t>(21000 + getpid() % 9000); port < 32767; ++port) {
    Socket probe;
    if (probe.Init(true, SocketType::Local) == Result::Success &&
        probe.Bind(kLocalServiceName, port) == Result::Success) {
      return port;
    }
  }
  return 0;
}

TEST(UriQuillow, InfoGetInfoClientNamesTheInternalClient) {
  if (!DefaultUdpPortIsFree()) GTEST_SKIP() << "UDP port 27300 is in use on this machine";
  const uint16_t port = FreeLocalPort();
  ASSERT_NE(0, port);
  QuillowChild quillow(port);
  ASSERT_TRUE(quillow.WaitForReady(10000));

  Testing::ChannelOptions options;
  options.port = port;
  Testing::ChannelPtr tool = Testing::CreateRegisteredChannel(options);
  ASSERT_TRUE(tool);
  struct Found {
    ClientId id = 0;
  } found;
  DiscoverClientsInfo discover{};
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
  EXPECT_EQ(0u, text.find("{\"version\":1,\"value\":{\"branch\":")) << text;
  EXPECT_NE(std::string::npos, text.find("\"description\":\"tkRouter Internal Client\"")) << text;
  EXPECT_NE(std::string::npos, text.find("\"type\":\"Server\"")) << text;

  tool.reset();
  EXPECT_EQ(0, quillow.Quit(10000));
}

}  // namespace
}  // namespace Tarvek::URIProtocol
