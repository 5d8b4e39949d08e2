// The server's transport set-up for the epoll engine: its server IO handler
// with the option group copied in, the IO scheduler, and a binding for each
// IP version.
#include <sys/socket.h>
#include <unistd.h>

#include "io/kztIndy_IOHandler_IO_Server_IOCP.h"
#include "io/kztIndy_IOHandler_IO_Server_OpenSSL.h"
#include "io/kztIndy_Scheduler_IO.h"
#include "platform/net/IdSocketHandle.h"
#include "server/kztWebSocket_Server_Indy_Base.h"

namespace kzt {

void TkztWSServer_Indy_Base::PrepareIOHandler(TkztWSHTTPCustomServer* AServer) {
  const TwsIOHandler type = FIOHandlerOptions->IOHandlerType;
  if (type == iohDefault) {
    if (dynamic_cast<TkztIdServerIOHandlerIO*>(AServer->IOHandler.get()))
      AServer->IOHandler.reset();
    return;
  }
  if (auto* tls = dynamic_cast<TkztIdServerIOHandlerOpenSSLIOCP*>(AServer->IOHandler.get())) {
    // TLS: the engine's TLS handler stays, with the settings of now.
    ApplyEngineOptions(tls->Engine());
    PrepareEngineBindings(AServer);
    return;
  }
  auto handler = std::dynamic_pointer_cast<TkztIdServerIOHandlerIOCP>(AServer->IOHandler);
  if (!handler) {
    handler = std::make_shared<TkztIdServerIOHandlerIOCP>();
    AServer->IOHandler = handler;
  }
  ApplyEngineOptions(*handler);
  PrepareEngineBindings(AServer);
}

void TkztWSServer_Indy_Base::ApplyEngineOptions(TkztIdServerIOHandlerIOCP& AHandler) {
  // iohIOCP keeps the settings written for the completion port; iohEPOLL
  // has its own thread counts and shares the accept and stop settings.
  const TwsIOHandler type = FIOHandlerOptions->IOHandlerType;
  const TkztWSIOHandler_IOCP_Options& iocp = FIOHandlerOptions->GetIOCP();
  const TkztWSIOHandler_EPOLL_Options& epoll = FIOHandlerOptions->GetEPOLL();
  AHandler.SetThreads(type == iohIOCP ? iocp.IOCPThreads : epoll.EPOLLThreads);
  AHandler.WorkOpThreads = type == iohIOCP ? iocp.WorkOpThreads : epoll.WorkOpThreads;
  const int64_t maxOutbox = type == iohIOCP ? iocp.MaxOutbox : epoll.MaxOutbox;
  AHandler.MaxOutbox.store(maxOutbox > 0 ? static_cast<size_t>(maxOutbox) : kztDefaultMaxOutbox);
  AHandler.SetTimeOut(iocp.TimeOut);
  AHandler.SetAcceptExMultiplier(iocp.AcceptExMultiplier);
  // The engine wakes no pass for a peer that sends nothing: its own timer
  // drops a connection whose first head has not arrived in time.
  AHandler.HeadTimeOut.store(EngineHeadTimeOut());
}

void TkztWSServer_Indy_Base::PrepareEngineBindings(TkztWSHTTPCustomServer* AServer) {
  // No bindings: the TCP server opens IPv4 and IPv6 ones itself. One: the
  // other IP version is added on the same address family's "any" and port;
  // an IPv6 binding serves IPv6 alone, so the two never collide.
  TIdSocketHandles& bindings = AServer->Bindings;
  if (bindings.Count() != 1) return;
  const TIdSocketHandle& first = bindings[0];
  const TIdIPVersion other = first.IPVersion == Id_IPv4 ? Id_IPv6 : Id_IPv4;
  const int probe = ::socket(other == Id_IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return;  // the system lacks that version
  ::close(probe);
  const TIdPort port = first.Port;
  TIdSocketHandle& second = bindings.Add();
  second.IPVersion = other;
  second.Port = port;
}

void TkztWSServer_Indy_Base::PrepareIOScheduler(TkztWSHTTPCustomServer* AServer) {
  const bool engine = FIOHandlerOptions->IOHandlerType != iohDefault;
  const bool current = dynamic_cast<TkztIdSchedulerOfIO*>(AServer->Scheduler.get()) != nullptr;
  if (engine && !current) AServer->Scheduler = std::make_shared<TkztIdSchedulerOfIO>();
  if (!engine && current) AServer->Scheduler.reset();
}

}  // namespace kzt
