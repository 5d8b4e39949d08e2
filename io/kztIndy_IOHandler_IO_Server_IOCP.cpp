#include "io/kztIndy_IOHandler_IO_Server_IOCP.h"

#include "io/kztIndy_IOHandler_IO_IOCP.h"

namespace kzt {

TkztIdServerIOHandlerIOCP::~TkztIdServerIOHandlerIOCP() {
  // The engine's threads call back into this object: they end first.
  try {
    Shutdown();
  } catch (...) {
  }
}

std::shared_ptr<TkztIndy_IOHandler_IO> TkztIdServerIOHandlerIOCP::CreateClientIOHandler(
    TIdYarn* AYarn) {
  return std::make_shared<TkztIndy_IOHandler_IO_IOCP>(AYarn);
}

std::unique_ptr<TkztIndy_IO_Engine> TkztIdServerIOHandlerIOCP::CreateIOEngine() {
  auto engine = std::make_unique<TkztIndy_IO_Engine_IOCP>();
  engine->SetTimeOut(GetTimeOut());
  engine->SetAcceptExMultiplier(GetAcceptExMultiplier());
  return engine;
}

}  // namespace kzt
