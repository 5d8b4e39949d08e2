#include "io/kztIndy_IOHandler_IO_Classes.h"

#include "io/kztIndy_IOHandler_IO.h"
#include "io/kztIndy_IOHandler_IO_Server.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"
#include "platform/net/IdTCPServer.h"

namespace kzt {

// ---- TkztIndy_IO_Pending ----

TkztIndy_IO_Pending::TCounts TkztIndy_IO_Pending::Unpack(uint64_t AState) {
  TCounts counts;
  counts.Shutdown = (AState >> 63) != 0;
  for (int i = 0; i < 3; ++i)
    counts.Pending[i] = static_cast<int16_t>(static_cast<uint16_t>(AState >> (16 * i)));
  return counts;
}

uint64_t TkztIndy_IO_Pending::Pack(const TCounts& ACounts) {
  uint64_t state = ACounts.Shutdown ? uint64_t{1} << 63 : 0;
  for (int i = 0; i < 3; ++i)
    state |= uint64_t{static_cast<uint16_t>(static_cast<int16_t>(ACounts.Pending[i]))} << (16 * i);
  return state;
}

bool TkztIndy_IO_Pending::AddState(TkztIoDataState AState) {
  uint64_t state = FState.load(std::memory_order_acquire);
  for (;;) {
    TCounts counts = Unpack(state);
    if (counts.Shutdown) return false;
    if (AState == ioShutdown)
      counts.Shutdown = true;
    else if (counts.Pending[AState] > 0)
      return false;
    ++counts.Pending[AState];
    if (FState.compare_exchange_weak(state, Pack(counts), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      return true;
  }
}

void TkztIndy_IO_Pending::RemoveState(TkztIoDataState AState) {
  CanDestroy(AState);
}

bool TkztIndy_IO_Pending::CanDestroy(TkztIoDataState AState) {
  uint64_t state = FState.load(std::memory_order_acquire);
  for (;;) {
    TCounts counts = Unpack(state);
    --counts.Pending[AState];
    if (FState.compare_exchange_weak(state, Pack(counts), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      return counts.Shutdown && counts.Total() == 0;
  }
}

TkztIoMethod TkztIndy_IO_Pending::WhatToDoNext(TkztIoDataState AState) {
  return CanDestroy(AState) ? iomDestroy : iomWaitData;
}

bool TkztIndy_IO_Pending::Waiting() const {
  const TCounts counts = Load();
  return counts.Pending[ioAccept] == 1 && counts.Total() == 1;
}

int TkztIndy_IO_Pending::Count() const {
  return Load().Total();
}

bool TkztIndy_IO_Pending::Shutdown() const {
  return Load().Shutdown;
}

// ---- TkztIndy_IO_ListeningSocket ----

TkztIndy_IO_ListeningSocket::TkztIndy_IO_ListeningSocket(TIdSocketHandle* ASocket,
                                                         TIdTCPServer* AServer,
                                                         TkztIdServerIOHandlerIO* AIOHandler)
    : FSocket(ASocket), FServer(AServer), FIOHandler(AIOHandler) {
  Operation.State = ioAccept;
  Operation.ListeningSocket = this;
}

std::string TkztIndy_IO_ListeningSocket::GetID() const {
  if (!FSocket) return {};
  return IntToStr(FSocket->Handle());
}

TkztIndy_IO_Connection TkztIndy_IO_ListeningSocket::NewConnection(int AHandle) {
  std::lock_guard<std::mutex> lock(FCS);
  return DoNewConnection(AHandle);
}

TkztIndy_IO_Connection TkztIndy_IO_ListeningSocket::DoNewConnection(int AHandle) {
  TIdTCPServer* server = FServer;
  std::shared_ptr<TIdScheduler> scheduler = server ? server->Scheduler : nullptr;
  TIdYarn* yarn = nullptr;
  std::shared_ptr<TkztIndy_IOHandler_IO> handler;
  std::shared_ptr<TIdContext> context;
  bool handedOver = false;  // the handler's binding owns the descriptor
  try {
    if (!server || !scheduler || !FIOHandler) throw Exception("Accept Error");
    yarn = scheduler->AcquireYarn();
    handler = FIOHandler->CreateClientIOHandler(yarn);
    handler->SetIO(true);
    handler->SetSocket(AHandle);
    handler->Listen(server, FSocket);
    handedOver = true;
    if (!handler->Accept()) throw Exception("Accept Error");
    if (!server->UseNagle) IdSetNagle(AHandle, false);
    handler->AfterAccept();
    std::shared_ptr<TIdTCPConnection> connection = server->NewConnection();
    connection->IOHandler = handler;
    if (server->Intercept) {
      handler->Intercept = server->Intercept->Accept(connection.get());
      if (handler->Intercept) handler->Intercept->Connect(connection.get());
    }
    context = server->AddContext(connection);
    if (!context) throw EIdSilentException("Max connections reached");
    scheduler->StartYarn(yarn, context);
    TkztIndy_IO_Connection result;
    result.Yarn = yarn;
    result.Pending = &handler->Pending();
    result.IOHandler = std::move(handler);
    return result;
  } catch (...) {
    // Each partial object is freed once; the descriptor closes with them.
    if (context && !(yarn && yarn->Task)) server->RemoveContext(context);
    if (handler) handler->MarkReleased();
    if (yarn) {
      try {
        scheduler->TerminateYarn(yarn);  // runs the after-run step only when a task was attached
      } catch (...) {
      }
    }
    if (handler) {
      try {
        handler->Close();
      } catch (...) {
      }
    } else if (!handedOver) {
      IdCloseSocketHandle(AHandle);
    }
    return {};
  }
}

// ---- TkztIndy_IO_ListeningSockets ----

std::unique_ptr<TkztIndy_IO_ListeningSocket> TkztIndy_IO_ListeningSockets::CreateSocketItem(
    TIdSocketHandle* ASocket) {
  return std::make_unique<TkztIndy_IO_ListeningSocket>(ASocket, Server, IOHandler);
}

TkztIndy_IO_ListeningSocket* TkztIndy_IO_ListeningSockets::GetSocket(TIdSocketHandle* ASocket) {
  if (!ASocket) return nullptr;
  const std::string id = IntToStr(ASocket->Handle());
  std::lock_guard<std::mutex> lock(FLock);
  for (auto& item : FItems)
    if (item->GetID() == id) return item.get();
  return nullptr;
}

TkztIndy_IO_ListeningSocket* TkztIndy_IO_ListeningSockets::AddSocket(TIdSocketHandle* ASocket) {
  if (TkztIndy_IO_ListeningSocket* existing = GetSocket(ASocket)) return existing;
  auto item = CreateSocketItem(ASocket);
  std::lock_guard<std::mutex> lock(FLock);
  FItems.push_back(std::move(item));
  return FItems.back().get();
}

size_t TkztIndy_IO_ListeningSockets::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.size();
}

}  // namespace kzt
