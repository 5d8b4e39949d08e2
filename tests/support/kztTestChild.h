// A child process for tests that run peers nobody here wrote (python, node,
// daemons, the demo programs): its standard input and output on pipes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kztTestRead.h"

extern char** environ;

namespace kzt::test {

using namespace std::chrono_literals;

// A child process whose standard input is a pipe (closing it asks the
// python peers to stop) and whose standard output is read by ReadUntil.
class TChild {
 public:
  explicit TChild(std::vector<std::string> AArgv, bool AQuietStderr = true) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (AQuietStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : AArgv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&FPid, args[0], &actions, nullptr, args.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    FStdin = in[1];
    FStdout = out[0];
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() { Stop(); }

  bool Running() const { return FPid > 0; }

  // Reads standard output until it holds AText (true) or the deadline passes.
  bool ReadUntil(const std::string& AText, std::chrono::milliseconds ATimeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeout;
    while (Output.find(AText) == std::string::npos)
      if (!ReadSome(FStdout, Output, deadline, FOutputEnded)) return false;
    return true;
  }

  // Reads standard output until the child closes it (true) or the deadline
  // passes.
  bool ReadToEnd(std::chrono::milliseconds ATimeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeout;
    while (ReadSome(FStdout, Output, deadline, FOutputEnded)) {
    }
    return FOutputEnded;
  }

  // Waits up to ATimeout for the child to exit by itself; true when it has.
  bool WaitExit(std::chrono::milliseconds ATimeout) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeout;
    while (FPid > 0) {
      if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
        FPid = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);  // reaping has no wake-up
    }
    return true;
  }

  // "PORT n" of the python peers; 0 when it never came.
  int ReadPort() {
    if (!ReadUntil("PORT ")) return 0;
    size_t at = Output.find("PORT ");
    if (!ReadUntil("\n")) return 0;
    return std::stoi(Output.substr(at + 5));
  }

  // Writes a line to the child's standard input; false when it is closed.
  bool WriteLine(const std::string& AText) {
    const std::string line = AText + "\n";
    return FStdin >= 0 && write(FStdin, line.data(), line.size()) == ssize_t(line.size());
  }

  // Closes standard input, waits up to StopGrace for the end, then kills.
  void Stop() {
    if (FStdin >= 0) close(FStdin);
    FStdin = -1;
    if (FPid > 0) {
      const auto deadline = std::chrono::steady_clock::now() + StopGrace;
      while (FPid > 0) {
        if (waitpid(FPid, nullptr, WNOHANG) == FPid)
          FPid = -1;
        else if (std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(10ms);
        else
          break;
      }
      if (FPid > 0) {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
        FPid = -1;
      }
    }
    if (FStdout >= 0) close(FStdout);
    FStdout = -1;
  }

  // Ends a daemon that does not watch its standard input.
  void Terminate() {
    if (FPid > 0) kill(FPid, SIGTERM);
    Stop();
  }

  std::string Output;
  // How long Stop waits for the child to end by itself.
  std::chrono::milliseconds StopGrace = 2s;

 private:
  pid_t FPid = -1;
  int FStdin = -1, FStdout = -1;
  bool FOutputEnded = false;
};

}  // namespace kzt::test
