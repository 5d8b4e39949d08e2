// The HTTP/2 stream table and the DATA send queue, which releases DATA as
// the peer's connection and stream windows allow.
#include "core/kztHTTP2_Frame_Streams.h"
#include "core/kztHTTP2_Frame_Errors.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace kzt {

using namespace h2frame;

// ---- Streams ---------------------------------------------------------------------------------

TkztHTTP2Request& TkztHTTP2_StreamResponse::GetRequest() {
  if (!Request) Request = std::make_unique<TkztHTTP2Request>();
  return *Request;
}

const TStrings& TkztHTTP2_StreamResponse::GetHeaders() const {
  static const TStringList Empty;
  return Frame_Headers ? Frame_Headers->Headers : Empty;
}

void TkztHTTP2_StreamResponses::Count(Th2StreamState AState, int ADelta) {
  if (Active(AState)) FConcurrent += ADelta;
  if (AState == h2ssIdle) FIdle += ADelta;
}

TkztHTTP2_StreamResponse* TkztHTTP2_StreamResponses::GetStream(int32_t AStreamIdentifier) {
  auto It = FStreams.find(AStreamIdentifier);
  return It == FStreams.end() ? nullptr : It->second.get();
}

TkztHTTP2_StreamResponse* TkztHTTP2_StreamResponses::AddStream(int32_t AStreamIdentifier,
                                                               Th2StreamState AState) {
  if (TkztHTTP2_StreamResponse* S = GetStream(AStreamIdentifier)) return S;
  TkztHTTP2_StreamResponse* S;
  if (!FSpares.empty()) {
    // The entry (and the stream object) of a stream that left: a fresh
    // stream in it, as a new one would be.
    TStreamMap::node_type& Spare = FSpares.back();
    Spare.key() = AStreamIdentifier;
    S = Spare.mapped().get();
    S->StreamIdentifier = AStreamIdentifier;
    FStreams.insert(std::move(Spare));
    FSpares.pop_back();
  } else {
    auto Made = std::make_unique<TkztHTTP2_StreamResponse>(AStreamIdentifier);
    S = Made.get();
    FStreams.emplace(AStreamIdentifier, std::move(Made));
  }
  S->StreamState = AState;
  Count(AState, +1);
  return S;
}

void TkztHTTP2_StreamResponses::SetState(TkztHTTP2_StreamResponse& AStream, Th2StreamState AState) {
  Count(AStream.StreamState, -1);
  AStream.StreamState = AState;
  Count(AState, +1);
}

bool TkztHTTP2_StreamResponses::DeleteStream(int32_t AStreamIdentifier) {
  auto It = FStreams.find(AStreamIdentifier);
  if (It == FStreams.end()) return false;
  Count(It->second->StreamState, -1);
  BufferedBodyBytes -= static_cast<int64_t>(It->second->Body.size());
  if (FSpares.size() >= kMaxSpares) {
    FStreams.erase(It);
    return true;
  }
  // The entry is kept for a later stream; what the stream held goes now.
  if (FSpares.capacity() == 0) FSpares.reserve(kMaxSpares);
  FSpares.push_back(FStreams.extract(It));
  *FSpares.back().mapped() = TkztHTTP2_StreamResponse(0);
  return true;
}

// ---- DATA send queue ------------------------------------------------------------------------

int64_t& TkztHTTP2_Write_Data_Frames::StreamWindow(int32_t AStreamIdentifier) {
  auto It = FStreamWindows.find(AStreamIdentifier);
  if (It != FStreamWindows.end()) return It->second;
  if (FSpareWindow.empty())
    return FStreamWindows.try_emplace(AStreamIdentifier, FInitialWindowSize).first->second;
  // The entry of a stream that ended serves the new one.
  FSpareWindow.key() = AStreamIdentifier;
  FSpareWindow.mapped() = FInitialWindowSize;
  auto Inserted = FStreamWindows.insert(std::move(FSpareWindow));
  FSpareWindow = {};
  return Inserted.position->second;
}

void TkztHTTP2_Write_Data_Frames::DropStreamWindow(int32_t AStreamIdentifier) {
  auto It = FStreamWindows.find(AStreamIdentifier);
  if (It == FStreamWindows.end()) return;
  if (FSpareWindow.empty())
    FSpareWindow = FStreamWindows.extract(It);
  else
    FStreamWindows.erase(It);
}

void TkztHTTP2_Write_Data_Frames::AddFrame(TkztHTTP2_Frame_Data& AFrame) {
  // Queued and written under one hold of the lock (WriteFrames enters it
  // again at the cost of a thread id comparison).
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  if (FClosed) {
    // Nobody will send it: what it would have read goes now.
    AFrame.Clear();
    return;
  }
  // The object of an item already sent takes the frame, its read room
  // included; a new one only when none is free.
  std::unique_ptr<TkztHTTP2_Frame_Data> Copy = std::move(FSpareFrame);
  if (!Copy) Copy = std::make_unique<TkztHTTP2_Frame_Data>(AFrame.GetFrameRole());
  Copy->TakeFrom(AFrame);
  StreamWindow(Copy->StreamIdentifier);
  FItems.push_back({Copy->StreamIdentifier, std::move(Copy)});
  WriteFrames();
}

