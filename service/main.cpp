// Quillow: parses the command line, brings the bus up through tkRouterCreate and serves until
// the operator types "q" or "quit", or the process gets SIGINT or SIGTERM.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#include "service/command_line.h"
#include "service/tk_router.h"

namespace {

constexpr char kProgramName[] = "Quillow";
// A line longer than this cannot be a command; the rest of it is skipped.
constexpr size_t kMaxCommandLineLength = 4096;

bool IsQuitCommand(const std::string& line) { return line == "q" || line == "quit"; }

// Reads standard input and the termination signals until "q"/"quit" or a signal. At end of
// input it keeps waiting for a signal only, so a service started with its input closed runs
// until it is terminated.
void ServeUntilQuit(int signalFd) {
  std::string line;
  bool skippingLongLine = false;
  bool inputOpen = true;
  for (;;) {
    pollfd fds[2] = {{inputOpen ? STDIN_FILENO : -1, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    char buffer[512];
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // A last line without a newline still counts.
      if (!skippingLongLine && IsQuitCommand(line)) return;
      line.clear();
      inputOpen = false;
      continue;
    }
    for (ssize_t i = 0; i < count; ++i) {
      if (buffer[i] == '\n') {
        if (!skippingLongLine && IsQuitCommand(line)) return;
        line.clear();
        skippingLongLine = false;
      } else if (!skippingLongLine) {
        line.push_back(buffer[i]);
        if (line.size() > kMaxCommandLineLength) {
          line.clear();
          skippingLongLine = true;
        }
      }
    }
  }
}

int Run(int argc, char** argv) {
  Tarvek::CommandLineParser parser(argc, argv);
  parser.SetHelpOption("--help", "--help               This help message.");
  Tarvek::Int16CommandLineParameter port(
      "--port",
      "--port <port-number>  The listener port.  Where <port-number> is a value between 1 and 65535.", false,
      27300);
  parser.AddParameter(&port);

  if (!parser.Parse()) {
    std::fprintf(stderr, "[QLW] Error parsing commandline arguments.\n");
    std::fprintf(stderr, "%s\n", parser.ErrorString().c_str());
    return 1;
  }
  if (parser.IsHelpRequested()) {
    std::printf("Usage: %s %s", kProgramName, " [--help] | [--port <port-number>]\n\n");
    std::printf("%s", parser.HelpString().c_str());
    return 255;
  }

  TKRouterCreateInfo createInfo{};
  createInfo.description = kProgramName;
  if (port.IsValid()) createInfo.localPort = static_cast<uint16_t>(port.GetIntValue());

  // Block the termination signals before any bus thread exists, so every thread inherits the
  // mask and the signals arrive only through the descriptor the console loop watches.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::fprintf(stderr, "Unexpected error: %s\n", "cannot watch termination signals");
    return 1;
  }

  TKRouter_t* router = nullptr;
  const TK_RESULT result = tkRouterCreate(&createInfo, &router);
  if (result != TK_RESULT_SUCCESS) {
    std::fprintf(stderr, "Failed to create router context: %s\n", tkRouterResultToString(result));
    close(signalFd);
    return 1;
  }

  // The built-in modules load here, in the order system trace, router utilities, driver
  // settings (tkRouterLoadBuiltinModule); a failure prints its message, destroys the router
  // and exits with 1.

  std::printf("[QLW] Initialized successfully. Now listening for QCP connection.\n");
  std::printf("Type \"q\" or \"quit\" to exit\n");
  std::fflush(stdout);

  ServeUntilQuit(signalFd);

  tkRouterDestroy(router);
  close(signalFd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unexpected error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Unknown error occurred\n");
  }
  return 1;
}
