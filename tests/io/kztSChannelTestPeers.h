// Helpers of the SChannel tests: certificates made at run time with
// certtool and openssl (a CA, good and faulty server certificates, a client
// certificate as PEM and PFX), certificate-store folders, and TLS peers run
// as child processes (openssl s_server, gnutls-serv, gnutls-cli).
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

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/net/kztTLSTestCerts.h"
#include "tests/support/kztTestWait.h"

extern char** environ;

namespace kzt_sc {

using kzt_test::RunShell;

// Certificates and store folders in a fresh temporary folder.
struct TSChannelCerts {
  std::string Dir, Stores;
  bool Ok = false;

  std::string File(const std::string& AName) const { return Dir + AName; }

  TSChannelCerts() {
    char tmpl[] = "/tmp/kzt-schannel-XXXXXX";
    Dir = std::string(::mkdtemp(tmpl)) + "/";
    Stores = Dir + "stores";
    const std::string server = "tls_www_server\nsigning_key\n";
    const std::string month = "expiration_days = 30\n";
    WriteText("ca.t", "cn = \"kzt-sc-ca\"\nca\ncert_signing_key\n" + month);
    WriteText("good.t",
              "cn = \"localhost\"\ndns_name = \"localhost\"\n"
              "ip_address = \"127.0.0.1\"\n" +
                  server + month);
    WriteText("name.t",
              "cn = \"elsewhere.example\"\ndns_name = \"elsewhere.example\"\n" + server + month);
    WriteText("exp.t", "cn = \"localhost\"\ndns_name = \"localhost\"\n" + server +
                           "activation_date = \"2020-01-01 00:00:00 UTC\"\n"
                           "expiration_date = \"2020-06-01 00:00:00 UTC\"\n");
    WriteText(
        "usage.t",
        "cn = \"localhost\"\ndns_name = \"localhost\"\ntls_www_client\nsigning_key\n" + month);
    WriteText("client.t", "cn = \"kzt-sc-client\"\ntls_www_client\nsigning_key\n" + month);
    const std::string script =
        "set -e; cd '" + Dir +
        "'\n"
        "key() { certtool --generate-privkey --key-type=ecdsa --outfile $1 2>/dev/null; }\n"
        "sign() { certtool --generate-certificate --load-privkey $1 --load-ca-certificate "
        "ca.pem --load-ca-privkey ca.key --template $2 --outfile $3 >/dev/null 2>&1; }\n"
        "key ca.key; certtool --generate-self-signed --load-privkey ca.key --template ca.t "
        "--outfile ca.pem >/dev/null 2>&1\n"
        "key server.key; sign server.key good.t server.pem\n"
        "sign server.key name.t wrongname.pem\n"
        "sign server.key exp.t expired.pem\n"
        "sign server.key usage.t clientusage.pem\n"
        "certtool --generate-self-signed --load-privkey server.key --template good.t --outfile "
        "selfsigned.pem >/dev/null 2>&1\n"
        "key client.key; sign client.key client.t client.pem\n"
        "openssl pkcs12 -export -in client.pem -inkey client.key -passout pass:secret -out "
        "client.pfx\n"
        "openssl pkcs12 -export -in client.pem -inkey client.key -passout pass: -out "
        "client-nopass.pfx\n"
        "mkdir -p stores/CurrentUser/Root stores/CurrentUser/MY stores/LocalMachine/MY\n"
        "cp ca.pem stores/CurrentUser/Root/\n"
        "cat client.pem client.key > stores/CurrentUser/MY/client.pem\n"
        "cp client-nopass.pfx stores/LocalMachine/MY/\n"
        "echo done\n";
    Ok = RunShell(script).find("done") != std::string::npos;
  }
  void WriteText(const std::string& AName, const std::string& AText) const {
    std::ofstream(Dir + AName) << AText;
  }
  ~TSChannelCerts() {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
  // The client certificate's SHA-1 thumbprint (upper-case hex).
  std::string ClientThumbprint() const {
    std::string out = RunShell("openssl x509 -in '" + Dir +
                               "client.pem' -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
};

// A free TCP port on 127.0.0.1 (for peers that cannot report theirs).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool CanConnect(int APort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(APort));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A child process with its standard input and output (and error, merged)
// on pipes.
class TPeer {
 public:
  // ADiscardOutput: the output goes nowhere (a peer nobody reads must not
  // stall on a full pipe).
  explicit TPeer(std::vector<std::string> AArgs, bool ADiscardOutput = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (ADiscardOutput) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    }
    std::vector<char*> argv;
    for (auto& a : AArgs) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    FIn = in[1];
    FOut = out[0];
  }
  ~TPeer() { Stop(); }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  void Write(const std::string& AText) {
    size_t done = 0;
    while (FIn >= 0 && done < AText.size()) {
      ssize_t n = ::write(FIn, AText.data() + done, AText.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    if (FIn >= 0) ::close(FIn);
    FIn = -1;
  }

  // Reads output until APred holds for what was read, or ATimeoutMS passes.
  template <class P>
  bool WaitOutput(P APred, int ATimeoutMS = kzt::test::kEventBoundMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
    while (!APred(Output)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || FOut < 0) return false;
      pollfd p{FOut, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) <= 0) continue;
      char buf[8192];
      ssize_t n = ::read(FOut, buf, sizeof buf);
      if (n <= 0) {
        ::close(FOut);
        FOut = -1;
        return APred(Output);
      }
      Output.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool WaitFor(const std::string& AText, int ATimeoutMS = kzt::test::kEventBoundMs) {
    return WaitOutput([&](const std::string& O) { return O.find(AText) != std::string::npos; },
                      ATimeoutMS);
  }
  // The process has ended (it is reaped then).
  bool Ended() {
    if (FPid > 0 && ::waitpid(FPid, nullptr, WNOHANG) == FPid) FPid = -1;
    return FPid <= 0;
  }
  // Exit status once the process ends (within ATimeoutMS), or -1; Output
  // then holds everything it wrote.
  int Wait(int ATimeoutMS = kzt::test::kEventBoundMs) {
    for (int i = 0; FPid > 0 && i < ATimeoutMS / 10; ++i) {
      int status = 0;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        // What it wrote just before it ended may still be in the pipe: read
        // until the pipe's end.
        WaitOutput([](const std::string&) { return false; });
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      WaitOutput([](const std::string&) { return false; }, 10);
    }
    return -1;
  }
  void Stop() {
    CloseInput();
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      for (int i = 0; i < 200; ++i) {
        if (::waitpid(FPid, nullptr, WNOHANG) == FPid) {
          FPid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (FPid > 0) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
        FPid = -1;
      }
    }
    if (FOut >= 0) ::close(FOut);
    FOut = -1;
  }

  std::string Output;

 private:
  pid_t FPid = -1;
  int FIn = -1, FOut = -1;
};

// openssl s_server on a port of its choosing; Port is 0 when it did not start.
struct TOpenSSLServer {
  std::unique_ptr<TPeer> Peer;
  int Port = 0;
  explicit TOpenSSLServer(std::vector<std::string> AArgs) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "0", "-4", "-naccept", "1"};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    Peer = std::make_unique<TPeer>(argv);
    if (Peer->WaitFor("ACCEPT")) {
      auto at = Peer->Output.find("ACCEPT");
      auto colon = Peer->Output.find(':', at);
      if (colon != std::string::npos) Port = std::atoi(Peer->Output.c_str() + colon + 1);
    }
  }
};

// A python3 ssl server that sends ALine, then its close_notify, and waits
// for the client's before it ends. Port is 0 when it did not start.
struct TCloseNotifyServer {
  std::unique_ptr<TPeer> Peer;
  int Port = 0;
  TCloseNotifyServer(const std::string& ACert, const std::string& AKey, const std::string& ALine) {
    const std::string code =
        "import socket, ssl, sys\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
        "print('ACCEPT 127.0.0.1:%d' % s.getsockname()[1], flush=True)\n"
        "c, _ = s.accept(); c.settimeout(10)\n"
        "t = ctx.wrap_socket(c, server_side=True)\n"
        "t.sendall(sys.argv[3].encode() + b'\\n')\n"
        "try:\n"
        "    t.unwrap(); print('UNWRAPPED', flush=True)\n"
        "except Exception as e:\n"
        "    print('UNWRAP FAILED', e, flush=True)\n";
    Peer = std::make_unique<TPeer>(
        std::vector<std::string>{"/usr/bin/python3", "-c", code, ACert, AKey, ALine});
    if (Peer->WaitFor("ACCEPT")) {
      auto colon = Peer->Output.find(':', Peer->Output.find("ACCEPT"));
      if (colon != std::string::npos) Port = std::atoi(Peer->Output.c_str() + colon + 1);
    }
  }
};

// gnutls-serv on a free port; Port is 0 when it did not start.
struct TGnuTLSServer {
  std::unique_ptr<TPeer> Peer;
  int Port = 0;
  explicit TGnuTLSServer(std::vector<std::string> AArgs, bool ADiscardOutput = false) {
    for (int attempt = 0; attempt < 3 && Port == 0; ++attempt) {
      int port = FreePort();
      // Unbuffered, so each line is seen as it is printed.
      std::vector<std::string> argv = {"stdbuf", "-o0", "gnutls-serv", "-p", std::to_string(port)};
      argv.insert(argv.end(), AArgs.begin(), AArgs.end());
      Peer = std::make_unique<TPeer>(argv, ADiscardOutput);
      // Bounded generously (a busy machine starts it slowly); a server that
      // ended (the port was taken meanwhile) is not waited for.
      const auto deadline = std::chrono::steady_clock::now() + kzt::test::kEventBound;
      while (Port == 0 && !Peer->Ended() && std::chrono::steady_clock::now() < deadline) {
        if (CanConnect(port))
          Port = port;
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
};

}  // namespace kzt_sc
