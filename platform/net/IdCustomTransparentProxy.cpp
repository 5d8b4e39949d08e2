/*
 * Opens a tunnel to a target host through a proxy, over an IO handler already connected to that
 * proxy. Both OpenTunnel methods follow one path: check the host and the credentials, set the
 * negotiation's read time-out through a scope object, write the request, read the reply and raise
 * an exception unless it grants the tunnel. They consume no more than the proxy's own reply,
 * because the bytes after it belong to the target. The reply parsers are free functions without
 * state and need no connection.
 */
#include "platform/net/IdCustomTransparentProxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "platform/net/IdIOHandler.h"

namespace kzt {

namespace {

// Sets the handler's read time-out for the negotiation and puts the old one back.
class TReadTimeoutScope {
 public:
  // The old value is saved before the body overwrites it. The destructor also runs when a
  // negotiation step throws, so the handler gets its time-out back on either way out; it must
  // outlive this scope.
  TReadTimeoutScope(TIdIOHandler& AIOHandler, int ATimeoutMS)
      : FIOHandler(AIOHandler), FSaved(AIOHandler.ReadTimeout) {
    FIOHandler.ReadTimeout = ATimeoutMS;
  }
  ~TReadTimeoutScope() { FIOHandler.ReadTimeout = FSaved; }
  TReadTimeoutScope(const TReadTimeoutScope&) = delete;
  TReadTimeoutScope& operator=(const TReadTimeoutScope&) = delete;

