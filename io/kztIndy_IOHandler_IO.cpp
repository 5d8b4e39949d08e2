#include "io/kztIndy_IOHandler_IO.h"

#include "core/kztBase_Helpers.h"
#include "io/kztIndy_IOHandler_IO_Engine.h"
#include "io/kztIndy_IO_Throttle.h"
#include "io/kztIndy_Scheduler_IO.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {

TkztIndy_IOHandler_IO::TkztIndy_IOHandler_IO(TIdYarn* AYarn)
    : FYarn(AYarn), FYarnOfIO(dynamic_cast<TIdYarnOfIO*>(AYarn)) {
  Operation.State = ioRead;
  Operation.IOHandler = this;
  // An idle connection keeps no receive memory: the input buffer gives its
  // memory back whenever a pass has consumed everything.
  InputBuffer.RetainCapacity = 0;
  // A pass's read area goes back to its thread, not to the system: the next
  // connection served there takes it instead of allocating one.
  InputBuffer.ShareSpareArea = true;
  ShareSpareWriteArea = true;
}

TkztIndy_IOHandler_IO::~TkztIndy_IOHandler_IO() {
  CancelDeadlines();
}

void TkztIndy_IOHandler_IO::SetDeadline(TkztIoTimerKind AKind, int AMilliseconds) {
  if (!TimerLink.Timers) return;
  TimerLink.Timers->Set(*this, AKind,
                        TkztIndy_IO_Timers::Clock::now() +
                            std::chrono::milliseconds(AMilliseconds < 0 ? 0 : AMilliseconds));
}

void TkztIndy_IOHandler_IO::SetDeadlineAt(TkztIoTimerKind AKind,
                                          TkztIndy_IO_Timers::Clock::time_point ADue) {
  if (TimerLink.Timers) TimerLink.Timers->Set(*this, AKind, ADue);
}

bool TkztIndy_IOHandler_IO::DeferRead() {
  // A connection closed from elsewhere is armed at once, to see its end.
  if (!Throttle || !TimerLink.Timers || Disconnected()) return false;
  const auto ready = TkztIndy_IO_Timers::Clock::time_point(
      std::chrono::duration_cast<TkztIndy_IO_Timers::Clock::duration>(
          std::chrono::nanoseconds(Throttle->ReadyAt())));
  if (ready <= TkztIndy_IO_Timers::Clock::now()) return false;
  SetDeadlineAt(itkResume, ready);
  return true;
}

void TkztIndy_IOHandler_IO::CancelDeadline(TkztIoTimerKind AKind) {
  if (TimerLink.Timers) TimerLink.Timers->Cancel(*this, AKind);
}

void TkztIndy_IOHandler_IO::CancelDeadlines() {
  if (TimerLink.Timers) TimerLink.Timers->CancelAll(*this);
}

void TkztIndy_IOHandler_IO::StartDeadlines(int AHeadTimeOut) {
  if (AHeadTimeOut >= 0) SetDeadline(itkHead, AHeadTimeOut);
}

void TkztIndy_IOHandler_IO::DeadlineDrop() {
  if (Released()) return;
  // Only a shut-down: the descriptor stays with whoever owns the connection's
  // current step, and the release that follows happens once, on the engine.
  if (TIdSocketHandle* binding = Binding()) binding->Shutdown();
  // A read the throttle holds back is armed now, so the end is seen.
  if (TimerLink.Armed.load(std::memory_order_relaxed) & (1u << itkResume))
    SetDeadline(itkResume, 0);
}

TkztIndy_IO_Pending& TkztIndy_IOHandler_IO::Pending() {
  return FPending;
}

std::string TkztIndy_IOHandler_IO::Guid() {
  std::call_once(FGuidOnce, [this] { FGuid = kztNewGuid(); });
  return FGuid;
}

bool TkztIndy_IOHandler_IO::GetIO() const {
  return FIO;
}

void TkztIndy_IOHandler_IO::SetIO(bool AValue) {
  FIO = AValue;
  if (TIdSocketHandle* binding = const_cast<TkztIndy_IOHandler_IO*>(this)->Binding())
    binding->IO = AValue;
}

bool TkztIndy_IOHandler_IO::Accept() {
  Binding()->IO = true;
  return AcceptSocket();
}

bool TkztIndy_IOHandler_IO::AcceptSocket() {
  if (FSocket < 0) return false;
  // The binding takes the descriptor and reads both addresses.
  Open(FSocket, FListenSocket ? FListenSocket->IPVersion : Id_IPv4);
  Binding()->IO = true;
  FAccepted = true;
  return true;
}

bool TkztIndy_IOHandler_IO::ExecuteTask() {
  TIdYarnOfIO* const yarn = FYarnOfIO;
  if (!yarn) return false;
  FSourceDrained.store(false, std::memory_order_release);
  FPendingRead.store(true, std::memory_order_release);
  bool result = false;
  try {
    result = yarn->ExecuteTask();
  } catch (const EIdSilentException&) {
    result = false;
  } catch (const std::exception& e) {
    // Reported as the threaded road reports it, then the connection ends.
    try {
      if (yarn->Task) yarn->Task->HandleException(e);
    } catch (...) {
    }
    result = false;
  } catch (...) {
    result = false;
  }
  FPendingRead.store(false, std::memory_order_release);
  return result;
}

bool TkztIndy_IOHandler_IO::Opened() const {
  return !Disconnected() && TIdIOHandlerSocket::Opened();
}

bool TkztIndy_IOHandler_IO::Readable(int) {
  // Never waits: the engine starts a pass only when input is there. Once the
  // pass has read, nothing more is ready, so no receive memory is set aside.
  return !Disconnected() && SourceIsAvailable();
}

void TkztIndy_IOHandler_IO::SendThrottled() {
  if (!Throttle) return;
  try {
    Throttle->SendAll();
  } catch (...) {
  }
}

void TkztIndy_IOHandler_IO::Close() {
  SendThrottled();
  FDisconnected.store(true, std::memory_order_release);
  if (Registered && !Released()) {
    if (TIdSocketHandle* binding = Binding()) binding->Shutdown();
    // A read the throttle holds back is armed now, so the end is seen.
    if (TimerLink.Armed.load(std::memory_order_relaxed) & (1u << itkResume))
      SetDeadline(itkResume, 0);
    return;
  }
  if (FIOEngine) FIOEngine->SocketBeforeClose(this);
  TIdIOHandlerSocket::Close();
}

}  // namespace kzt
