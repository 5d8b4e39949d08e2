// Test helpers for the HTTP client and the TCP tunnels: child processes (the python HTTP peers,
// tinyproxy, danted, openssl), a temporary folder, free loopback ports and a
// fake token provider.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  bool ReadUntil(const std::string& AText, std::chrono::milliseconds ATimeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + ATimeout;
    while (Output.find(AText) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || FStdout < 0) return false;
      pollfd p{FStdout, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[512];
      ssize_t n = read(FStdout, buf, sizeof buf);
      if (n <= 0) return false;
      Output.append(buf, size_t(n));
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

  // Closes standard input, waits a little for the end, then kills.
  void Stop() {
    if (FStdin >= 0) close(FStdin);
    FStdin = -1;
    if (FPid > 0) {
      for (int i = 0; i < 200 && FPid > 0; ++i) {
        if (waitpid(FPid, nullptr, WNOHANG) == FPid)
          FPid = -1;
        else
          std::this_thread::sleep_for(10ms);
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

 private:
  pid_t FPid = -1;
  int FStdin = -1, FStdout = -1;
};

// Runs a command to its end; true when it exits with 0.
inline bool RunCommand(std::vector<std::string> AArgv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : AArgv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool WaitFor(const std::function<bool()>& AReady, std::chrono::milliseconds ATimeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (!AReady()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A port on 127.0.0.1 that was free a moment ago (for daemons that cannot
// be told to pick one themselves).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline bool CanConnect(int APort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(APort));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class TTempDir {
 public:
  TTempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kzthttp-XXXXXX").string();
    Path = mkdtemp(templ.data()) ? templ : std::string();
    // Daemons that drop their privileges still write their logs here.
    if (!Path.empty()) std::filesystem::permissions(Path, std::filesystem::perms::all);
  }
  ~TTempDir() {
    std::error_code ec;
    if (!Path.empty()) std::filesystem::remove_all(Path, ec);
  }
  std::string File(const std::string& AName) const { return Path + "/" + AName; }
  std::string Path;
};

inline std::string ReadFile(const std::string& AName) {
  std::ifstream f(AName, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& AName, const std::string& AText) {
  std::ofstream f(AName, std::ios::binary | std::ios::trunc);
  f << AText;
}

inline std::string PeerScript() {
  return std::string(KZT_SOURCE_DIR) + "/tests/peers/http_peer.py";
}

// The python HTTP peer (http.server), optionally with TLS.
class THTTPPeer {
 public:
  explicit THTTPPeer(std::vector<std::string> AExtra = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", PeerScript(), "http"};
    for (auto& a : AExtra) argv.push_back(a);
    FChild = std::make_unique<TChild>(argv);
    Port = FChild->ReadPort();
  }
  std::string URL(const std::string& APath, const std::string& AHost = "127.0.0.1") const {
    return "http://" + AHost + ":" + std::to_string(Port) + APath;
  }
  int Port = 0;

 private:
  std::unique_ptr<TChild> FChild;
};

// A certificate for "localhost" (self-signed, so it is its own CA) made
// with openssl req.
struct TTestCertificate {
  explicit TTestCertificate(const TTempDir& ADir)
      : CertFile(ADir.File("cert.pem")), KeyFile(ADir.File("key.pem")) {
    RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                KeyFile, "-out", CertFile, "-days", "2", "-subj", "/CN=localhost", "-addext",
                "subjectAltName=DNS:localhost"});
  }
  bool Made() const {
    return std::filesystem::exists(CertFile) && std::filesystem::exists(KeyFile);
  }
  std::string CertFile, KeyFile;
};

// tinyproxy on a free port, with Basic credentials when given.
class TTinyProxy {
 public:
  TTinyProxy(const TTempDir& ADir, const std::string& AUser = "", const std::string& APass = "")
      : Log(ADir.File("tinyproxy.log")) {
    Port = FreePort();
    std::string conf = "Port " + std::to_string(Port) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                       "LogLevel Info\nLogFile \"" +
                       Log + "\"\n";
    if (!AUser.empty()) conf += "BasicAuth " + AUser + " " + APass + "\n";
    WriteFile(ADir.File("tinyproxy.conf"), conf);
    FChild = std::make_unique<TChild>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", ADir.File("tinyproxy.conf")});
    Ready = WaitFor([&] { return CanConnect(Port); });
  }
  void Stop() { FChild->Terminate(); }
  int Port = 0;
  bool Ready = false;
  std::string Log;

 private:
  std::unique_ptr<TChild> FChild;
};

// danted (SOCKS 4 and 5, no authentication) on a free port; it logs every
// connection it passes.
class TDante {
 public:
  explicit TDante(const TTempDir& ADir) : Log(ADir.File("danted.log")) {
    Port = FreePort();
    std::string conf = "logoutput: " + Log +
                       "\ninternal: 127.0.0.1 port = " + std::to_string(Port) +
                       "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                       "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                       "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n";
    WriteFile(ADir.File("danted.conf"), conf);
    FChild = std::make_unique<TChild>(
        std::vector<std::string>{"/usr/sbin/danted", "-f", ADir.File("danted.conf"), "-N", "1"});
    Ready = WaitFor([&] { return CanConnect(Port); });
  }
  ~TDante() { FChild->Terminate(); }
  int Port = 0;
  bool Ready = false;
  std::string Log;

 private:
  std::unique_ptr<TChild> FChild;
};

}  // namespace kzt::test