void TkztHTTP2_Write_Data_Frames::WriteFrames() {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  // Streams that cannot send now; their later items wait behind their head.
  std::unordered_set<int32_t> Held;
  for (auto It = FItems.begin(); It != FItems.end();) {
    const int32_t Id = It->StreamIdentifier;
    if (Held.count(Id)) {
      ++It;
      continue;
    }
    int64_t& Window = StreamWindow(Id);
    TkztHTTP2_Frame_Data& F = *It->Frame;
    // An empty frame (END_STREAM alone) needs no window.
    const bool Empty = F.Remaining() == 0;
    if (!Empty && (Window <= 0 || FConnectionWindowSize <= 0)) {
      Held.insert(Id);
      ++It;
      continue;
    }
    int64_t Unsent = 0;
    for (;;) {
      // A transport that holds too much already: nothing more is made now,
      // and this item and those behind it wait in their places.
      if (OnHold && OnHold()) return;
      int64_t Allowance = Empty ? 0 : std::min(Window, FConnectionWindowSize);
      if (OnHold && !Empty) Allowance = std::min(Allowance, kHoldStep);
      int64_t Sent = 0;
      Unsent = F.WriteDataFrame(Allowance, Sent);
      Window -= Sent;
      FConnectionWindowSize -= Sent;
      if (Unsent == 0 || Window <= 0 || FConnectionWindowSize <= 0) break;
    }
    if (Unsent > 0) {
      Held.insert(Id);
      ++It;
      continue;
    }
    const bool Ended = F.EndStream;
    if (!FSpareFrame) {
      // Kept for the next item; its source (an open file) goes now.
      F.Clear();
      FSpareFrame = std::move(It->Frame);
    }
    It = FItems.erase(It);
    if (Ended) {
      DropStreamWindow(Id);
      if (OnStreamEnd) OnStreamEnd(Id);
    }
  }
}

void TkztHTTP2_Write_Data_Frames::DoWindowUpdate(int32_t AStreamIdentifier, int32_t AIncrement) {
  {
    std::lock_guard<TkztCriticalSection> Lock(FLock);
    const char* Msg = "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";
    if (AStreamIdentifier == 0) {
      if (FConnectionWindowSize + AIncrement > kztHTTP2MaxInt31)
        kztRaiseHTTP2Exception(h2erFLOW_CONTROL_ERROR, Msg);
      FConnectionWindowSize += AIncrement;
    } else {
      int64_t& Window = StreamWindow(AStreamIdentifier);
      if (Window + AIncrement > kztHTTP2MaxInt31)
        StreamError(h2erFLOW_CONTROL_ERROR, Msg, AStreamIdentifier);
      Window += AIncrement;
    }
  }
  WriteFrames();
}

void TkztHTTP2_Write_Data_Frames::SetInitialWindowSize(int32_t AValue) {
  {
    std::lock_guard<TkztCriticalSection> Lock(FLock);
    const int64_t Delta = static_cast<int64_t>(AValue) - FInitialWindowSize;
    for (auto& [Id, Window] : FStreamWindows)
      if (Window + Delta > kztHTTP2MaxInt31)
        kztRaiseHTTP2Exception(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
    for (auto& [Id, Window] : FStreamWindows) Window += Delta;
    FInitialWindowSize = AValue;
  }
  WriteFrames();
}

int32_t TkztHTTP2_Write_Data_Frames::GetInitialWindowSize() {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  return FInitialWindowSize;
}

int64_t TkztHTTP2_Write_Data_Frames::GetConnectionWindowSize() {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  return FConnectionWindowSize;
}

int64_t TkztHTTP2_Write_Data_Frames::GetStreamWindowSize(int32_t AStreamIdentifier) {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  auto It = FStreamWindows.find(AStreamIdentifier);
  return It == FStreamWindows.end() ? FInitialWindowSize : It->second;
}

void TkztHTTP2_Write_Data_Frames::DeleteStreamFrames(int32_t AStreamIdentifier) {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  FItems.erase(
      std::remove_if(FItems.begin(), FItems.end(),
                     [&](const TItem& I) { return I.StreamIdentifier == AStreamIdentifier; }),
      FItems.end());
  DropStreamWindow(AStreamIdentifier);
}

void TkztHTTP2_Write_Data_Frames::Close() {
  std::deque<TItem> Dropped;
  std::unique_ptr<TkztHTTP2_Frame_Data> Spare;
  {
    std::lock_guard<TkztCriticalSection> Lock(FLock);
    FClosed = true;
    Dropped.swap(FItems);
    Spare = std::move(FSpareFrame);
    FStreamWindows.clear();
    FSpareWindow = {};
  }
}

int TkztHTTP2_Write_Data_Frames::Count() {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  return static_cast<int>(FItems.size());
}

}  // namespace kzt
