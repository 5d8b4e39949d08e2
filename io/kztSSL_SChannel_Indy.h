// The SChannel TLS IO handler: a client socket handler that runs the
// SChannel channel (io/kztSSL_SChannel.h) on its socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/kztSocket_Classes.h"
#include "io/kztSSL_SChannel.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"
#include "platform/net/IdIOHandler.h"

namespace kzt {

class TIdCustomTransparentProxy;

class SChannelError : public Exception {
 public:
  SChannelError(const std::string& AMessage, uint32_t AStatus)
      : Exception(AMessage), CertStatus(AStatus) {}
  const char* ClassName() const noexcept override { return "SChannelError"; }
  uint32_t CertStatus = 0;
};

using TCredentialsEvent = std::function<void(void* Sender)>;

class TkztIdSSLIOHandlerSocketSChannel : public TIdIOHandlerSocket {
 public:
  TkztIdSSLIOHandlerSocketSChannel();
  ~TkztIdSSLIOHandlerSocketSChannel() override;

  // Settings.
  std::string CipherList;
  TwsTLSVersions TLSVersion = tls1_0;
  // When set, the server name is the host of this address.
  std::string URIToCheck;
  // The host the client connects to (set by the connect).
  std::string Host;
  // The client's transparent proxy (not owned), for the server name.
  TIdCustomTransparentProxy* TransparentProxy = nullptr;
  // Milliseconds the whole TLS handshake may take (0 or less: 10000). The
  // owner sets it from its connect or read time-out.
  int HandshakeTimeout = 10000;

  // Takes a client's TLS options: the version, the certificate to present
  // (by thumbprint and store, or from a file) and whether the server's is
  // verified, and the cipher list. The ALPN list stays the caller's.
  void AssignTLSOptions(const TkztSocketTLS_Options& AOptions);

  TStringList& GetALPNProtocols();
  // Copies into the list only when it exists.
  void SetALPNProtocols(const TStrings& AValue);
  TkztSChannelCertificate& Certificate() { return *FCertificate; }
  void SetCertificate(const TkztSChannelCertificate& AValue) { FCertificate->Assign(AValue); }
  const TCredentialsEvent& GetOnCredentials() const { return FOnCredentials; }
  void SetOnCredentials(TCredentialsEvent AValue);

  // Whether bytes go through as they are: also while a handler that is to
  // start TLS waits for its socket to reach the server (a proxy's tunnel
  // is negotiated in plain on it).
  bool GetPassThrough() const { return FPassThrough; }
  // Leaving pass-through on an open socket starts the channel; without a
  // socket yet, the channel starts once the connect has reached the server
  // (ConnectClient), after any proxy's tunnel.
  void SetPassThroughMode(bool AValue);

  // A new handler with the same settings (verification included).
  std::shared_ptr<TkztIdSSLIOHandlerSocketSChannel> Clone() const;

  // Connects the socket in pass-through, then starts TLS.
  void ConnectAndStartTLS(const std::string& AHost, TIdPort APort, int ATimeoutMS);
  void StartSSL();
  void ConnectClient(const std::string& AHost) override;

  std::string GetALPNProtocol();
  // The negotiated parameters, or nullptr without a channel.
  TkztSChannelConnectionInfo* GetInfo();
  std::string GetServerName() const;

  bool Connected() override;
  // Sends close_notify, shuts the socket down and frees the channel once its
  // reader has left it. Safe from another thread while a reader waits.
  void Close() override;

 protected:
  ptrdiff_t ReadDataFromSource(uint8_t* ABuffer, size_t ALength) override;
  void WriteDataToTarget(const uint8_t* AData, size_t ALength) override;
  bool Readable(int ATimeoutMS) override;

  ptrdiff_t ReceiveDecrypted(uint8_t* ABuffer, size_t ALength);
  ptrdiff_t SendEncrypted(const uint8_t* ABuffer, size_t AOffset, size_t ALength);

 private:
  void StartChannel();
  std::shared_ptr<TSSLInfo> Channel() const;
  void FreeChannel();
  static void CredentialsCallback(TSSLInfo* AInfo, void* AUserData);

  std::unique_ptr<TStringList> FALPNProtocols;
  std::unique_ptr<TkztSChannelCertificate> FCertificate;
  TCredentialsEvent FOnCredentials;
  bool FPassThrough = true;
  bool FStartOnConnect = false;    // TLS starts at ConnectClient
  mutable std::mutex FSSLLock;     // guards FSSL
  std::shared_ptr<TSSLInfo> FSSL;  // freed (kztSSLFree) when its last user lets go
};

}  // namespace kzt
