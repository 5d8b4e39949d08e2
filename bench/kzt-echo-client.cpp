// kzt-echo-client URL [--deflate] [--proxy PROXY] [--ca FILE | --insecure]
// Connects to URL, sends every text and binary message it receives back
// unchanged, and exits with 0 when the link ends after a handshake that
// succeeded, whatever ended it (2 when it never connected, 1 on a usage
// error). It runs the library in its strictest mode: invalid UTF-8 closes
// with 1007 and every protocol error is answered with a close frame.
// PROXY is http://, socks4://, socks4a:// or socks5:// followed by
// [user:password@]host:port; user and password may be percent-encoded.
// A wss:// server is verified (chain and name) against the system's CAs, or
// against the CA certificates in FILE with --ca; --insecure verifies nothing.
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "client/kztWebSocket_Client.h"

namespace {

std::string PercentDecode(const std::string& AText) {
  std::string out;
  for (size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '%' && i + 2 < AText.size() &&
        std::isxdigit(static_cast<unsigned char>(AText[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(AText[i + 2]))) {
      out += static_cast<char>(std::stoi(AText.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += AText[i];
    }
  }
  return out;
}

// Fills AProxy from a proxy URL; false when it is not one.
bool ParseProxy(const std::string& AURL, kzt::TkztWSProxy_Options& AProxy) {
  using namespace kzt;
  static const struct {
    const char* Scheme;
    TwsProxy Type;
  } kSchemes[] = {{"http://", pxyHTTP},
                  {"socks4://", pxySocks4},
                  {"socks4a://", pxySocks4A},
                  {"socks5://", pxySocks5}};
  std::string rest;
  for (auto& s : kSchemes) {
    if (AURL.rfind(s.Scheme, 0) == 0) {
      AProxy.ProxyType = s.Type;
      rest = AURL.substr(std::strlen(s.Scheme));
      break;
    }
  }
  if (rest.empty()) return false;
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = user.find(':');
    AProxy.Username = PercentDecode(user.substr(0, colon));
    AProxy.Password = colon == std::string::npos ? "" : PercentDecode(user.substr(colon + 1));
  }
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size() ||
      colon + 6 < rest.size())
    return false;
  const std::string port = rest.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos) return false;
  AProxy.Port = std::stoi(port);
  if (AProxy.Port < 1 || AProxy.Port > 65535) return false;
  AProxy.Host = rest.substr(0, colon);
  if (AProxy.Host.size() > 2 && AProxy.Host.front() == '[' && AProxy.Host.back() == ']')
    AProxy.Host = AProxy.Host.substr(1, AProxy.Host.size() - 2);
  AProxy.Enabled = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kzt;
  std::string url;
  std::string proxy;
  std::string ca;
  bool deflate = false;
  bool insecure = false;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--deflate") == 0)
      deflate = true;
    else if (std::strcmp(argv[i], "--insecure") == 0)
      insecure = true;
    else if (std::strcmp(argv[i], "--proxy") == 0 || std::strcmp(argv[i], "--ca") == 0) {
      std::string& value = argv[i][2] == 'p' ? proxy : ca;
      if (i + 1 < argc && argv[i + 1][0] != '\0')
        value = argv[++i];
      else
        usage = true;
    } else if (url.empty())
      url = argv[i];
    else
      url.clear(), i = argc;
  }
  if (url.empty() || usage || (insecure && !ca.empty())) {
    std::fprintf(
        stderr,
        "usage: kzt-echo-client URL [--deflate] [--proxy PROXY] [--ca FILE | --insecure]\n");
    return 1;
  }
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;      // guarded by lock
  bool connected = false;  // guarded by lock: the handshake succeeded

  TkztWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  client.GetExtensions().PerMessage_Deflate().Enabled = deflate;
  client.GetOptions().ValidateUTF8 = true;
  client.GetOptions().CleanDisconnect = true;
  if (!proxy.empty() && !ParseProxy(proxy, client.GetProxy())) {
    std::fprintf(stderr, "kzt-echo-client: not a proxy URL: %s\n", proxy.c_str());
    return 1;
  }
  client.GetTLSOptions().RootCertFile = ca;
  client.GetTLSOptions().VerifyCertificate = !insecure;
  try {
    client.SetURL(url);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kzt-echo-client: %s\n", e.what());
    return 1;
  }
  client.OnMessage = [](TkztWSConnection* AConnection, const std::string& AText) {
    AConnection->WriteData(AText);
  };
  client.OnBinary = [](TkztWSConnection* AConnection, TMemoryStream& AStream) {
    AConnection->WriteData(AStream);
  };
  client.OnException = [](TkztWSConnection*, Exception& E) {
    std::fprintf(stderr, "kzt-echo-client: %s\n", E.Message.c_str());
  };
  client.OnError = [](TkztWSConnection*, const std::string& AError) {
    std::fprintf(stderr, "kzt-echo-client: %s\n", AError.c_str());
  };
  client.OnConnect = [&](TkztWSConnection*) {
    std::lock_guard<std::mutex> guard(lock);
    connected = true;
  };
  client.OnDisconnect = [&](TkztWSConnection*, int32_t) {
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
    changed.notify_all();
  };
  // Connect reports only whether the link is up when it returns; a link that
  // connected and has already ended counts as connected.
  const bool up = client.Connect(10000);
  {
    std::unique_lock<std::mutex> guard(lock);
    if (up || connected) {
      changed.wait(guard, [&] { return ended; });
      return 0;
    }
  }
  client.Disconnect(5000);
  return 2;
}
