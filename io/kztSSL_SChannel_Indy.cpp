/*
 * Puts an SChannel channel between a client socket handler and its socket. While FPassThrough is
 * set, reads and writes go straight to the base handler; otherwise they go through the channel in
 * FSSL. StartChannel runs the handshake on a socket that is already open and publishes the channel
 * only when that succeeded. Reads, writes and Close each take their own shared reference to the
 * channel, so one thread can close the handler while another is still inside a read. Settings are
 * read when a channel starts, so changing the version, certificate or ciphers later affects only
 * the next one.
 */
#include "io/kztSSL_SChannel_Indy.h"

#include <typeinfo>

#include "core/kztWebSocket_Component.h"
#include "platform/net/IdCustomTransparentProxy.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {

namespace {

// The host part of an address such as "http://user@host:80/path".
std::string HostOf(const std::string& AURI) {
  std::string s = AURI;
  size_t at = s.find("://");
  if (at != std::string::npos) s = s.substr(at + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  at = s.rfind('@');
  if (at != std::string::npos) s = s.substr(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is cut at the bracket: "[a:b]:443" gives
  // "a:b", where the cut at the first colon would give "[a".
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    return end == std::string::npos ? s.substr(1) : s.substr(1, end - 1);
  }
  return s.substr(0, s.find(':'));
}

// SChannelError reaches the components' exception events as itself, with
// its certificate status.
[[maybe_unused]] const bool GSChannelErrorCopy = [] {
  TkztWSNotifyObject::RegisterExceptionCopy(
      [](const std::exception& AException, std::unique_ptr<Exception>& ACopy) {
        // Compares the exact type: a class derived from SChannelError would lose its own part in
        // this copy, so it is declined.
        if (typeid(AException) != typeid(SChannelError)) return false;
        ACopy = std::make_unique<SChannelError>(static_cast<const SChannelError&>(AException));
        return true;
      });
  return true;
}();

// The channel's text of the failure, or, when the failing step left none,
// what failed with its status.
std::string FailureText(const char* AWhat, uint32_t AStatus) {
  // Callers clear kztSSLErrorText before the operation; otherwise the text of an earlier failure
  // would be reported here.
  if (!kztSSLErrorText.empty()) return kztSSLErrorText;
  return std::string(AWhat) + " (status " + kztSSLHex8(AStatus) + ").";
}

}  // namespace

TkztIdSSLIOHandlerSocketSChannel::TkztIdSSLIOHandlerSocketSChannel()
    : FCertificate(std::make_unique<TkztSChannelCertificate>()) {}

// An exception must not leave a destructor, so a failing shutdown is dropped here.
TkztIdSSLIOHandlerSocketSChannel::~TkztIdSSLIOHandlerSocketSChannel() {
  try {
    Close();
  } catch (...) {
  }
}

void TkztIdSSLIOHandlerSocketSChannel::AssignTLSOptions(const TkztSocketTLS_Options& AOptions) {
  TLSVersion = AOptions.Version;
  TkztSChannelCertificate& cert = Certificate();
  cert.VerifyCertificate = AOptions.VerifyCertificate;
  const TkztSChannelClient_Options& schannel = AOptions.GetSChannel_Options();
  cert.CertHash = schannel.CertHash;
  cert.CertStorePath = schannel.CertStorePath;
  cert.CertStoreName = schannel.CertStoreName;
  cert.CertFile = AOptions.CertFile;
  cert.CertFilePassword = AOptions.Password;
  CipherList = schannel.CipherList;
}

// Created on first use. StartChannel calls this too, so a list exists from the first handshake on,
// empty if nobody filled it.
TStringList& TkztIdSSLIOHandlerSocketSChannel::GetALPNProtocols() {
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return *FALPNProtocols;
}

void TkztIdSSLIOHandlerSocketSChannel::SetALPNProtocols(const TStrings& AValue) {
  if (FALPNProtocols) FALPNProtocols->Assign(AValue);
}

// Updates a channel that is already running; StartChannel does the same for one that starts later.
void TkztIdSSLIOHandlerSocketSChannel::SetOnCredentials(TCredentialsEvent AValue) {
  FOnCredentials = std::move(AValue);
  if (auto ssl = Channel()) {
    if (FOnCredentials)
      kztSSLSetCredentialsCallback(ssl.get(), CredentialsCallback, this);
    else
      kztSSLSetCredentialsCallback(ssl.get(), nullptr, nullptr);
  }
}

void TkztIdSSLIOHandlerSocketSChannel::CredentialsCallback(TSSLInfo* AInfo, void* AUserData) {
  (void)AInfo;
  auto* self = static_cast<TkztIdSSLIOHandlerSocketSChannel*>(AUserData);
  if (self && self->FOnCredentials) self->FOnCredentials(self);
}

// Host, the proxy, the pass-through state and the channel are not taken over: the copy begins in
// pass-through with no channel of its own.
std::shared_ptr<TkztIdSSLIOHandlerSocketSChannel> TkztIdSSLIOHandlerSocketSChannel::Clone() const {
  auto h = std::make_shared<TkztIdSSLIOHandlerSocketSChannel>();
  h->CipherList = CipherList;
  h->TLSVersion = TLSVersion;
  h->URIToCheck = URIToCheck;
  h->HandshakeTimeout = HandshakeTimeout;
  h->FCertificate->Assign(*FCertificate);
  if (FALPNProtocols) h->GetALPNProtocols().Assign(*FALPNProtocols);
  h->FOnCredentials = FOnCredentials;
  return h;
}

void TkztIdSSLIOHandlerSocketSChannel::SetPassThroughMode(bool AValue) {
  if (!AValue && !BindingAllocated()) {
    // No socket yet: the link stays plain until it reaches the server.
    FStartOnConnect = true;
    return;
  }
  FStartOnConnect = false;
  if (AValue == FPassThrough) return;
  // The flag changes only after the handshake succeeded. If StartChannel throws, the handler is
  // still in pass-through and does not send through a missing channel.
  if (!AValue) StartChannel();
  FPassThrough = AValue;
}

void TkztIdSSLIOHandlerSocketSChannel::ConnectAndStartTLS(const std::string& AHost, TIdPort APort,
                                                          int ATimeoutMS) {
  const bool passThrough = FPassThrough;
  // The base handler must see plain bytes while it connects. The caller's mode is put back on both
  // ways out, so a failed connect does not leave the handler changed.
  FPassThrough = true;
  try {
    TIdSocketHandle& binding = OpenForConnect();
    binding.AllocateSocket();
    binding.Connect(AHost, APort, ATimeoutMS);
  } catch (...) {
    FPassThrough = passThrough;
    throw;
  }
  FPassThrough = passThrough;
  // Set before StartSSL because GetServerName falls back on Host.
  Host = AHost;
  StartSSL();
}

void TkztIdSSLIOHandlerSocketSChannel::StartSSL() {
  if (!FPassThrough) StartChannel();
}

void TkztIdSSLIOHandlerSocketSChannel::ConnectClient(const std::string& AHost) {
  Host = AHost;
  if (FStartOnConnect) {
    // The connect (and a proxy's tunnel) went through in plain; TLS starts
    // now, and the handler stays ready to start it on the next connect.
    StartChannel();
    FPassThrough = false;
    return;
  }
  StartSSL();
}

// The first of the three sources that gives a name wins, and a URIToCheck without a host falls
// through to the next. kztSSLInit uses the name both to address the server in the handshake and to
// check its certificate.
std::string TkztIdSSLIOHandlerSocketSChannel::GetServerName() const {
  std::string name;
  if (!URIToCheck.empty()) name = HostOf(URIToCheck);
  if (name.empty() && TransparentProxy && TransparentProxy->GetEnabled())
    name = TransparentProxy->Host;
  if (name.empty()) name = Host;
  return name;
}

void TkztIdSSLIOHandlerSocketSChannel::StartChannel() {
  TIdSocketHandle* binding = Binding();
  if (!binding || !binding->HandleAllocated()) throw EIdClosedSocket("Socket is not open");
  // A HandshakeTimeout of 0 or less becomes 10000, so a handshake started here always has a
  // deadline.
  TSSLInfo* info =
      kztSSLInit(binding->Handle(), *FCertificate, GetServerName(), CipherList, &GetALPNProtocols(),
                 TLSVersion, binding, HandshakeTimeout > 0 ? HandshakeTimeout : 10000);
  if (!info)
    throw SChannelError("SChannel initialization error: " + kztSSLErrorText, kztSSLCertStatus);
  // Set only after kztSSLInit: the handshake itself waits for the server, while later reads may
  // return kztSSLWouldBlock.
  info->NonBlocking = true;
  std::shared_ptr<TSSLInfo> ssl(info, [](TSSLInfo* AInfo) { kztSSLFree(AInfo); });
  if (FOnCredentials) kztSSLSetCredentialsCallback(ssl.get(), CredentialsCallback, this);
  std::lock_guard<std::mutex> lock(FSSLLock);
  FSSL = std::move(ssl);
}

// Returns a counted copy taken under the lock. Callers work on that copy and never on FSSL
// directly, so FreeChannel cannot free the channel under them.
std::shared_ptr<TSSLInfo> TkztIdSSLIOHandlerSocketSChannel::Channel() const {
  std::lock_guard<std::mutex> lock(FSSLLock);
  return FSSL;
}

void TkztIdSSLIOHandlerSocketSChannel::FreeChannel() {
  // Declared outside the locked block so that, if this is the last reference, kztSSLFree runs
  // after FSSLLock is released.
  std::shared_ptr<TSSLInfo> ssl;
  {
    std::lock_guard<std::mutex> lock(FSSLLock);
    ssl.swap(FSSL);
  }
  // A reader or writer still inside holds its own reference; the channel is
  // freed when the last one lets go.
}

std::string TkztIdSSLIOHandlerSocketSChannel::GetALPNProtocol() {
  auto ssl = Channel();
  return ssl ? kztSSLGetALPNProtocol(ssl.get()) : std::string();
}

TkztSChannelConnectionInfo* TkztIdSSLIOHandlerSocketSChannel::GetInfo() {
  auto ssl = Channel();
  return ssl ? kztSSLGetConnectionInfo(ssl.get()) : nullptr;
}

// Outside pass-through an open socket is not enough: without a channel no data can be exchanged.
bool TkztIdSSLIOHandlerSocketSChannel::Connected() {
  if (FPassThrough) return TIdIOHandlerSocket::Connected();
  return Channel() != nullptr && TIdIOHandlerSocket::Connected();
}

void TkztIdSSLIOHandlerSocketSChannel::Close() {
  if (auto ssl = Channel()) {
    // close_notify has to go first, while the socket can still send; the channel is let go last,
    // after the socket's shutdown has woken its reader.
    if (!FPassThrough && BindingAllocated()) kztSSLShutdown(ssl.get());  // close_notify
  }
  // Shuts the socket down: a reader blocked on it wakes and leaves.
  TIdIOHandlerSocket::Close();
  FreeChannel();
}

ptrdiff_t TkztIdSSLIOHandlerSocketSChannel::ReceiveDecrypted(uint8_t* ABuffer, size_t ALength) {
  auto ssl = Channel();
  if (!ssl) throw EIdClosedSocket("Socket is not open");
  // The channel counts in int32_t, so a request is capped at 1 << 30 bytes. A longer one just gets
  // fewer bytes back, and the caller reads again.
  const int32_t size = static_cast<int32_t>(std::min<size_t>(ALength, 1 << 30));
  kztSSLErrorText.clear();
  int n = kztSSLRead(ssl.get(), ABuffer, size);
  if (n == kztSSLWouldBlock) return -1;  // nothing of a record arrived yet
  if (n >= 0) return n;
  throw EIdSocketError(static_cast<int>(ssl->Error),
                       "SChannel: " + FailureText("The read failed", ssl->Error));
}

ptrdiff_t TkztIdSSLIOHandlerSocketSChannel::SendEncrypted(const uint8_t* ABuffer, size_t AOffset,
                                                          size_t ALength) {
  auto ssl = Channel();
  if (!ssl) return -1;
  size_t done = 0;
  while (done < ALength) {
    const int32_t chunk = static_cast<int32_t>(std::min<size_t>(ALength - done, 1 << 30));
    int n = kztSSLWrite(ssl.get(), ABuffer + AOffset + done, chunk);
    // The failing result is returned instead of the count so far, so a caller cannot tell how much
    // was sent before it. WriteDataToTarget treats anything but the full length as an error.
    if (n <= 0) return n;
    done += static_cast<size_t>(n);
  }
  return static_cast<ptrdiff_t>(done);
}

ptrdiff_t TkztIdSSLIOHandlerSocketSChannel::ReadDataFromSource(uint8_t* ABuffer, size_t ALength) {
  if (FPassThrough) return TIdIOHandlerSocket::ReadDataFromSource(ABuffer, ALength);
  return ReceiveDecrypted(ABuffer, ALength);
}

void TkztIdSSLIOHandlerSocketSChannel::WriteDataToTarget(const uint8_t* AData, size_t ALength) {
  if (FPassThrough) return TIdIOHandlerSocket::WriteDataToTarget(AData, ALength);
  kztSSLErrorText.clear();
  // A missing channel ends here as well: SendEncrypted returns -1, which never equals a length.
  if (SendEncrypted(AData, 0, ALength) != static_cast<ptrdiff_t>(ALength))
    throw EIdSocketError(0, "SChannel: " + FailureText("The write failed", kztSSLErrorCode));
}

bool TkztIdSSLIOHandlerSocketSChannel::Readable(int ATimeoutMS) {
  if (!FPassThrough) {
    auto ssl = Channel();
    // A record may already have been taken off the socket. The socket then shows nothing to read,
    // and waiting on it would stall although data is ready.
    if (ssl && kztSSLHasBufferedRecord(ssl.get())) return true;
  }
  return TIdIOHandlerSocket::Readable(ATimeoutMS);
}

}  // namespace kzt
