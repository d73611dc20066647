// Runs the real Quillcap executable: exit codes and which stream carries what.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// exitCode stays -1 unless the child exits normally, so a spawn failure or a kill never looks like
// an exit code.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Bounded: a child that is still running after the deadline is killed and the test fails.
RunResult RunQuillcap(const std::vector<std::string>& args) {
  RunResult result;
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child; dup2 onto descriptors 1 and 2 clears that flag
  // on the copies, so the child still writes to them.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // stdin comes from /dev/null, so a child that reads input gets end of file instead of hanging.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv;
  std::string program = QUILLCAP_BINARY;
  argv.push_back(program.data());
  // posix_spawn needs non-const char pointers, so the arguments are copied into strings this
  // function owns for the length of the call.
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write ends lets read return 0 once the child's copies close, which is
  // what ends the loop below.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }

  // Both pipes are drained together, so a child filling one pipe cannot stall while the other is
  // being read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // A failed poll, such as one cut short by a signal, is simply retried until the deadline.
    if (poll(fds, 2, 100) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Skips pipes already closed and pipes with nothing ready in this round.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) {
    ADD_FAILURE() << "Quillcap did not finish in time";
    // Pipes still open are closed after the kill, and waitpid below reaps the child.
    kill(pid, SIGKILL);
    for (const pollfd& fd : fds) {
      if (fd.fd >= 0) close(fd.fd);
    }
  }
  int status = 0;
  // waitpid is retried until it succeeds, for example after an interruption by a signal.
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// --version succeeds yet exits 1: the parser returns false for it, and main maps false to 1.
TEST(QuillcapBinary, VersionOnStdoutExitsOne) {
  const RunResult r = RunQuillcap({"--version"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Quillcap 1.0.0\n");
  EXPECT_EQ(r.err, "");
}

// The error line goes to stderr while the full help goes to stdout.
TEST(QuillcapBinary, ParseErrorOnStderrHelpOnStdout) {
  const RunResult r = RunQuillcap({"--no-such-flag"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("Error parsing options: ", 0), 0u) << r.err;
  EXPECT_NE(r.out.find(" System Info options:"), std::string::npos);
}

TEST(QuillcapBinary, ValidationErrorOnlyOnStderr) {
  const RunResult r = RunQuillcap({"--mode=clocks", "--clock-mode=peak"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Invalid clock mode: not supported (valid: normal, stable)\n");
}

// Until the capture library binding exists a valid command line must fail loudly, not
// pretend to capture.
TEST(QuillcapBinary, ValidCommandLineReportsCaptureUnavailable) {
  const RunResult r = RunQuillcap({"--mode=memory", "-p", "game"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Capture is not available in this build"), std::string::npos) << r.err;
}

TEST(QuillcapBinary, OverlongArgumentIsAnErrorNotACrash) {
  const RunResult r = RunQuillcap({"--process=" + std::string(100000, 'p')});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is longer than 4096 bytes"), std::string::npos) << r.err;
}

}  // namespace
