// Test helpers for the HTTP client and the TCP tunnels: child processes (the python HTTP peers,
// tinyproxy, danted, openssl), a temporary folder, free loopback ports and a
// fake token provider.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kztTestChild.h"
#include "tests/support/kztTestFiles.h"
#include "tests/support/kztTestPorts.h"

extern char** environ;

namespace kzt::test {

using namespace std::chrono_literals;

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

inline bool WaitFor(const std::function<bool()>& AReady, std::chrono::milliseconds ATimeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (!AReady()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The "KEY value" lines of a peer's output (a KEY alone has the value "").
inline std::map<std::string, std::string> PeerResults(const std::string& AOutput) {
  std::map<std::string, std::string> results;
  std::istringstream in(AOutput);
  std::string line;
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    results[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return results;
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

// A fixture whose tests share one plain python HTTP peer, started once for
// the suite.
class THTTPPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Peer = new THTTPPeer(); }
  static void TearDownTestSuite() {
    delete Peer;
    Peer = nullptr;
  }
  void SetUp() override { ASSERT_GT(Peer->Port, 0); }
  static inline THTTPPeer* Peer = nullptr;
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
