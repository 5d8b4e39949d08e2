/*
 * Joins two server handlers into one: the TLS base class keeps the context, while the nested
 * TEngineSide does the listening and makes the connections. Calls from the server go to FEngine,
 * to the base, or to both in a deliberate order. A connection made by TEngineSide is given the
 * owner's context as it stands then, so Init has to come before the first one.
 */
#include "io/kztIndy_IOHandler_IO_Server_OpenSSL.h"

#include "io/kztIndy_IOHandler_IO_OpenSSL.h"

namespace kzt {

// The engine's server IO handler whose connections speak TLS.
class TkztIdServerIOHandlerOpenSSLIOCP::TEngineSide : public TkztIdServerIOHandlerIOCP {
 public:
  explicit TEngineSide(TkztIdServerIOHandlerOpenSSLIOCP* AOwner) : FOwner(AOwner) {}
  ~TEngineSide() override {
    // The engine's threads call back into this object: they end first.
    try {
      Shutdown();
    } catch (...) {
    }
  }

  std::shared_ptr<TkztIndy_IOHandler_IO> CreateClientIOHandler(TIdYarn* AYarn) override {
    auto handler =
        std::make_shared<TkztIndy_IOHandler_IO_OpenSSL>(AYarn, FOwner, FOwner->FSSLContext);
    // The callback holds a raw pointer, so it may be called only while the TLS handler exists; it
    // does not depend on TEngineSide itself.
    TkztIdServerIOHandlerOpenSSLIOCP* owner = FOwner;
    handler->OnQuerySSLPort = [owner](uint16_t APort) { return owner->UsesSSL(APort); };
    return handler;
  }

 protected:
  std::unique_ptr<TkztIndy_IO_Engine> CreateIOEngine() override {
    auto engine = std::make_unique<TkztIndy_IO_Engine_OpenSSL_IOCP>();
    engine->SetTimeOut(GetTimeOut());
    engine->SetAcceptExMultiplier(GetAcceptExMultiplier());
    return engine;
  }

 private:
  TkztIdServerIOHandlerOpenSSLIOCP* const FOwner;
};

TkztIdServerIOHandlerOpenSSLIOCP::TkztIdServerIOHandlerOpenSSLIOCP()
    : FEngine(std::make_unique<TEngineSide>(this)) {}

TkztIdServerIOHandlerOpenSSLIOCP::~TkztIdServerIOHandlerOpenSSLIOCP() {
  FEngine.reset();  // its threads end while this handler's context still exists
}

TkztIdServerIOHandlerIOCP& TkztIdServerIOHandlerOpenSSLIOCP::Engine() {
  return *FEngine;
}

void TkztIdServerIOHandlerOpenSSLIOCP::Init() {
  TIdServerIOHandlerSSLOpenSSL::Init();
}

void TkztIdServerIOHandlerOpenSSLIOCP::SetServer(TIdTCPServer* AServer) {
  // The engine side goes first: its scheduler check may throw, and then the TLS base has not taken
  // the server either.
  FEngine->SetServer(AServer);
  TIdServerIOHandlerSSLOpenSSL::SetServer(AServer);
}

void TkztIdServerIOHandlerOpenSSLIOCP::Listen(TIdSocketHandle& ASocket) {
  FEngine->Listen(ASocket);
}

void TkztIdServerIOHandlerOpenSSLIOCP::StopListening() {
  TIdServerIOHandlerSSLOpenSSL::StopListening();
  FEngine->StopListening();
}

void TkztIdServerIOHandlerOpenSSLIOCP::WaitForAbandonedPasses() {
  FEngine->WaitForAbandonedPasses();
}

void TkztIdServerIOHandlerOpenSSLIOCP::Shutdown() {
  // Reverse of the order in StopListening: the engine is finalized before the TLS base shuts down,
  // since its passes may use TLS until then.
  FEngine->Shutdown();
  TIdServerIOHandlerSSLOpenSSL::Shutdown();
}

std::shared_ptr<TIdIOHandler> TkztIdServerIOHandlerOpenSSLIOCP::MakeClientIOHandler() {
  return FEngine->CreateClientIOHandler(nullptr);
}

bool TkztIdServerIOHandlerOpenSSLIOCP::UsesSSL(uint16_t APort) const {
  // A callback that leaves the flag alone also means TLS: one that clears it just for port 80
  // keeps 443 on TLS.
  bool useSSL = true;
  if (OnQuerySSLPort) OnQuerySSLPort(APort, useSSL);
  return useSSL;
}

void TkztIdServerIOHandlerOpenSSLIOCP::SetScheduler(TIdScheduler* AScheduler) {
  FEngine->SetScheduler(AScheduler);
}

}  // namespace kzt
