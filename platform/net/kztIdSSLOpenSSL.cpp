// The TLS IO handlers of clients and servers: the handler of one connection
// starts TLS on its socket (or in IO mode) and reads and writes through the
// TLS socket; the server's handler builds one context and shares it.
#include "platform/net/kztIdSSLOpenSSL.h"

namespace kzt {

// ---- TIdSSLContextEvents ----

void TIdSSLContextEvents::DoGetPassword(std::string& APassword) {
  if (OnGetPassword) OnGetPassword(APassword);
}

// The application's answer replaces AOk in both directions; without a handler AOk stands.
bool TIdSSLContextEvents::DoVerifyPeer(X509* ACertificate, bool AOk, int ADepth, int AError) {
  if (OnVerifyPeer) return OnVerifyPeer(ACertificate, AOk, ADepth, AError);
  return AOk;
}

void TIdSSLContextEvents::DoStatusInfo(const std::string& AText) {
  if (OnStatusInfo) OnStatusInfo(AText);
}

// ---- TIdSSLIOHandlerSocketOpenSSL ----

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL() = default;

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  FSSLSocket.reset();  // before the socket goes, while the lock still exists
}

TStringList& TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocols() {
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return *FALPNProtocols;
}

void TIdSSLIOHandlerSocketOpenSSL::SetALPNProtocols(const TStrings& AValue) {
  if (FALPNProtocols) FALPNProtocols->Assign(AValue);
}

