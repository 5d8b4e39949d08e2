// The server's transport set-up that is not the engine's: the TLS handler
// (SSL, its options, the key password, the TLS port query and the ALPN
// choice) and the thread-pool scheduler.
#include <algorithm>

#include "core/kztBase_Helpers.h"
#include "io/kztIndy_IOHandler_IO_Server_OpenSSL.h"
#include "platform/SysUtils.h"
#include "platform/net/kztIdSSLOpenSSLHeaders.h"
#include "server/kztWebSocket_Server_Indy_Base.h"

namespace kzt {

// ---- TLS ----

bool TkztWSServer_Indy_Base::GetSSL() {
  // While loading, SetSSL only records the flag, so the flag is the answer. Afterwards the handler
  // installed on the HTTP server decides, whoever put it there.
  if (IsLoading() || IsDesigning()) return FSSL;
  auto handler = GetIndyServer()->IOHandler;
  return handler && dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(handler.get()) != nullptr;
}

TkztWSSSL_Options& TkztWSServer_Indy_Base::GetSSLOptions() {
  return *FSSLOptions;
}

void TkztWSServer_Indy_Base::SetSSLOptions(const TkztWSSSL_Options& AValue) {
  FSSLOptions->Assign(AValue);
}

std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> TkztWSServer_Indy_Base::GetSSLIOHandler() {
  return FSSLIOHandler;
}

void TkztWSServer_Indy_Base::SetSSL(bool AValue) {
  // Recorded even while loading, so that PrepareSSLActivation can build the handler from it later.
  FSSL = AValue;
  if (IsLoading()) return;
  TkztWSHTTPCustomServer* server = GetIndyServer();
  if (AValue) {
    if (FSSLIOHandler) return;
    std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> handler;
    // Built into a local first: if creation throws, FSSLIOHandler stays empty and a later call
    // tries again.
    CreateSSLServerHandler(sslServer, handler);
    FSSLIOHandler = std::move(handler);
    server->IOHandler = FSSLIOHandler;
  } else {
    if (IsDesigning() || !FSSLIOHandler) return;
    // Only the handler made here is taken off; another one installed on the server stays.
    if (server->IOHandler == FSSLIOHandler) server->IOHandler.reset();
    FSSLIOHandler.reset();
  }
}

void TkztWSServer_Indy_Base::ApplySSLOptions(TIdServerIOHandlerSSLOpenSSL& AHandler) {
  const TkztWSSSL_Options& o = *FSSLOptions;
  kztApplyOpenSSLLibraryOptions(o.GetOpenSSL_Options());
  AHandler.SSLOptions.SetMethod(kztSSLMethodOf(o.Version));
  AHandler.SSLOptions.Mode = sslmServer;
  AHandler.SSLOptions.CipherList = o.GetOpenSSL_Options().CipherList;
  if (o.VerifyCertificate) {
    TIdSSLVerifyModeSet mode = sslvrfPeer;
    if (o.GetVerifyCertificate_Options().FailIfNoCertificate) mode |= sslvrfFailIfNoPeerCert;
    if (o.GetVerifyCertificate_Options().VerifyClientOnce) mode |= sslvrfClientOnce;
    AHandler.SSLOptions.VerifyMode = mode;
    // A negative depth leaves the handler's present value alone.
    if (o.VerifyDepth >= 0) AHandler.SSLOptions.VerifyDepth = o.VerifyDepth;
  } else {
    // Needed because options are applied again to a living handler: flags from an earlier
    // activation would otherwise stay.
    AHandler.SSLOptions.VerifyMode = 0;
  }
}

void TkztWSServer_Indy_Base::CreateSSLServerHandler(
    TwsSSLHandler AHandlerType, std::shared_ptr<TIdServerIOHandlerSSLOpenSSL>& AHandler) {
  // The event may supply its own handler; a default is made only when it leaves the reference
  // empty.
  if (OnSSLGetHandler) OnSSLGetHandler(this, AHandlerType, AHandler);
  if (!AHandler) {
    if (GetIOHandlerOptions().IOHandlerType != iohDefault)
      AHandler = std::make_shared<TkztIdServerIOHandlerOpenSSLIOCP>();
    else
      AHandler = std::make_shared<TkztIdServerIOHandlerSSLOpenSSL>();
  }
  // Asks the object and not the option, so an engine handler supplied by the event is wired as
  // well.
  if (auto* engine = dynamic_cast<TkztIdServerIOHandlerOpenSSLIOCP*>(AHandler.get())) {
    ApplyEngineOptions(engine->Engine());
    engine->OnQuerySSLPort = [this](uint16_t APort, bool& AUseSSL) {
      HandleQuerySSLPort(APort, AUseSSL);
    };
  }
  AHandler->OnGetPassword = [this](std::string& APassword) { HandleSSLGetPassword(APassword); };
  ApplySSLOptions(*AHandler);
  AHandler->OnALPNSelect = [this](void* ASender, const std::vector<std::string>& AProtocols,
                                  std::string& AProtocol) {
    HandleSSLALPNSelect(ASender, AProtocols, AProtocol);
  };
  // Last, so the application sees the finished handler. What it changes among the fields
  // ApplySSLOptions writes holds only until PrepareSSLActivation applies the options again.
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, AHandlerType, AHandler.get());
}