 private:
  TIdIOHandler& FIOHandler;
  int FSaved;
};

// EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL, hence
// the extra byte. Five bytes of text give a buffer of 4 * 2 + 1 = 9, of which the resize keeps 8.
std::string Base64(const std::string& AText) {
  std::string out(4 * ((AText.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(AText.data()),
                          static_cast<int>(AText.size()));
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// The loop variable is unsigned, so bytes from 0x80 up, as in UTF-8 text, do not count as control
// characters. CR, LF and NUL do.
bool HasControl(const std::string& AText) {
  for (unsigned char c : AText)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// AOut is written only on success; the SOCKS 4 code relies on that to keep its preset address when
// the host is a name.
bool ParseIPv4(const std::string& AHost, uint8_t (&AOut)[4]) {
  in_addr a{};
  if (inet_pton(AF_INET, AHost.c_str(), &a) != 1) return false;
  std::memcpy(AOut, &a, 4);
  return true;
}

bool ParseIPv6(const std::string& AHost, uint8_t (&AOut)[16]) {
  in6_addr a{};
  if (inet_pton(AF_INET6, AHost.c_str(), &a) != 1) return false;
  std::memcpy(AOut, &a, 16);
  return true;
}

// High byte first, as SOCKS wants it: port 1080 becomes 0x04 0x38.
void PutPort(TIdBytes& AOut, TIdPort APort) {
  AOut.push_back(uint8_t(APort >> 8));
  AOut.push_back(uint8_t(APort & 0xFF));
}

TIdBytes ReadExactly(TIdIOHandler& AIOHandler, size_t ACount) {
  TIdBytes bytes;
  AIOHandler.ReadBytes(bytes, ACount, false);
  return bytes;
}

// A line break in the name would split the CONNECT request, and a NUL would end the name early in
// a SOCKS 4A request.
void CheckHost(const std::string& AHost) {
  if (AHost.empty()) throw EIdTunnelError("The tunnel needs a host name.");
  if (HasControl(AHost)) throw EIdTunnelError("The host name holds control characters.");
}

}  // namespace

// Takes exactly three digits after the first space, followed by a space or the end of the line.
// "HTTP/1.1 200 OK" gives 200, while "HTTP/1.1 2000" and "HTTP/1.1 20" give -1.
int IdProxyReplyCode(const std::string& AStatusLine) {
  if (AStatusLine.compare(0, 5, "HTTP/") != 0) return -1;
  size_t sp = AStatusLine.find(' ');
  if (sp == std::string::npos || sp + 4 > AStatusLine.size()) return -1;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    char c = AStatusLine[i];
    if (c < '0' || c > '9') return -1;
    code = code * 10 + (c - '0');
  }
  if (sp + 4 < AStatusLine.size() && AStatusLine[sp + 4] != ' ') return -1;
  return code;
}

// A name of 11 bytes leaves 11 + 2 = 13 bytes, since its length byte was the first address byte
// and is already read.
int IdSocks5ReplyRemainder(uint8_t AAddressType, uint8_t AFirstAddressByte) {
  switch (AAddressType) {
    case 1:
      return 3 + 2;  // IPv4: three more address bytes, the port
    case 3:
      return AFirstAddressByte + 2;  // a name: its length byte came first
    case 4:
      return 15 + 2;  // IPv6
    default:
      return -1;
  }
}

std::string IdSocks5ReplyText(uint8_t ACode) {
  switch (ACode) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply " + std::to_string(ACode);
  }
}

void TIdConnectThroughHttpProxy::OpenTunnel(TIdIOHandler& AIOHandler, const std::string& AHost,
                                            TIdPort APort, int ATimeoutMS) {
  CheckHost(AHost);
  if (HasControl(Username) || HasControl(Password))
    throw EIdHTTPProxyError("The proxy credentials hold control characters.");
  // Basic credentials are joined as name:password and split at the first colon, so a colon in the
  // name would move the border. One in the password does no harm.
  if (Username.find(':') != std::string::npos)
    throw EIdHTTPProxyError("A Basic user name cannot hold a colon.");
  // An IPv6 address needs brackets to keep its own colons apart from the port's: "::1" and 443
  // become "[::1]:443".
  std::string authority = (AHost.find(':') != std::string::npos ? "[" + AHost + "]" : AHost) + ":" +
                          std::to_string(APort);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!Username.empty())
    request += "Proxy-Authorization: Basic " + Base64(Username + ":" + Password) + "\r\n";
  request += "\r\n";
  TReadTimeoutScope scope(AIOHandler, ATimeoutMS);
  AIOHandler.Write(request);

  std::string status;
  int code = -1;
  // Only the status line decides. The header lines after it are read and dropped up to the blank
  // line, so that they are not taken for the target's first bytes. The blank line counts towards
  // the limit too.
  for (int line = 0;; ++line) {
    if (line >= IdProxyMaxReplyLines)
      throw EIdHTTPProxyError("The proxy's reply has too many header lines.");
    std::string text = AIOHandler.ReadLn("\n", ATimeoutMS, IdProxyMaxReplyLineLength);
    if (AIOHandler.ReadLnTimedOut()) throw EIdReadTimeout("Read timed out.");
    if (line == 0) {
      status = text;
      code = IdProxyReplyCode(text);
      if (code < 0) throw EIdHTTPProxyError("The proxy's reply is no HTTP reply: " + text);
      continue;
    }
    if (text.empty()) break;
  }
  if (code < 200 || code > 299) throw EIdHTTPProxyError("The proxy refused the tunnel: " + status);
}

void TIdSocksInfo::OpenTunnel(TIdIOHandler& AIOHandler, const std::string& AHost, TIdPort APort,
                              int ATimeoutMS) {
  CheckHost(AHost);
  TReadTimeoutScope scope(AIOHandler, ATimeoutMS);
  TIdBytes out;
  if (Version == svSocks4 || Version == svSocks4A) {
    if (Username.find('\0') != std::string::npos || Username.size() > 255)
      throw EIdSocksError("The SOCKS user id cannot be sent.");
    // This preset survives when the host is no IPv4 literal. An address 0.0.0.x with x not zero
    // tells a 4A proxy that a name follows.
    uint8_t ip[4] = {0, 0, 0, 1};
    bool literal = ParseIPv4(AHost, ip);
    if (!literal && Version == svSocks4) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (getaddrinfo(AHost.c_str(), nullptr, &hints, &found) != 0 || !found)
        throw EIdSocksError("SOCKS 4 cannot reach " + AHost + ": no IPv4 address.");
      // The hints ask for AF_INET alone, which makes the cast valid. The first address found is
      // used, and it must be copied before the list is freed.
      std::memcpy(ip, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, 4);
      freeaddrinfo(found);
      literal = true;
    }
    if (!literal && AHost.size() > 255) throw EIdSocksError("The host name is too long.");
    out = {4, 1};
    PutPort(out, APort);
    out.insert(out.end(), ip, ip + 4);
    out.insert(out.end(), Username.begin(), Username.end());
    out.push_back(0);
    if (!literal) {  // 4A: 0.0.0.1 and the name after the user id
      out.insert(out.end(), AHost.begin(), AHost.end());
      out.push_back(0);
    }
    AIOHandler.Write(out);
    // A SOCKS 4 reply has a fixed length of eight bytes; the address and port at its end are read
    // but not used.
    TIdBytes reply = ReadExactly(AIOHandler, 8);
    if (reply[0] != 0) throw EIdSocksError("The proxy's reply is no SOCKS 4 reply.");
    if (reply[1] != 90)
      throw EIdSocksError("The SOCKS proxy refused the tunnel (code " + std::to_string(reply[1]) +
                          ").");
    return;
  }
  if (Version != svSocks5) throw EIdSocksError("No SOCKS version is set.");

