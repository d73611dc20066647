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
#include "testing/bus_client/quillow_process.h"

namespace Tarvek {
namespace {

using Testing::QuillowProcess;

// The complete standard output expected from a run. The run test compares the whole output to it
// at exit, so any line printed after start-up, such as a reaction to the rejected "Q" or "exit"
// input, fails the test.
constexpr char kReadyText[] =
    "[QLW] Initialized successfully. Now listening for QCP connection.\nType \"q\" or \"quit\" to exit\n";
// Printed on standard output whenever --help is among the arguments. The table shows it wins over
// an otherwise valid --port and always comes with exit status 255.
constexpr char kUsage[] =
    "Usage: Quillow  [--help] | [--port <port-number>]\n\n"
    "Options:\n"
    "          --port <port-number>  The listener port.  Where <port-number> is a value between 1 and "
    "65535.\n"
    "          --help               This help message.\n";
// First line of standard error for every rejected command line. Each case then adds one line per
// problem found and ends with a blank line.
constexpr char kParseError[] = "[QLW] Error parsing commandline arguments.\n";

// One command-line case: the arguments after the binary name, the expected exit status, and the
// exact full standard output and standard error.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Each case starts its own process and waits up to 10 s for it to exit. Parsing keeps going after
// an error, so "bogus --port" reports two problems. Option names match regardless of case
// ("--PORT", "--Port"), but "--HELP" is rejected.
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
  // The trace name tells which row failed, because the three expectations below are shared by
  // every row.
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    QuillowProcess quillow(QUILLOW_BINARY, c.args);
    EXPECT_EQ(c.status, quillow.WaitForExit(10000));
    EXPECT_EQ(c.out, quillow.Out());
    EXPECT_EQ(c.err, quillow.Err());
  }
}

// How a run is ended; each value becomes its own test instance.
enum class Ending { Quit, Terminate, InputClosedThenInterrupt };

class QuillowRun : public ::testing::TestWithParam<Ending> {};

TEST_P(QuillowRun, ServesARegistrationAndEndsInOrder) {
  // The remote client below registers on UDP 27300 whatever --port says. On a machine where that
  // port is taken, the test cannot run.
  if (!Testing::DefaultUdpPortIsFree()) GTEST_SKIP() << "UDP port 27300 is in use on this machine";
  const uint16_t port = Testing::FreeLocalPort();
  ASSERT_NE(0, port);
  // The capitalised option name is one the command-line table shows is accepted.
  QuillowProcess quillow(QUILLOW_BINARY, {"--PORT", std::to_string(port)});
  // Standard input is closed before start-up completes, so this instance checks that end of input
  // does not end the service.
  if (GetParam() == Ending::InputClosedThenInterrupt) quillow.CloseStdin();
  ASSERT_TRUE(quillow.WaitForOutput(kReadyText, 10000)) << quillow.Out();

  // The local client reaches the port given on the command line; the remote one uses the fixed UDP
  // port checked above.
  Testing::BusTestClient client(HostType::Local, port);
  ASSERT_EQ(Result::Success, client.Register());
  Testing::BusTestClient remote(HostType::Remote, 27300);
  ASSERT_EQ(Result::Success, remote.Register());

  switch (GetParam()) {
    case Ending::Quit:
      // Only the exact texts end the service.
      ASSERT_TRUE(quillow.Write("Q\nquit \nexit\n"));
      // A fresh registration after the near-miss inputs proves the service is still answering
      // before the real "quit" is sent.
      ASSERT_EQ(Result::Success, client.Register());
      ASSERT_TRUE(quillow.Write("quit\n"));
      break;
    case Ending::Terminate:
      quillow.Signal(SIGTERM);
      break;
    case Ending::InputClosedThenInterrupt:
      // Still serving after end of input.
      ASSERT_EQ(Result::Success, remote.Register());
      // SIGINT is sent only after the remote registration succeeded, so end of input already lay
      // behind a working service.
      quillow.Signal(SIGINT);
      break;
  }
  // Every ending must give status 0 within 10 s, with nothing extra on standard output and nothing
  // on standard error.
  EXPECT_EQ(0, quillow.WaitForExit(10000));
  EXPECT_EQ(kReadyText, quillow.Out());
  EXPECT_EQ("", quillow.Err());
}

// The name generator gives instance names such as
// "Endings/QuillowRun.ServesARegistrationAndEndsInOrder/Quit".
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
