// The HTTP server's execute loop: one pass per connection thread or engine
// event, reading a request head within its limits and wait, or handing an
// upgraded connection's bytes to its frame reader.
#include "server/kztWebSocket_Server_Execute.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include <sys/socket.h>
#include <unistd.h>

#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "core/kztWebSocket_Helpers.h"
#include "io/kztIndy_IOHandler_IO.h"
#include "io/kztIndy_IOHandler_IO_Server_IOCP.h"
#include "io/kztIndy_IOHandler_IO_Server_OpenSSL.h"
#include "io/kztIndy_IO_Throttle.h"
#include "io/kztIndy_Scheduler_IO.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdInterceptThrottler.h"
#include "platform/net/IdSocketOptions.h"
#include "platform/net/IdTCPConnection.h"

namespace kzt {

namespace {

// The thread's receive area, which an upgraded connection receives into
// straight from its socket.
constexpr size_t StraightAreaSize = TkztWSConnection_Base_Indy::ReadChunkSize;

// Read or write areas, or freed memory, that a connection gone quiet still
// has to give back: its idle wait is then bounded.
KZT_HOT_PATH bool HasMemoryToGiveBack(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection) {
  return AIO.InputBuffer.Capacity() > 0 || AConnection.HoldsIdleAreas() || AConnection.TrimPending;
}

// An upgraded connection on its own thread, without a wake handle, that
// receives straight from its socket.
KZT_HOT_PATH bool ReceivesStraight(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection) {
  return AConnection.WakeHandle() < 0 && AIO.WaitsInRead() && AConnection.ReadsFromSocket();
}

}  // namespace

TkztWSServer_Execute::TkztWSServer_Execute(TkztWSHTTPServer* AServer)
    : TkztWSServer_HTTP(AServer) {}

bool TkztWSServer_Execute::ReadsOnStraight(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection) {
  return !IsDestroying() && !TIdThread::CurrentTerminated() && !GetQueueOptions().Queues() &&
         !AIO.SourceEnded() && AIO.BindingAllocated() && !HasMemoryToGiveBack(AIO, AConnection) &&
         ReceivesStraight(AIO, AConnection);
}

bool TkztWSServer_Execute::ExecuteHTTP(TIdContext* AContext) {
  return GetIndyServer()->DoExecuteHTTP(AContext);
}

KZT_HOT_PATH void TkztWSServer_Execute::HandleServerExecute(TIdContext* AContext) {
  if (IsDestroying()) return;
  TIdTCPConnection* tcp = AContext->Connection();
  if (!tcp || !tcp->IOHandler) return;
  TIdIOHandler& io = *tcp->IOHandler;
  TkztWSConnectionServerRef connection = ConnectionOf(AContext);
  TStraightReceive straight;
  AwaitInput(AContext, io, connection.get(), straight);

  if (!connection || connection->Disconnected.load()) {
    io.InputBuffer.Clear();
    tcp->Disconnect(false);
    return;
  }
  // Writes queued by other threads leave here, on the connection's own thread.
  if (GetQueueOptions().Queues()) FlushConnectionQueues(connection.get());
  const bool upgraded = connection->GetEnabled();

  // An upload's body that the engine collects into its file: the request is
  // served once it is whole.
  if (!upgraded && connection->EngineUpload && !connection->EngineUpload->Ready &&
      !CollectEngineUpload(AContext, io, connection))
    return;

  if (io.InputBuffer.Empty() && straight.Received <= 0) {
    if (upgraded)
      ConnectionWentQuiet(*connection);
    else
      DropSilentPeer(AContext, io, *connection);
    return;
  }
  connection->EmptyReadCount = 0;

  if (!upgraded && GetSSL() && io.InputBuffer.Size() == 1) {
    if (++connection->OneByteSSLCount <= ReadStartSSL) return;
    connection->GetHeadersRequest().Clear();
    io.InputBuffer.Clear();
    throw TkztWSException("Error starting SSL connection.");
  }

  try {
    if (upgraded)
      ReadUpgraded(AContext, io, *connection, straight);
    else
      ServeRequestHeads(AContext, io, *connection);
  } catch (const EIdSilentException&) {
    throw;
  } catch (const std::exception& e) {
    ReportError(connection, e.what());
  }
}

KZT_HOT_PATH void TkztWSServer_Execute::AwaitInput(TIdContext* AContext, TIdIOHandler& AIO,
                                                   TkztWSConnectionServer* AConnection,
                                                   TStraightReceive& AStraight) {
  const bool upgraded = AConnection && AConnection->GetEnabled();
  // An upgraded connection's frame reader waits for its own data; before the
  // upgrade a wait here keeps an idle peer from spinning the pass.
  if (upgraded && AIO.InputBuffer.Empty() && !AConnection->Disconnected.load() &&
      AConnection->OwnerThread == std::this_thread::get_id()) {
    AwaitOnOwnThread(AIO, *AConnection, AStraight);
  } else if (upgraded && AIO.InputBuffer.Empty() && AContext->Binding() &&
             AContext->Binding()->IO && AConnection->ReadsFromSocket()) {
    // A pass of the event engine: its one receive (which never waits) goes
    // straight into the IO thread's area as well.
    AStraight.Area = TkztWSConnection_Base_Indy::ThreadReceiveArea();
    AStraight.Received = AConnection->ReceiveChunk(AStraight.Area, StraightAreaSize, 0);
  } else if (AIO.InputBuffer.Empty() ||
             (!upgraded && AConnection && AConnection->HeadStarted != 0)) {
    const int32_t readTimeOut = GetOptions().GetReadTimeOut();
    const bool ownThread = AConnection && AConnection->OwnerThread == std::this_thread::get_id();
    AIO.CheckForDataOnSource(!upgraded && ownThread
                                 ? HeadWait(*AConnection, !AIO.InputBuffer.Empty(), readTimeOut)
                                 : readTimeOut);
  }
}

KZT_HOT_PATH void TkztWSServer_Execute::AwaitOnOwnThread(TIdIOHandler& AIO,
                                                         TkztWSConnectionServer& AConnection,
                                                         TStraightReceive& AStraight) {
  // An idle upgraded connection sleeps until its peer sends, a write is
  // queued for it or it is ended (which shuts its socket or wakes it):
  // heartbeats and time-outs run on their own timers. While it still holds
  // read and write areas, or has memory to hand back, the sleep is
  // bounded, so that a connection gone quiet gives them back below and then
  // sleeps for good; a busy one keeps them between its messages. Read
  // straight from the socket, a connection holds no read area at all; its
  // thread may keep its receive area and the area of its last message's
  // text. A thread without a receive area waits for the bytes first and
  // takes the area once they are there: a connection that never receives
  // after its handshake never has one.
  int wait = IdleWait(HasMemoryToGiveBack(AIO, AConnection));
  if (ReceivesStraight(AIO, AConnection)) {
    bool ready = true;
    if (!TkztWSConnection_Base_Indy::ThreadHoldsReceiveArea()) {
      ready = AConnection.AwaitChunk(wait);
      wait = 0;
    }
    if (ready) {
      AStraight.Area = TkztWSConnection_Base_Indy::ThreadReceiveArea();
      AStraight.Received = AConnection.ReceiveChunk(AStraight.Area, StraightAreaSize, wait);
    }
    AStraight.OwnThread = true;
  } else if (AIO.CheckForDataOnSourceOrWake(wait, AConnection.WakeHandle())) {
    AConnection.Wake->Drain();
  }
}

void TkztWSServer_Execute::DropContextConnection(TIdContext* AContext,
                                                 TkztWSConnectionServer& AConnection) {
  AContext->SetData(nullptr);
  DropConnection(&AConnection);
  AConnection.MarkFreed();
}

bool TkztWSServer_Execute::CollectEngineUpload(TIdContext* AContext, TIdIOHandler& AIO,
                                               const TkztWSConnectionServerRef& AConnection) {
  bool whole = false;
  try {
    whole = FeedEngineUpload(AIO, *AConnection);
  } catch (const EIdSilentException&) {
    throw;
  } catch (const std::exception& e) {
    // The file could not take it (a full disk): the peer is told, not just dropped.
    try {
      AConnection->WriteHTTPStatus(500, "Internal Server Error", nullptr);
    } catch (const std::exception&) {
    }
    ReportError(AConnection, e.what());
    DropContextConnection(AContext, *AConnection);
    return false;
  }
  if (!whole) {
    // The peer left before the end of its body.
    if (AIO.SourceEnded()) DropContextConnection(AContext, *AConnection);
    return false;
  }
  return true;
}

void TkztWSServer_Execute::DropSilentPeer(TIdContext* AContext, TIdIOHandler& AIO,
                                          TkztWSConnectionServer& AConnection) {
  // Nothing of a first request yet, or of the next one on a kept-alive
  // connection: a peer that went away, or one that stays silent past the
  // head time-out, is dropped.
  const bool awaitingHead =
      AConnection.AnsweredAt != 0 ||
      (AConnection.RequestLines.empty() && AConnection.Transport.load() == trpUndefined);
  if (awaitingHead &&
      (AIO.SourceEnded() ||
       static_cast<int64_t>(kztGetTicks()) - AConnection.HeadTimeOutFrom() >= RequestHeadTimeOut)) {
    DropContextConnection(AContext, AConnection);
    return;
  }
  // A Flash policy connection has had its answer: it may idle only so long.
  if (AConnection.Transport.load() == trpFlash &&
      static_cast<int64_t>(kztGetTicks()) - AConnection.HeadStarted >= FlashPolicyTimeOut) {
    DropContextConnection(AContext, AConnection);
    return;
  }
  if (ReadEmptySource > 0 && ++AConnection.EmptyReadCount >= ReadEmptySource) {
    DropContextConnection(AContext, AConnection);
  }
}

KZT_HOT_PATH void TkztWSServer_Execute::ReadUpgraded(TIdContext* AContext, TIdIOHandler& AIO,
                                                     TkztWSConnectionServer& AConnection,
                                                     const TStraightReceive& AStraight) {
  // The next pass waits in a single receive that notices a peer that has
  // gone: the check between passes need not probe the socket first.
  if (!AConnection.Wake && AConnection.OwnerThread == std::this_thread::get_id() &&
      AIO.WaitsInRead())
    AIO.SkipNextProbe();
  if (AStraight.Received <= 0) {
    AConnection.ReadData(true);
    return;
  }
  AConnection.ReadReceivedChunk({AStraight.Area, size_t(AStraight.Received)}, true);
  TIdSocketHandle* binding = AStraight.OwnThread ? AContext->Binding() : nullptr;
  if (!binding) return;
  KeepReadingStraight(*binding, AIO, AConnection, AStraight.Area);
}

KZT_HOT_PATH void TkztWSServer_Execute::KeepReadingStraight(TIdSocketHandle& ABinding,
                                                            TIdIOHandler& AIO,
                                                            TkztWSConnectionServer& AConnection,
                                                            uint8_t* AArea) {
  // A busy connection keeps reading here instead of going out through
  // the server's loop and back for every message. The loop holds one use
  // of the socket, so its receives and the answers sent from its handlers
  // do not count one each.
  const TIdSocketHold hold(ABinding);
  while (hold && ReadsOnStraight(AIO, AConnection)) {
    // The connection has nothing to give back here (ReadsOnStraight), but
    // its thread may keep a text area: the receive is then bounded by the
    // delay, and a connection quiet for that long gives the area back.
    const ptrdiff_t received = AConnection.ReceiveChunk(AArea, StraightAreaSize, IdleWait(false));
    if (received == 0 && AIO.InputBuffer.Empty() && !AConnection.Disconnected.load()) {
      // Quiet for the whole delay: the text area goes back now, not
      // after one more delay in the server's loop.
      ConnectionWentQuiet(AConnection);
      return;
    }
    // The server's loop sees the end, or reads bytes another thread
    // moved into the input buffer meanwhile: those come first.
    if (received <= 0) return;
    AConnection.ReadReceivedChunk({AArea, size_t(received)}, true);
  }
}

void TkztWSServer_Execute::ServeRequestHeads(TIdContext* AContext, TIdIOHandler& AIO,
                                             TkztWSConnectionServer& AConnection) {
  const size_t limit = static_cast<size_t>(
      std::clamp<int64_t>(std::min(MaxReadBufferSize, MaxRequestHeadSize), 1, INT32_MAX));
  // A kept-alive connection may hold its peer's next request already: it is
  // served in this pass (the engine runs no pass for bytes already read).
  for (;;) {
    if (AConnection.HeadStarted == 0) AConnection.HeadStarted = static_cast<int64_t>(kztGetTicks());
    // Only the head's bytes are looked at; a body or early frames stay where they are.
    const std::string buffered = AIO.InputBuffer.PeekString(limit);
    TkztRequestHead head = kztFindRequestHead(buffered, limit);
    if (head.Complete && HeadOverLimits(head)) {
      RefuseHead(AContext, AConnection, head);
      return;
    }
    if (head.Complete && AwaitsWhatFollowsHead(AContext, AIO, AConnection, head))
      head.Complete = false;
    if (!head.Complete) {
      const int64_t waited = static_cast<int64_t>(kztGetTicks()) - AConnection.HeadTimeOutFrom();
      if (AIO.SourceEnded() || waited >= RequestHeadTimeOut) {
        // A peer that stopped half-way through its head (or reset the
        // connection there: no more of it can come) is dropped unanswered.
        DropContextConnection(AContext, AConnection);
      }
      return;
    }
    DispatchRequest(AContext, AConnection, head);
    if (AConnection.AnsweredAt == 0 || AConnection.Disconnected.load() || AIO.InputBuffer.Empty())
      return;
  }
}

bool TkztWSServer_Execute::AwaitsWhatFollowsHead(TIdContext* AContext, TIdIOHandler& AIO,
                                                 TkztWSConnectionServer& AConnection,
                                                 const TkztRequestHead& AHead) {
  // A pass of the event engine may not wait: what must follow the head
  // (Hixie-76 key bytes, a body) is collected over later passes first.
  // An upload into a file is served from its head on, its body going
  // to the file as it comes (and one collected so is whole by now).
  const TIdSocketHandle* binding = AContext->Binding();
  return binding && binding->IO && !AConnection.EngineUpload &&
         AIO.InputBuffer.Size() <
             AHead.Size + kztBytesDueAfterHead(AHead.Text, GetIndyServer()->Limits.MaxBodySize) &&
         !CollectsUploadOnEngine(kztSplitHeaderLines(AHead.Text));
}

KZT_HOT_PATH int32_t TkztWSServer_Execute::IdleWait(bool AMemoryToGiveBack) const {
  if (!AMemoryToGiveBack && !TkztWSConnection_Base_Indy::ThreadHoldsSpareText() &&
      !TkztWSConnection_Base_Indy::ThreadHoldsReceiveArea())
    return -1;
  return static_cast<int32_t>(std::clamp<int64_t>(IdleBufferReleaseDelay, 0, INT32_MAX));
}

void TkztWSServer_Execute::ConnectionWentQuiet(TkztWSConnectionServer& AConnection) {
  // Nothing arrived within the wait: the connection is idle, and keeps no
  // read areas until its next bytes.
  bool released = AConnection.ReleaseIdleBuffers();
  if (AConnection.OwnerThread == std::this_thread::get_id()) {
    if (TkztWSConnection_Base_Indy::ThreadHoldsSpareText()) {
      TkztWSConnection_Base_Indy::ReleaseThreadSpareText();
      released = true;
    }
    if (TkztWSConnection_Base_Indy::ThreadHoldsReceiveArea()) {
      TkztWSConnection_Base_Indy::ReleaseThreadReceiveArea();
      released = true;
    }
  }
  if (released) {
    kztNoteMemoryReleased();
    AConnection.TrimPending = true;
  } else if (AConnection.TrimPending) {
    // Still quiet one delay later: memory that many connections gave back
    // together goes back to the system (at most once a second for the whole
    // process), then the connection sleeps without a bound.
    AConnection.TrimPending = false;
    kztTrimFreedMemory();
  }
}

int32_t TkztWSServer_Execute::HeadWait(TkztWSConnectionServer& AConnection, bool ABuffered,
                                       int32_t AReadTimeOut) const {
  if (ReadEmptySource > 0) return AReadTimeOut;
  int64_t deadline;
  if (AConnection.Transport.load() == trpFlash) {
    if (ABuffered) return AReadTimeOut;
    deadline = AConnection.HeadStarted + FlashPolicyTimeOut;
  } else if (AConnection.AnsweredAt != 0 || AConnection.HeadStarted != 0 ||
             (AConnection.RequestLines.empty() && AConnection.Transport.load() == trpUndefined)) {
    deadline = AConnection.HeadTimeOutFrom() + RequestHeadTimeOut;
  } else {
    return AReadTimeOut;
  }
  // One millisecond past the deadline, so that the pass after the wait finds
  // it passed; a deadline gone already waits not at all.
  const int64_t left = deadline - static_cast<int64_t>(kztGetTicks()) + 1;
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

int32_t TkztWSServer_Execute::EngineHeadTimeOut() const {
  return std::max<int32_t>(RequestHeadTimeOut, 0);
}

bool TkztWSServer_Execute::HeadOverLimits(const TkztRequestHead& AHead) const {
  if (AHead.Truncated) return true;
  // Only an HTTP/1 head has header lines to count.
  const std::string_view first = AHead.Text.substr(0, AHead.Text.find('\n'));
  if (first.find(" HTTP/1.") == std::string_view::npos) return false;
  return kztHeadHeaderLines(AHead.Text) > static_cast<size_t>(std::max(MaxRequestHeadLines, 0));
}

}  // namespace kzt
