// The HTTP/2 stream table of a read engine and the DATA send queue of a
// write engine, which releases DATA as the peer's windows allow
// (kztHTTP2_Frame_Streams.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/kztHTTP2_Classes.h"
#include "core/kztHTTP2_Frame_Types.h"
#include "core/kztHTTP2_Types.h"
#include "core/kztWebSocket_Classes_SyncObjs.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

// ---- Streams -------------------------------------------------------------------------

// One stream of a read engine's table.
class TkztHTTP2_StreamResponse {
 public:
  explicit TkztHTTP2_StreamResponse(int32_t AStreamIdentifier)
      : StreamIdentifier(AStreamIdentifier) {}
  TkztHTTP2Request& GetRequest();
  // The header lines of the stream's HEADERS frame (empty before it).
  const TStrings& GetHeaders() const;

  std::unique_ptr<TkztHTTP2Request> Request;
  std::shared_ptr<TkztHTTP2_Frame_Data> Frame_Data;  // the body, once complete
  std::shared_ptr<TkztHTTP2_Frame_Headers> Frame_Headers;
  std::shared_ptr<TkztHTTP2_Frame_PushPromise> Frame_PushPromise;
  int32_t StreamIdentifier;
  Th2StreamState StreamState = h2ssIdle;
  TStream* Post_Stream = nullptr;  // the application's, not owned
  // Receive side: the window the peer may still fill, the delivered bytes not
  // granted back yet, the body bytes received and the body held whole.
  int64_t RecvWindow = 65535;
  int64_t RecvConsumed = 0;
  int64_t BodyLength = 0;
  TBytes Body;
};

// A read engine's streams by identifier. Closed streams leave the table.
class TkztHTTP2_StreamResponses {
 public:
  TkztHTTP2_StreamResponse* GetStream(int32_t AStreamIdentifier);
  // Returns the stream, made in AState when absent.
  TkztHTTP2_StreamResponse* AddStream(int32_t AStreamIdentifier, Th2StreamState AState);
  void SetState(TkztHTTP2_StreamResponse& AStream, Th2StreamState AState);
  bool DeleteStream(int32_t AStreamIdentifier);
  // Streams open or half-closed.
  int ConcurrentStreams() const { return FConcurrent; }
  int IdleStreams() const { return FIdle; }
  int Count() const { return static_cast<int>(FStreams.size()); }
  int64_t BufferedBodyBytes = 0;  // the sum of the streams' Body sizes

 private:
  static bool Active(Th2StreamState S) {
    return S == h2ssOpen || S == h2ssHalfClosedLocal || S == h2ssHalfClosedRemote;
  }
  void Count(Th2StreamState AState, int ADelta);

  using TStreamMap = std::unordered_map<int32_t, std::unique_ptr<TkztHTTP2_StreamResponse>>;
  TStreamMap FStreams;
  // Entries of streams that left, with their emptied stream objects: a new
  // stream takes one instead of two new allocations. The streams a read step
  // opens end only at a later step, so one spare would serve one of them;
  // at most kMaxSpares are kept: as many as the default stream limit, so a
  // connection that keeps that many streams open allocates none (about
  // 200 bytes each, some 20 KB at most per connection).
  static constexpr size_t kMaxSpares = 100;
  std::vector<TStreamMap::node_type> FSpares;
  int FConcurrent = 0;
  int FIdle = 0;
};

// The DATA send queue with the peer's windows: one per stream and the
// connection's. Frames of one stream leave in order; a stream whose window is
// shut holds back only its own frames.
class TkztHTTP2_Write_Data_Frames {
 public:
  // Queues AFrame's payload (taken over: AFrame is left empty; it writes
  // through AFrame's sinks), then sends what the windows allow.
  void AddFrame(TkztHTTP2_Frame_Data& AFrame);
  // Raised (with the queue's lock held) when the last frame of a stream,
  // the one with END_STREAM, has left: however many frames it took.
  std::function<void(int32_t AStreamIdentifier)> OnStreamEnd;
  // Asked before each piece of at most kHoldStep bytes is made (set before
  // the queue is shared): true while the transport holds more than it should
  // (the event engine's outbox above its mark). Sending stops there, every
  // frame kept in its place, and goes on at the next WriteFrames (the
  // transport's drain calls it). Unset: the windows alone decide.
  std::function<bool()> OnHold;
  static constexpr int64_t kHoldStep = 64 * 1024;
  // Sends what the windows (and OnHold) allow.
  void WriteFrames();
  // A WINDOW_UPDATE from the peer: stream 0 grows the connection window,
  // another stream only its own. Past 2^31-1: FLOW_CONTROL_ERROR (GOAWAY for
  // the connection, RST_STREAM for a stream).
  void DoWindowUpdate(int32_t AStreamIdentifier, int32_t AIncrement);
  // The peer's SETTINGS_INITIAL_WINDOW_SIZE: every stream window moves by the
  // difference (and may go below 0).
  void SetInitialWindowSize(int32_t AValue);
  int32_t GetInitialWindowSize();
  int64_t GetConnectionWindowSize();
  // The send window of a stream (the initial size for a stream not seen yet).
  int64_t GetStreamWindowSize(int32_t AStreamIdentifier);
  // Drops the stream's queued DATA and its window (RST_STREAM received, or
  // the stream closed).
  void DeleteStreamFrames(int32_t AStreamIdentifier);
  // The connection has ended: every queued frame goes now (its source, an
  // open file, with it), and frames queued later are dropped at once.
  void Close();
  int Count();

 private:
  struct TItem {
    int32_t StreamIdentifier;
    std::unique_ptr<TkztHTTP2_Frame_Data> Frame;
  };
  int64_t& StreamWindow(int32_t AStreamIdentifier);  // caller holds FLock
  void DropStreamWindow(int32_t AStreamIdentifier);  // caller holds FLock

  // Held while frames are written, so that the frames of one stream leave in
  // order whichever thread releases them; the sink is the connection's
  // transport write, never an application handler.
  TkztCriticalSection FLock;
  std::deque<TItem> FItems;  // guarded by FLock
  using TWindowMap = std::unordered_map<int32_t, int64_t>;
  TWindowMap FStreamWindows;  // guarded by FLock
  // The entry of a stream that ended and the object of an item already
  // sent, kept for the next stream and item: guarded by FLock.
  TWindowMap::node_type FSpareWindow;
  std::unique_ptr<TkztHTTP2_Frame_Data> FSpareFrame;
  int64_t FConnectionWindowSize = 65535;  // guarded by FLock
  int32_t FInitialWindowSize = 65535;     // guarded by FLock
  bool FClosed = false;                   // guarded by FLock
};

}  // namespace kzt