void TIdSSLIOHandlerSocketOpenSSL::PrepareContext() {
  auto context = std::make_shared<TIdSSLContext>();
  context->ApplyOptions(SSLOptions);
  context->Parent = this;
  // Clients check the server unless told not to.
  if (!IsPeer && VerifyServer && context->VerifyMode == 0) context->VerifyMode = sslvrfPeer;
  if (FALPNProtocols && FALPNProtocols->Count() > 0) {
    context->GetALPNProtocols();
    context->SetALPNProtocols(*FALPNProtocols);
  }
  // The new context is stored only after this step returns, so a file or cipher that raises leaves
  // FSSLContext as it was.
  context->SetupContext(IsPeer ? sslCtxServer : sslCtxClient);
  FSSLContext = std::move(context);
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
  // A server's connection already holds the shared context; a client builds its own once, so later
  // changes to SSLOptions don't reach it.
  if (!FSSLContext) PrepareContext();
  auto socket = std::make_unique<TIdSSLSocket>(this);
  socket->OnALPNSelect = OnALPNSelect;
  TIdSSLSocket* raw = socket.get();
  {
    // The guard covers only the swap, which also destroys an earlier TLS socket. The handshake
    // runs after it is released, through the raw pointer.
    TSSLGuard guard(this);
    FSSLSocket = std::move(socket);
  }
  if (!Binding()) throw EIdClosedSocket("Socket is not open");
  if (IsPeer)
    raw->Accept(Binding(), FSSLContext->Context(), HandshakeTimeout);
  else
    raw->Connect(Binding(), FSSLContext->Context(), Host, VerifyServer, HandshakeTimeout);
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool AValue) {
  if (!AValue && !Opened()) {
    // Not connected yet: the link stays plain (a proxy's tunnel is opened
    // on it) until ConnectClient starts TLS.
    FStartOnConnect.store(true, std::memory_order_release);
    return;
  }
  // Also cancels a start still waiting for the connection: false then true before connecting sets
  // the flag, clears it here, and returns below because the transport is still plain.
  FStartOnConnect.store(false, std::memory_order_release);
  if (AValue == PlainTransport()) return;
  // Cleared before the handshake, so if StartSSL raises, later reads and writes still take the TLS
  // path and nothing goes out as plain text.
  FPassThrough.store(AValue, std::memory_order_release);
  if (!AValue) StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::ConnectClient(const std::string& AHost) {
  // The exchange takes the request once, so a second call does not start TLS again.
  if (!FStartOnConnect.exchange(false) || IsPeer) return;
  if (Host.empty()) Host = AHost;
  FPassThrough.store(false, std::memory_order_release);
  StartSSL();
}

// Unlike StartSSL this needs no open socket and builds no context: AContext is used if given, else
// the one from SetSSLContext. The events are set before Accept because its first handshake step
// may already have bytes to send.
void TIdSSLIOHandlerSocketOpenSSL::StartSSLIO(SSL_CTX* AContext, TkztSSLIO_Event AOnWrite,
                                              TkztSSLIO_Event AOnHandShake,
                                              TkztSSLIO_Event AOnRead) {
  auto socket = std::make_unique<TIdSSLSocket>(this);
  socket->IO = true;
  socket->OnSSLIO_Write = std::move(AOnWrite);
  socket->OnSSLIO_HandShake = std::move(AOnHandShake);
  socket->OnSSLIO_Read = std::move(AOnRead);
  socket->OnALPNSelect = OnALPNSelect;
  TIdSSLSocket* raw = socket.get();
  {
    TSSLGuard guard(this);
    FSSLSocket = std::move(socket);
  }
  FPassThrough.store(false, std::memory_order_release);
  raw->Accept(nullptr, AContext ? AContext : (FSSLContext ? FSSLContext->Context() : nullptr), 0);
}

bool TIdSSLIOHandlerSocketOpenSSL::FeedHandshake(const TIdBytes& ABytes) {
  TIdSSLSocket* socket = FSSLSocket.get();
  if (!socket) return false;
  socket->DoIOSSL_HandShake(ABytes);
  // Asks the member again, not the pointer taken above, in case an event raised during the step
  // replaced or dropped the TLS socket.
  return FSSLSocket ? FSSLSocket->IOSSL_HandShake() : false;
}

bool TIdSSLIOHandlerSocketOpenSSL::GetSSL_HandShake() const {
  return FSSLSocket ? FSSLSocket->IOSSL_HandShake() : false;
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocol() {
  return FSSLSocket ? FSSLSocket->GetALPNSelected() : std::string();
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetSSLVersion() {
  return FSSLSocket ? FSSLSocket->GetSSLVersion() : std::string();
}

// The close_notify has to go out before the base class closes the socket. A failure to send it is
// swallowed so that the socket is closed regardless. The TLS socket object itself stays until it
// is replaced or the handler is destroyed.
void TIdSSLIOHandlerSocketOpenSSL::Close() {
  if (FSSLSocket && !PlainTransport()) {
    try {
      FSSLSocket->Shutdown();  // close_notify on an orderly close
    } catch (...) {
    }
  }
  TIdIOHandlerSocket::Close();
}

ptrdiff_t TIdSSLIOHandlerSocketOpenSSL::ReadDataFromSource(uint8_t* ABuffer, size_t ALength) {
  // Tests the transport and not GetPassThrough, which already answers false while TLS waits for
  // ConnectClient; a proxy's replies in that phase are still plain.
  if (PlainTransport()) return TIdIOHandlerSocket::ReadDataFromSource(ABuffer, ALength);
  return ReceiveDecrypted(ABuffer, ALength);
}

void TIdSSLIOHandlerSocketOpenSSL::WriteDataToTarget(const uint8_t* AData, size_t ALength) {
  if (PlainTransport()) return TIdIOHandlerSocket::WriteDataToTarget(AData, ALength);
  SendEncrypted(AData, ALength);
}

bool TIdSSLIOHandlerSocketOpenSSL::Readable(int ATimeoutMS) {
  if (PlainTransport()) return TIdIOHandlerSocket::Readable(ATimeoutMS);
  // If a record of 100 bytes arrives and the caller reads 40, the other 60 are in the session
  // while the socket may be silent; waiting on the socket would then last the whole timeout.
  if (FSSLSocket && FSSLSocket->HasBufferedInput()) return true;
  return TIdIOHandlerSocket::Readable(ATimeoutMS);
}

bool TIdSSLIOHandlerSocketOpenSSL::ReadableOrWoken(int ATimeoutMS, int AWakeFd, bool& AWoken) {
  // Set here because the buffered-input return never reaches the base class. That return doesn't
  // look at AWakeFd either, so a pending wake-up is left for a later call.
  AWoken = false;
  // Records already decrypted wait in the session, not on the socket.
  if (!GetPassThrough() && FSSLSocket && FSSLSocket->HasBufferedInput()) return true;
  return TIdIOHandlerSocket::ReadableOrWoken(ATimeoutMS, AWakeFd, AWoken);
}

ptrdiff_t TIdSSLIOHandlerSocketOpenSSL::ReceiveDecrypted(uint8_t* ABuffer, size_t ALength) {
  // The same answer ReadSocket gives when nothing is ready; 0 would mean that the peer closed.
  if (!FSSLSocket) return -1;
  return FSSLSocket->ReadSocket(ABuffer, ALength);
}

void TIdSSLIOHandlerSocketOpenSSL::SendEncrypted(const uint8_t* AData, size_t ALength) {
  if (!FSSLSocket) throw EIdClosedSocket("Socket is not open");
  FSSLSocket->WriteSocket(AData, ALength);
}

// ---- TIdServerIOHandlerSSLOpenSSL ----

void TIdServerIOHandlerSSLOpenSSL::Init() {
  auto context = std::make_shared<TIdSSLContext>();
  context->ApplyOptions(SSLOptions);
  // Only sslmServer and sslmBoth are kept as set; the other two modes become sslmServer.
  if (context->Mode == sslmUnassigned || context->Mode == sslmClient) context->Mode = sslmServer;
  context->Parent = this;
  // Sampled once, so OnStatusInfo must be set before Init for the context to report status lines.
  context->StatusInfoOn = static_cast<bool>(OnStatusInfo);
  context->SetupContext(sslCtxServer);
  FSSLContext = std::move(context);
}

// The context is kept: connections share ownership of it, and the next Init replaces it.
void TIdServerIOHandlerSSLOpenSSL::Shutdown() {}

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::NewClientIOHandler() {
  return std::make_shared<TIdSSLIOHandlerSocketOpenSSL>();
}

// The handler starts in pass-through; TLS begins when SetPassThrough(false) is called on it, and
// IsPeer then selects the accepting side. Options and events are copied, so later changes to them
// here reach only connections made afterwards.
std::shared_ptr<TIdIOHandler> TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler() {
  auto handler = NewClientIOHandler();
  handler->IsPeer = true;
  handler->SSLOptions = SSLOptions;
  handler->HandshakeTimeout = HandshakeTimeout;
  // Init must have run by now; with a null context the handler would build its own from SSLOptions
  // when TLS starts.
  handler->SetSSLContext(FSSLContext);
  handler->OnVerifyPeer = OnVerifyPeer;
  handler->OnStatusInfo = OnStatusInfo;
  // Unlike the copied events this one looks up OnALPNSelect at each handshake and passes this
  // object as Sender. It captures this, so the factory must outlive the handshakes of its
  // connections.
  handler->OnALPNSelect = [this](void*, const std::vector<std::string>& AProtocols,
                                 std::string& AProtocol) { DoALPNSelect(AProtocols, AProtocol); };
  return handler;
}

void TIdServerIOHandlerSSLOpenSSL::DoALPNSelect(const std::vector<std::string>& AProtocols,
                                                std::string& AProtocol) {
  // Without a handler AProtocol keeps the value the caller gave it.
  if (OnALPNSelect) OnALPNSelect(this, AProtocols, AProtocol);
}

}  // namespace kzt
