// Quillow as a process: its command line (argument vector → exit status and output) and a
// run that serves a registration and ends on "quit", on SIGTERM, and on SIGINT after its
// standard input was closed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bus/socket.h"
#include "testing/bus_client/bus_test_client.h"

namespace Tarvek {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kReadyText[] =
    "[QLW] Initialized successfully. Now listening for QCP connection.\nType \"q\" or \"quit\" to exit\n";
constexpr char kUsage[] =
    "Usage: Quillow  [--help] | [--port <port-number>]\n\n"
    "Options:\n"
    "          --port <port-number>  The listener port.  Where <port-number> is a value between 1 and "
    "65535.\n"
    "          --help               This help message.\n";
constexpr char kParseError[] = "[QLW] Error parsing commandline arguments.\n";

// A Quillow child with pipes on its three standard streams.
class QuillowProcess {
 public:
  explicit QuillowProcess(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(QUILLOW_BINARY));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QUILLOW_BINARY, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    m_stderr = err[0];
  }
  ~QuillowProcess() {
    if (m_pid > 0 && m_status < 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    for (int fd : {m_stdin, m_stdout, m_stderr}) {
      if (fd >= 0) close(fd);
    }
  }

  void Write(const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(m_stdin, text.data(), text.size()));
  }
  void CloseStdin() {
    close(m_stdin);
    m_stdin = -1;
  }
  // Reads standard output until it holds `text` or the time runs out.
  bool WaitForOutput(const std::string& text, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_out.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !ReadSome(m_stdout, &m_out, static_cast<int>(left))) return false;
    }
    return true;
  }
  // Exit status, or -1 if the process did not end in time. Collects the rest of its output:
  // both pipes reach end of stream when the process has gone.
  int WaitForExit(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = true;
    bool errOpen = true;
    while ((outOpen || errOpen) && Clock::now() < deadline) {
      pollfd fds[2] = {{outOpen ? m_stdout : -1, POLLIN, 0}, {errOpen ? m_stderr : -1, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents != 0) outOpen = ReadChunk(m_stdout, &m_out);
      if (fds[1].revents != 0) errOpen = ReadChunk(m_stderr, &m_err);
    }
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      poll(nullptr, 0, 10);
    }
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return m_status;
  }
  void Signal(int signalNumber) { kill(m_pid, signalNumber); }
  const std::string& Out() const { return m_out; }
  const std::string& Err() const { return m_err; }

 private:
  // False at end of stream.
  static bool ReadChunk(int fd, std::string* into) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    into->append(buffer, static_cast<size_t>(n));
    return true;
  }
  // False at end of stream or time-out.
  static bool ReadSome(int fd, std::string* into, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0 && ReadChunk(fd, into);
  }

  pid_t m_pid = -1;
  int m_status = -1;
  int m_stdin = -1, m_stdout = -1, m_stderr = -1;
  std::string m_out, m_err;
};

bool DefaultPortIsFree() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(27300);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return free;
}

// A --port value (1…32767) whose local socket name nobody holds.
uint16_t FreeLocalPort() {
  for (uint16_t port = static_cast<uint16_t>(20000 + getpid() % 10000); port < 32767; ++port) {
    Socket probe;
    if (probe.Init(true, SocketType::Local) == Result::Success &&
        probe.Bind(kLocalServiceName, port) == Result::Success) {
      return port;
    }
  }
  return 0;
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST(QuillowCommandLine, ArgumentsToStatusAndOutput) {
  const std::string e = kParseError;
  const std::vector<CommandLineCase> cases = {
      {"help", {"--help"}, 255, kUsage, ""},
      {"help with valid port", {"--help", "--port", "5000"}, 255, kUsage, ""},
      {"help in other case", {"--HELP"}, 1, "", e + "Invalid parameter - '--HELP'.\n\n"},
      {"missing value", {"--port"}, 1, "", e + "Missing value for parameter '--port'.\n\n"},
      {"zero", {"--port", "0"}, 1, "", e + "Invalid value '0' for parameter '--port'.\n\n"},
      {"above 32767", {"--port", "40000"}, 1, "", e + "Invalid value '40000' for parameter '--port'.\n\n"},
      {"trailing letters", {"--port", "12ab"}, 1, "", e + "Invalid value '12ab' for parameter '--port'.\n\n"},
      {"too large for long",
       {"--PORT", "99999999999999999999"},
       1,
       "",
       e + "Invalid value '99999999999999999999' for parameter '--PORT'.\n\n"},
      {"twice",
       {"--port", "5000", "--port", "6000"},
       1,
       "",
       e + "Parameter '--port' listed more than once.\n\n"},
      {"twice after a rejected value",
       {"--port", "0", "--Port", "6000"},
       1,
       "",
       e + "Invalid value '0' for parameter '--port'.\nParameter '--Port' listed more than once.\n\n"},
      {"unknown then final --port",
       {"bogus", "--port"},
       1,
       "",
       e + "Invalid parameter - 'bogus'.\nMissing value for parameter '--port'.\n\n"},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    QuillowProcess quillow(c.args);
    EXPECT_EQ(c.status, quillow.WaitForExit(10000));
    EXPECT_EQ(c.out, quillow.Out());
    EXPECT_EQ(c.err, quillow.Err());
  }
}

enum class Ending { Quit, Terminate, InputClosedThenInterrupt };

class QuillowRun : public ::testing::TestWithParam<Ending> {};

TEST_P(QuillowRun, ServesARegistrationAndEndsInOrder) {
  if (!DefaultPortIsFree()) GTEST_SKIP() << "UDP port 27300 is in use on this machine";
  const uint16_t port = FreeLocalPort();
  ASSERT_NE(0, port);
  QuillowProcess quillow({"--PORT", std::to_string(port)});
  if (GetParam() == Ending::InputClosedThenInterrupt) quillow.CloseStdin();
  ASSERT_TRUE(quillow.WaitForOutput(kReadyText, 10000)) << quillow.Out();

  Testing::BusTestClient client(HostType::Local, port);
  ASSERT_EQ(Result::Success, client.Register());
  Testing::BusTestClient remote(HostType::Remote, 27300);
  ASSERT_EQ(Result::Success, remote.Register());

  switch (GetParam()) {
    case Ending::Quit:
      // Only the exact texts end the service.
      quillow.Write("Q\nquit \nexit\n");
      ASSERT_EQ(Result::Success, client.Register());
      quillow.Write("quit\n");
      break;
    case Ending::Terminate:
      quillow.Signal(SIGTERM);
      break;
    case Ending::InputClosedThenInterrupt:
      // Still serving after end of input.
      ASSERT_EQ(Result::Success, remote.Register());
      quillow.Signal(SIGINT);
      break;
  }
  EXPECT_EQ(0, quillow.WaitForExit(10000));
  EXPECT_EQ(kReadyText, quillow.Out());
  EXPECT_EQ("", quillow.Err());
}

INSTANTIATE_TEST_SUITE_P(Endings, QuillowRun,
                         ::testing::Values(Ending::Quit, Ending::Terminate, Ending::InputClosedThenInterrupt),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::Quit:
                               return "Quit";
                             case Ending::Terminate:
                               return "Terminate";
                             default:
                               return "InputClosedThenInterrupt";
                           }
                         });

}  // namespace
}  // namespace Tarvek