  const bool withPassword = Authentication == saUsernamePassword;
  if (withPassword && (Username.empty() || Username.size() > 255 || Password.size() > 255))
    throw EIdSocksError("SOCKS 5 carries user names and passwords of 1 to 255 bytes.");
  // The target is encoded before the greeting goes out, so a name too long for its single length
  // byte raises an error with nothing sent.
  uint8_t ip4[4];
  uint8_t ip6[16];
  TIdBytes target;
  if (ParseIPv4(AHost, ip4)) {
    target.push_back(1);
    target.insert(target.end(), ip4, ip4 + 4);
  } else if (ParseIPv6(AHost, ip6)) {
    target.push_back(4);
    target.insert(target.end(), ip6, ip6 + 16);
  } else {
    if (AHost.size() > 255) throw EIdSocksError("The host name is too long.");
    target.push_back(3);
    target.push_back(uint8_t(AHost.size()));
    target.insert(target.end(), AHost.begin(), AHost.end());
  }
  PutPort(target, APort);

  // The greeting holds the version, the count of methods and the methods: 0 is no authentication,
  // 2 is user name and password. With credentials both are offered and the proxy chooses.
  out = withPassword ? TIdBytes{5, 2, 0, 2} : TIdBytes{5, 1, 0};
  AIOHandler.Write(out);
  TIdBytes choice = ReadExactly(AIOHandler, 2);
  if (choice[0] != 5) throw EIdSocksError("The proxy's reply is no SOCKS 5 reply.");
  // Method 2 counts only if it was offered. A proxy that picks 0 skips this step, and the
  // credentials are not sent.
  if (choice[1] == 2 && withPassword) {
    out = {1, uint8_t(Username.size())};
    out.insert(out.end(), Username.begin(), Username.end());
    out.push_back(uint8_t(Password.size()));
    out.insert(out.end(), Password.begin(), Password.end());
    AIOHandler.Write(out);
    TIdBytes status = ReadExactly(AIOHandler, 2);
    if (status[1] != 0) throw EIdSocksError("The SOCKS proxy refused the user name or password.");
  } else if (choice[1] != 0) {
    throw EIdSocksError("The SOCKS proxy accepts none of the offered authentication methods.");
  }

  out = {5, 1, 0};
  out.insert(out.end(), target.begin(), target.end());
  AIOHandler.Write(out);
  // Five bytes reach just far enough to hold the address type and the first address byte, from
  // which the length of the rest follows.
  TIdBytes head = ReadExactly(AIOHandler, 5);
  if (head[0] != 5) throw EIdSocksError("The proxy's reply is no SOCKS 5 reply.");
  if (head[1] != 0)
    throw EIdSocksError("The SOCKS proxy refused the tunnel: " + IdSocks5ReplyText(head[1]) + ".");
  int rest = IdSocks5ReplyRemainder(head[3], head[4]);
  if (rest < 0) throw EIdSocksError("The SOCKS proxy's reply has an unknown address type.");
  // The bound address is of no use here, but left unread it would show up as the start of the
  // target's data.
  ReadExactly(AIOHandler, size_t(rest));
}

}  // namespace kzt
