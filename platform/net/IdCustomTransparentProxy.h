// Transparent proxies: an HTTP proxy reached with CONNECT and SOCKS 4, 4A
// and 5 proxies. The HTTP client hands them to libcurl; TIdTCPClient opens
// the tunnel itself over its own IO handler with OpenTunnel once the TCP
// connection to the proxy stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdGlobal.h"

namespace kzt {

class TIdIOHandler;

// The proxy refused or broke the tunnel; Message says why.
KZT_DECLARE_EXCEPTION(EIdTunnelError, EIdException);
KZT_DECLARE_EXCEPTION(EIdHTTPProxyError, EIdTunnelError);
KZT_DECLARE_EXCEPTION(EIdSocksError, EIdTunnelError);

class TIdCustomTransparentProxy {
 public:
  virtual ~TIdCustomTransparentProxy() = default;
  virtual bool GetEnabled() const = 0;

  // Asks the proxy, already connected through AIOHandler, for a tunnel to
  // AHost:APort. Every read waits at most ATimeoutMS (a silent proxy raises
  // EIdReadTimeout). Raises an EIdTunnelError when the proxy refuses, and
  // before sending anything when a name or credential cannot be carried.
  virtual void OpenTunnel(TIdIOHandler& AIOHandler, const std::string& AHost, TIdPort APort,
                          int ATimeoutMS) = 0;

  std::string Host;
  TIdPort Port = 0;
  std::string Username;
  std::string Password;
};

// An HTTP proxy reached with CONNECT (for plain and TLS traffic alike), with
// Basic credentials when Username is set.
class TIdConnectThroughHttpProxy : public TIdCustomTransparentProxy {
 public:
  bool GetEnabled() const override { return Enabled; }
  void OpenTunnel(TIdIOHandler& AIOHandler, const std::string& AHost, TIdPort APort,
                  int ATimeoutMS) override;
  bool Enabled = false;
};

enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };

// A SOCKS proxy; SOCKS 4 resolves the host name locally (IPv4 only), 4A and
// 5 leave it to the proxy. SOCKS 4 and 4A send Username as the user id; SOCKS
// 5 offers user name and password when Authentication asks for it.
class TIdSocksInfo : public TIdCustomTransparentProxy {
 public:
  bool GetEnabled() const override { return Version != svNoSocks; }
  void OpenTunnel(TIdIOHandler& AIOHandler, const std::string& AHost, TIdPort APort,
                  int ATimeoutMS) override;
  TSocksVersion Version = svNoSocks;
  TSocksAuthentication Authentication = saNoAuthentication;
};

// Most header lines (status line included) a CONNECT reply may carry.
constexpr int IdProxyMaxReplyLines = 100;
// Longest line of a CONNECT reply.
constexpr int IdProxyMaxReplyLineLength = 8 * 1024;

// The status code of a CONNECT reply's status line ("HTTP/1.1 200 ..."),
// or -1 when the line is no HTTP status line.
int IdProxyReplyCode(const std::string& AStatusLine);
// The number of bytes of a SOCKS 5 reply that follow its first five
// (05 REP 00 ATYP and the first address byte), or -1 for an unknown address type.
int IdSocks5ReplyRemainder(uint8_t AAddressType, uint8_t AFirstAddressByte);
// The text of a SOCKS 5 reply code.
std::string IdSocks5ReplyText(uint8_t ACode);

}  // namespace kzt
