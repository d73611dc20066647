#pragma once
// Runs Quillow as a child process for tests, and finds the ports such a run needs.

#include <fcntl.h>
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
#include "bus/transport.h"

namespace Tarvek::Testing {

// A Quillow child with pipes on its three standard streams. Killed if still running when
// destroyed.
class QuillowProcess {
 public:
  using Clock = std::chrono::steady_clock;

  QuillowProcess(const char* binary, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary, argv.data());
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

  bool Write(const std::string& text) {
    return write(m_stdin, text.data(), text.size()) == static_cast<ssize_t>(text.size());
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

inline bool DefaultUdpPortIsFree() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(27300);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return free;
}

// A --port value (1…32767) whose local socket name nobody holds.
inline uint16_t FreeLocalPort() {
  for (uint16_t port = static_cast<uint16_t>(20000 + getpid() % 10000); port < 32767; ++port) {
    Socket probe;
    if (probe.Init(true, SocketType::Local) == Result::Success &&
        probe.Bind(kLocalServiceName, port) == Result::Success) {
      return port;
    }
  }
  return 0;
}

}  // namespace Tarvek::Testing