void TkztWSServer_Indy_Base::PrepareSSLActivation() {
  if (!FSSL) return;
  // A TLS handler made for the other road is made again for this one.
  const bool engine = GetIOHandlerOptions().IOHandlerType != iohDefault;
  auto isEngineHandler = [this] {
    // Gives false for an empty FSSLIOHandler too, hence the separate null tests around its calls.
    return dynamic_cast<TkztIdServerIOHandlerOpenSSLIOCP*>(FSSLIOHandler.get()) != nullptr;
  };
  if (FSSLIOHandler && isEngineHandler() != engine) {
    SetSSL(false);
    // SetSSL(false) cleared the flag along with the handler; TLS is still wanted.
    FSSL = true;
  }
  if (!FSSLIOHandler) SetSSL(true);
  // Still possible after the rebuild, since OnSSLGetHandler can return the wrong kind, such as an
  // engine handler while IOHandlerType is iohDefault.
  if (FSSLIOHandler && isEngineHandler() != engine)
    throw TkztWSException(engine ? "The TLS handler does not serve the epoll engine."
                                 : "The TLS handler serves only the epoll engine.");
  auto* handler = FSSLIOHandler.get();
  if (!handler) return;
  GetIndyServer()->IOHandler = FSSLIOHandler;
  // The file names are copied here and not at creation, so the values at activation count.
  handler->SSLOptions.CertFile = FSSLOptions->CertFile;
  handler->SSLOptions.KeyFile = FSSLOptions->KeyFile;
  handler->SSLOptions.RootCertFile = FSSLOptions->RootCertFile;
  // Settings changed after SSL was switched on count as well.
  ApplySSLOptions(*handler);
}

void TkztWSServer_Indy_Base::HandleSSLGetPassword(std::string& APassword) {
  APassword = FSSLOptions->Password;
}

void TkztWSServer_Indy_Base::HandleQuerySSLPort(uint16_t APort, bool& AUseSSL) {
  // Port 0 means TLS on every port asked about. With Port 443, a query for 443 gives true and one
  // for 80 gives false.
  AUseSSL = FSSLOptions->Port == 0 || FSSLOptions->Port == APort;
}

void TkztWSServer_Indy_Base::HandleSSLALPNSelect(void* Sender,
                                                 const std::vector<std::string>& AProtocols,
                                                 std::string& AProtocol) {
  (void)Sender;
  // HTTP/2 wins whatever the client's order: an offer of "http/1.1", "h2" gives "h2" without
  // asking OnSSLALPNSelect.
  if (GetHTTP2Options().Enabled &&
      std::find(AProtocols.begin(), AProtocols.end(), "h2") != AProtocols.end()) {
    AProtocol = "h2";
    return;
  }
  if (OnSSLALPNSelect) OnSSLALPNSelect(this, AProtocols, AProtocol);
}

// ---- Thread pool ----

bool TkztWSServer_Indy_Base::GetThreadPool() {
  if (IsLoading() || IsDesigning()) return FThreadPool;
  auto scheduler = GetIndyServer()->Scheduler;
  return scheduler && dynamic_cast<TIdSchedulerOfThreadPool*>(scheduler.get()) != nullptr;
}

void TkztWSServer_Indy_Base::SetThreadPool(bool AValue) {
  FThreadPool = AValue;
  if (IsLoading()) return;
  TkztWSHTTPCustomServer* server = GetIndyServer();
  if (AValue) {
    // At design time only the flag changes, which is why GetThreadPool reports the flag then.
    if (IsDesigning() || FPoolScheduler) return;
    FPoolScheduler = std::make_shared<TIdSchedulerOfThreadPool>();
    server->Scheduler = FPoolScheduler;
  } else {
    if (IsDesigning() || !FPoolScheduler) return;
    if (server->Scheduler == FPoolScheduler) server->Scheduler.reset();
    FPoolScheduler.reset();
  }
}

void TkztWSServer_Indy_Base::PrepareThreadPoolActivation() {
  TkztWSHTTPCustomServer* server = GetIndyServer();
  if (!FThreadPool) {
    // The flag may have been cleared while loading, when SetThreadPool leaves the scheduler in
    // place. A scheduler from elsewhere is not touched.
    if (server->Scheduler && server->Scheduler == FPoolScheduler) server->Scheduler.reset();
    return;
  }
  if (!FPoolScheduler) SetThreadPool(true);
  // Read at each activation, so sizes changed since the pool was created take effect.
  FPoolScheduler->PoolSize = GetThreadPoolOptions().PoolSize;
  FPoolScheduler->MaxThreads = GetThreadPoolOptions().MaxThreads;
  server->Scheduler = FPoolScheduler;
}

}  // namespace kzt
