#include "core/kztWebSocket_Classes_HTTP2.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include "platform/net/IdCookie.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

namespace {

constexpr const char* kServerHeader = "server:kztWebSockets 2023.2.0";
constexpr std::string_view kServerName = "kztWebSockets 2023.2.0";

// Set while a thread writes something not worth a long wait (the GOAWAY of
// a stopping server): it waits for the locks at most kBoundedWait and skips
// the write after that, rather than wait for a writer stalled on a peer that
// does not read.
thread_local bool tWriteBounded = false;
constexpr std::chrono::milliseconds kBoundedWait{200};

// The batch the thread's read step is acting on (HTTP2ReadBatch), and the
// last number it gave out.
thread_local uint64_t tReadBatch = 0;
thread_local uint64_t tReadBatches = 0;

// The most a read step's writes gather before they go, and the largest DATA
// payload copied in among them (a larger one leaves from where it is).
constexpr size_t kCorkLimit = 64 * 1024;
constexpr size_t kCorkSmallPayload = 4096;
// The largest frame a source reads straight into the cork: one of the
// default size (a large file's), so that such frames leave several to a
// send rather than one each.
constexpr size_t kCorkFilledFrame = 16384 + 9;

// Takes the lock within kBoundedWait. A writer ahead of us holds it only for
// a frame's write, so this yields rather than sleeps; it runs only on a
// server's stop. (The timed mutexes would do it, but ThreadSanitizer does not
// follow their timed locks.)
template <class TLock>
bool LockWithin(TLock& ALock) {
  const auto Deadline = std::chrono::steady_clock::now() + kBoundedWait;
  while (!ALock.try_lock()) {
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool HeadOnly(const TIdHTTPRequestInfo& aRequestInfo, const TIdHTTPResponseInfo& aResponseInfo) {
  return !aResponseInfo.SendBody || aRequestInfo.Command == "HEAD";
}

// What Trim leaves of a name, without a copy.
std::string_view TrimBlanks(std::string_view S) {
  size_t First = 0, Last = S.size();
  while (First < Last && static_cast<uint8_t>(S[First]) <= ' ') ++First;
  while (Last > First && static_cast<uint8_t>(S[Last - 1]) <= ' ') --Last;
  return S.substr(First, Last - First);
}

// A field name as HTTP/2 allows it: a token, no pseudo-header. One table
// look-up per byte: every answer's every field passes here.
constexpr std::array<bool, 256> MakeTokenBytes() {
  std::array<bool, 256> T{};
  for (int c = 0x21; c < 0x7F; ++c) T[static_cast<size_t>(c)] = true;
  for (const char c : std::string_view(":\"(),/;<=>?@[\\]{}")) T[static_cast<uint8_t>(c)] = false;
  return T;
}
constexpr std::array<bool, 256> kTokenBytes = MakeTokenBytes();

bool IsFieldName(std::string_view AName) {
  if (AName.empty()) return false;
  for (unsigned char c : AName)
    if (!kTokenBytes[c]) return false;
  return true;
}

// The length is the DATA frames' own; the others concern one hop only.
bool IsFramingOrHopHeader(std::string_view AName) {
  return TkztWSConnection_Base_HTTP2::IsConnectionSpecificHeader(AName) ||
         SameText(TrimBlanks(AName), "content-length");
}

// "name:value" for a header block, the value without CR, LF and NUL (they
// would split the field for an HTTP/1.1 hop further on); empty when the
// name is not one a field may have.
std::string FieldLine(std::string_view AName, std::string_view AValue) {
  const std::string_view Name = TrimBlanks(AName);
  if (!IsFieldName(Name)) return {};
  std::string Line;
  Line.reserve(Name.size() + 1 + AValue.size());
  Line += Name;
  Line += ':';
  for (char c : AValue)
    if (c != '\r' && c != '\n' && c != '\0') Line += c;
  return Line;
}

// An answer's field into its HEADERS frame, as FieldLine makes its line.
void AddAnswerField(TkztHTTP2_Frame_Headers& AFrame, std::string_view AName,
                    std::string_view AValue) {
  const std::string_view Name = TrimBlanks(AName);
  if (IsFieldName(Name)) AFrame.AddField(Name, AValue);
}

// A piece of a stream answered a piece at a time; the shared backlog counts
// its bytes until they leave or the piece is dropped.
class TCountedTextSource : public TkztHTTP2_TextSource {
 public:
  TCountedTextSource(std::string AText, std::shared_ptr<std::atomic<int64_t>> ABacklog)
      : TkztHTTP2_TextSource(std::move(AText)), FBacklog(std::move(ABacklog)) {}
  ~TCountedTextSource() override {
    if (FBacklog) FBacklog->fetch_sub(Remaining());
  }
  std::span<const uint8_t> Next(size_t AMax, TBytes& AScratch) override {
    std::span<const uint8_t> Piece = TkztHTTP2_TextSource::Next(AMax, AScratch);
    if (FBacklog) FBacklog->fetch_sub(static_cast<int64_t>(Piece.size()));
    return Piece;
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> FBacklog;
};

}  // namespace

struct TkztWSConnection_Base_HTTP2::THTTP2State {
  std::unique_ptr<TkztHTTP2_Frame> FHTTP2FrameRead;   // connection's thread
  std::unique_ptr<TkztHTTP2_Frame> FHTTP2FrameWrite;  // frame objects under FFrameLock
  std::once_flag FWriteOnce;
  std::atomic<TkztHTTP2_Frame*> FWriteReady{nullptr};  // FHTTP2FrameWrite once made
  // Guards the write engine's frame objects, its HPACK encoder and
  // FLastPromisedStream. Taken before the send queue's lock and FSocketLock.
  std::recursive_mutex FFrameLock;
  int32_t FLastPromisedStream = 0;
  // Guards the transport writes, so that frames never interleave, and the
  // cork below.
  std::mutex FSocketLock;
  // While the connection's thread runs a read step, the frames it writes
  // gather here and leave together at the step's end (or once kCorkLimit
  // bytes wait): one send for the answers of a pass instead of one per
  // frame. Another thread's write sends what waits first, then its own, so
  // frames leave in the order their HPACK blocks were made.
  bool FCorked = false;
  std::thread::id FCorkOwner;
  TBytes FCork;
  // Guards FEndedStreams and FPromisedStreams.
  std::mutex FChangesLock;
  std::vector<int32_t> FEndedStreams;
  std::vector<std::pair<int32_t, std::string>> FPromisedStreams;

  // The highest stream of the peer the reader took: written by the
  // connection's thread, read by whichever thread sends GOAWAY.
  std::atomic<int32_t> FLastStreamProcessed{0};

  // Connection's thread only.
  std::vector<int32_t> FPushPending;
  bool FPushPromiseSending = false;
  // The stream whose request event runs: written by the connection's
  // thread, read by the writers of its answer.
  std::atomic<int32_t> FCurrentRequestStream{0};
  std::chrono::steady_clock::time_point FRateWindowStart{};
  int32_t FRateCount = 0;
};

TkztWSConnection_Base_HTTP2::TkztWSConnection_Base_HTTP2() = default;

TkztWSConnection_Base_HTTP2::~TkztWSConnection_Base_HTTP2() = default;

TkztWSConnection_Base_HTTP2::THTTP2State& TkztWSConnection_Base_HTTP2::H2() {
  if (THTTP2State* Ready = FH2Ready.load(std::memory_order_acquire)) return *Ready;
  std::call_once(FH2Once, [this] {
    FH2 = std::make_unique<THTTP2State>();
    FH2Ready.store(FH2.get(), std::memory_order_release);
  });
  return *FH2;
}

bool TkztWSConnection_Base_HTTP2::IsConnectionSpecificHeader(std::string_view AName) {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive", "proxy-connection",
                                                "transfer-encoding", "upgrade"};
  const std::string_view Name = TrimBlanks(AName);
  // Asked for every field of every answer: a name is compared only with
  // those of its length, and most names have none of the lengths.
  return std::any_of(std::begin(kNames), std::end(kNames), [Name](std::string_view N) {
    return N.size() == Name.size() && SameText(Name, N);
  });
}

// ---- Engines --------------------------------------------------------------------------------

TkztHTTP2_Frame& TkztWSConnection_Base_HTTP2::HTTP2FrameRead() {
  if (H2().FHTTP2FrameRead) return *H2().FHTTP2FrameRead;
  H2().FHTTP2FrameRead = std::make_unique<TkztHTTP2_Frame>(h2frServerRead);
  TkztHTTP2_Frame& R = *H2().FHTTP2FrameRead;
  R.OnReadFrameSettings = [this](TkztHTTP2_Frame* S, TkztHTTP2_Frame_Settings& F) {
    DoHTTP2ReadFrameSettings(S, F);
  };
  R.OnReadFramePing = [this](TkztHTTP2_Frame* S, TkztHTTP2_Frame_Ping& F) {
    DoHTTP2ReadFramePing(S, F);
  };
  R.OnReadStreamResponse = [this](TkztHTTP2_Frame* S, TkztHTTP2_StreamResponse& Stream) {
    DoHTTP2ReadStreamResponse(S, Stream);
  };
  R.OnReadFrameWindowUpdate = [this](TkztHTTP2_Frame* S, TkztHTTP2_Frame_WindowUpdate& F) {
    DoHTTP2ReadFrameWindowUpdate(S, F);
  };
  R.OnReadFrameRSTStream = [this](TkztHTTP2_Frame* S, TkztHTTP2_Frame_RSTStream& F) {
    DoHTTP2ReadFrameRSTStream(S, F);
  };
  R.OnReadFrameHeaders = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_Headers&) {
    DoHTTP2ReadFrame(h2ftHEADERS);
  };
  R.OnReadFrameData = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_Data&) {
    DoHTTP2ReadFrame(h2ftDATA);
  };
  R.OnReadFramePriority = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_Priority&) {
    DoHTTP2ReadFrame(h2ftPRIORITY);
  };
  R.OnReadFramePushPromise = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_PushPromise&) {
    DoHTTP2ReadFrame(h2ftPUSH_PROMISE);
  };
  R.OnReadFrameGoAway = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_GoAway&) {
    DoHTTP2ReadFrame(h2ftGOAWAY);  // the peer's GOAWAY does not close the connection
  };
  R.OnWriteBytes = [this](TkztHTTP2_Frame*, const TBytes& aBytes) { DoHTTP2WriteBytes(aBytes); };
  return R;
}

TkztHTTP2_Frame& TkztWSConnection_Base_HTTP2::HTTP2FrameWrite() {
  if (TkztHTTP2_Frame* Ready = H2().FWriteReady.load(std::memory_order_acquire)) return *Ready;
  std::call_once(H2().FWriteOnce, [this] {
    auto W = std::make_unique<TkztHTTP2_Frame>(h2frServerWrite);
    W->Frame_PushPromise().OnRequestPromisedStreamId = [this](int32_t& aId) {
      DoHTTP2RequestPromisedStreamId(aId);
    };
    W->OnWriteBytes = [this](TkztHTTP2_Frame*, const TBytes& aBytes) { DoHTTP2WriteBytes(aBytes); };
    W->Frame_Data().PartsSink = [this](std::span<const uint8_t> aHead,
                                       std::span<const uint8_t> aPayload) {
      DoHTTP2WriteFrameParts(aHead, aPayload);
    };
    W->Frame_Data().FillSink = [this](size_t aFrameLength,
                                      const std::function<bool(uint8_t*)>& aFill) {
      return FillCorkedFrame(aFrameLength, aFill);
    };
    // The stream ends for the reader when its last DATA frame leaves, since
    // until then the peer's WINDOW_UPDATE frames for it must reach the queue.
    W->WriteDataFrames().OnStreamEnd = [this](int32_t aStream) { FileStreamEndSent(aStream); };
    // DATA is made only as fast as the transport sends it: the queue, not
    // the transport, holds what the peer's windows allow beyond that.
    W->WriteDataFrames().OnHold = [this] { return TransportOutputAboveMark(); };
    H2().FHTTP2FrameWrite = std::move(W);
    H2().FWriteReady.store(H2().FHTTP2FrameWrite.get(), std::memory_order_release);
  });
  return *H2().FHTTP2FrameWrite;
}

// ---- Read side -----------------------------------------------------------------------------

uint64_t HTTP2ReadBatch() {
  return tReadBatch;
}

void TkztWSConnection_Base_HTTP2::DoHTTP2Read() {
  ApplyReadEngineChanges();
  TkztHTTP2_Frame& R = HTTP2FrameRead();
  TBytes Buffer;
  const int32_t Available = TransportBytesAvailable();
  if (Available > 0) ReadTransportBytes(Buffer, Available);
  // A new batch from here on: whatever the step reads was received by now.
  struct TBatch {
    const uint64_t Outer = tReadBatch;
    TBatch() { tReadBatch = ++tReadBatches; }
    ~TBatch() { tReadBatch = Outer; }
  } Batch;
  // GOAWAY names the highest stream whose request was raised
  // (FLastStreamProcessed): a stream refused or still arriving was not acted
  // upon, and the peer may try it again elsewhere.
  //
  // A stream error, or a request refused by the sign-in, ends that stream
  // alone: the reader stands at the next frame, and the bytes still buffered
  // are read on.
  // The answers of the step leave together at its end.
  struct TCork {
    TkztWSConnection_Base_HTTP2& C;
    explicit TCork(TkztWSConnection_Base_HTTP2& A) : C(A) { C.CorkWrites(true); }
    ~TCork() {
      try {
        C.CorkWrites(false);
      } catch (...) {
        // The link is gone: the step's own failure, if any, is what counts.
      }
    }
  } Cork(*this);
  bool Fresh = true;
  for (;;) {
    try {
      if (Fresh)
        R.ReadBytes(Buffer);
      else
        R.ReadBytes(nullptr, 0);
      ApplyReadEngineChanges();
      return;
    } catch (const TkztHTTP2Exception& E) {
      DoHTTP2Error(E);
      if (E.ErrorResponse != h2errRST_STREAM) return;
    } catch (const EIdHTTPUnsupportedAuthorisationScheme&) {
      // The answer goes on the stream of the request that was refused.
      const int32_t Stream = H2().FCurrentRequestStream.exchange(0);
      if (Stream <= 0) throw;
      DoHTTP2WriteStatus(401, "Unauthorized", Stream);
    }
    if (Disconnected.load()) return;
    Fresh = false;
  }
}

int32_t TkztWSConnection_Base_HTTP2::HTTP2CurrentStream() {
  return H2().FCurrentRequestStream.load();
}

void TkztWSConnection_Base_HTTP2::DoHTTP2ReadStreamResponse(TkztHTTP2_Frame*,
                                                            TkztHTTP2_StreamResponse& Stream) {
  if (!OnHTTP2Request) return;
  const TBytes* Bytes = Stream.Frame_Data ? &Stream.Frame_Data->Data : nullptr;
  TStream* PostStream = Stream.Frame_Data ? Stream.Post_Stream : nullptr;
  H2().FCurrentRequestStream = Stream.StreamIdentifier;
  H2().FLastStreamProcessed = std::max(H2().FLastStreamProcessed.load(), Stream.StreamIdentifier);
  OnHTTP2Request(*this, Stream.GetHeaders(), Bytes, Stream.StreamIdentifier, 0, PostStream);
  H2().FCurrentRequestStream = 0;
}

void TkztWSConnection_Base_HTTP2::CheckSettingsReceived(Th2FrameType AType) {
  if (AType != h2ftSETTINGS && AType != h2ftCONTINUATION && AType != h2ftRST_STREAM &&
      !SettingsReceived.load())
    kztRaiseHTTP2Exception(h2erPROTOCOL_ERROR, "First frame received must be settings.");
}

void TkztWSConnection_Base_HTTP2::CheckControlFrameRate() {
  if (HTTP2MaxControlFramesPerSecond <= 0) return;
  const auto Now = std::chrono::steady_clock::now();
  if (Now - H2().FRateWindowStart >= std::chrono::seconds(1)) {
    H2().FRateWindowStart = Now;
    H2().FRateCount = 0;
  }
  if (++H2().FRateCount > HTTP2MaxControlFramesPerSecond)
    kztRaiseHTTP2Exception(h2erENHANCE_YOUR_CALM, "Too many control frames.");
}

void TkztWSConnection_Base_HTTP2::DoHTTP2ReadFrame(Th2FrameType AType) {
  CheckSettingsReceived(AType);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2ReadFrameSettings(TkztHTTP2_Frame*,
                                                           TkztHTTP2_Frame_Settings& Settings) {
  CheckSettingsReceived(h2ftSETTINGS);
  SettingsReceived = true;
  if (Settings.ACK) {
    SettingsSent = true;
    return;
  }
  CheckControlFrameRate();
  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TFrameLock Lock(H2().FFrameLock);
  TkztHTTP2_Frame_Settings& Mine = W.Frame_Settings();
  Mine.Assign(Settings);
  Mine.ACK = true;
  Mine.WriteBytes();
  // From here on the write engine's settings are the peer's.
  Mine.ACK = false;
  W.SetWriteDataFramesInitialWindowSize(Settings.InitialWindowSize);
  W.HPACK().SetDynamicTableSizeLimit(Settings.HeaderTableSize);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2ReadFramePing(TkztHTTP2_Frame*,
                                                       TkztHTTP2_Frame_Ping& Ping) {
  CheckSettingsReceived(h2ftPING);
  if (Ping.ACK) return;
  CheckControlFrameRate();
  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TFrameLock Lock(H2().FFrameLock);
  TkztHTTP2_Frame_Ping& Echo = W.Frame_Ping();
  Echo.ACK = true;
  Echo.SetPayLoad(Ping.PayLoad);
  Echo.WriteBytes();
  Echo.ACK = false;
}

void TkztWSConnection_Base_HTTP2::DoHTTP2ReadFrameWindowUpdate(
    TkztHTTP2_Frame*, TkztHTTP2_Frame_WindowUpdate& WindowUpdate) {
  CheckSettingsReceived(h2ftWINDOW_UPDATE);
  try {
    HTTP2FrameWrite().SetWriteDataFramesWindowSize(WindowUpdate.StreamIdentifier,
                                                   WindowUpdate.WindowSizeIncrement);
  } catch (const TkztHTTP2Exception& E) {
    // The stream's queued DATA can no longer be sent as the peer expects.
    if (E.ErrorResponse == h2errRST_STREAM)
      HTTP2FrameWrite().DeleteWriteDataFrames(E.StreamIdentifier);
    throw;
  }
}

void TkztWSConnection_Base_HTTP2::DoHTTP2ReadFrameRSTStream(TkztHTTP2_Frame*,
                                                            TkztHTTP2_Frame_RSTStream& RSTStream) {
  if (OnHTTP2StreamReset) OnHTTP2StreamReset(RSTStream.StreamIdentifier);
  HTTP2FrameWrite().DeleteWriteDataFrames(RSTStream.StreamIdentifier);
}

void TkztWSConnection_Base_HTTP2::ApplyReadEngineChanges() {
  std::vector<int32_t> Ended;
  std::vector<std::pair<int32_t, std::string>> Promised;
  {
    std::lock_guard<std::mutex> Lock(H2().FChangesLock);
    Ended.swap(H2().FEndedStreams);
    Promised.swap(H2().FPromisedStreams);
  }
  if (Ended.empty() && Promised.empty()) return;
  TkztHTTP2_Frame& R = HTTP2FrameRead();
  for (const auto& [Id, URL] : Promised) {
    TkztHTTP2Request Request;
    Request.Method = h2meGet;
    Request.URL = URL;
    R.AddStreamRequest(Id, Request);
    H2().FPushPending.push_back(Id);
  }
  for (int32_t Id : Ended) R.DoStreamEndSent(Id);
}

void TkztWSConnection_Base_HTTP2::FileStreamEndSent(int32_t aStreamIdentifier) {
  std::lock_guard<std::mutex> Lock(H2().FChangesLock);
  H2().FEndedStreams.push_back(aStreamIdentifier);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2ProcessPushPromises() {
  ApplyReadEngineChanges();
  if (H2().FPushPromiseSending) return;
  H2().FPushPromiseSending = true;
  try {
    while (!H2().FPushPending.empty() && !Disconnected.load()) {
      const int32_t Id = H2().FPushPending.front();
      H2().FPushPending.erase(H2().FPushPending.begin());
      DoHTTP2PushRequest(Id);
      ApplyReadEngineChanges();
    }
  } catch (...) {
    H2().FPushPromiseSending = false;
    throw;
  }
  H2().FPushPromiseSending = false;
}

void TkztWSConnection_Base_HTTP2::DoHTTP2PushRequest(int32_t aStreamIdentifier) {
  if (!OnHTTP2Request) return;
  TkztHTTP2_StreamResponse* Stream = HTTP2FrameRead().GetStreamResponse(aStreamIdentifier);
  if (!Stream || !Stream->Request) return;
  const Th2StreamState State = Stream->StreamState;
  // A promised stream is reserved until its answer opens it.
  if (State != h2ssOpen && State != h2ssHalfClosedLocal && State != h2ssHalfClosedRemote &&
      State != h2ssReservedLocal)
    return;
  TStringList Headers;
  Headers.Add(":method=GET");
  Headers.Add(":path=" + Stream->Request->URL);
  Headers.Add(":scheme=" + HTTP2Scheme);
  H2().FCurrentRequestStream = aStreamIdentifier;
  try {
    OnHTTP2Request(*this, Headers, nullptr, 0, aStreamIdentifier, nullptr);
  } catch (...) {
    H2().FCurrentRequestStream = 0;
    throw;
  }
  H2().FCurrentRequestStream = 0;
}

// ---- Write side ----------------------------------------------------------------------------

bool TkztWSConnection_Base_HTTP2::CorksOwnWrite() {
  THTTP2State& S = H2();
  return S.FCorked && S.FCorkOwner == std::this_thread::get_id();
}

void TkztWSConnection_Base_HTTP2::WriteCorkLocked() {
  THTTP2State& S = H2();
  if (S.FCork.empty()) return;
  struct TEmpty {
    TBytes& B;
    ~TEmpty() { B.clear(); }
  } Empty{S.FCork};
  WriteTransportLocked(S.FCork);
}

void TkztWSConnection_Base_HTTP2::WriteTransportLocked(const TBytes& aBytes) {
  // Whole frames in one buffer: straight to the socket where the transport
  // allows it (no intercept), without copying them into a batch first.
  if (WriteTransportParts(aBytes, {})) return;
  BeginTransportBuffer();
  try {
    WriteTransportBytes(aBytes);
    FlushTransportBuffer();
  } catch (...) {
    EndTransportBuffer();
    throw;
  }
  EndTransportBuffer();
}

void TkztWSConnection_Base_HTTP2::CorkWrites(bool AOn) {
  std::lock_guard<std::mutex> Lock(H2().FSocketLock);
  THTTP2State& S = H2();
  if (AOn) {
    S.FCorked = true;
    S.FCorkOwner = std::this_thread::get_id();
    return;
  }
  S.FCorked = false;
  // A quiet connection keeps no area.
  struct TRelease {
    TBytes& B;
    ~TRelease() { TBytes().swap(B); }
  } Release{S.FCork};
  WriteCorkLocked();
}

void TkztWSConnection_Base_HTTP2::SendCorkedWrites() {
  std::lock_guard<std::mutex> Lock(H2().FSocketLock);
  if (CorksOwnWrite()) WriteCorkLocked();
}

void TkztWSConnection_Base_HTTP2::ReserveCorkLocked() {
  // A step's answers fill the cork up to its limit: its room is taken once
  // rather than grown (and copied) step by step.
  TBytes& Cork = H2().FCork;
  if (Cork.capacity() == 0) Cork.reserve(kCorkLimit + kCorkFilledFrame);
}

bool TkztWSConnection_Base_HTTP2::FillCorkedFrame(size_t aFrameLength,
                                                  const std::function<bool(uint8_t*)>& aFill) {
  // A larger frame (the peer allows frames above the default size) never
  // goes into the cork: told without the lock.
  if (aFrameLength > kCorkFilledFrame) return false;
  std::lock_guard<std::mutex> Lock(H2().FSocketLock);
  THTTP2State& S = H2();
  if (!CorksOwnWrite()) return false;
  ReserveCorkLocked();
  const size_t At = S.FCork.size();
  // The frame's room at the cork's end; given back unless it was filled.
  S.FCork.resize(At + aFrameLength);
  bool Filled = false;
  try {
    Filled = aFill(S.FCork.data() + At);
  } catch (...) {
    S.FCork.resize(At);
    throw;
  }
  if (!Filled) {
    S.FCork.resize(At);
    return false;
  }
  if (S.FCork.size() >= kCorkLimit) WriteCorkLocked();
  return true;
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WriteFrameParts(std::span<const uint8_t> aHead,
                                                         std::span<const uint8_t> aPayload) {
  {
    std::lock_guard<std::mutex> Lock(H2().FSocketLock);
    THTTP2State& S = H2();
    if (CorksOwnWrite() && aPayload.size() <= kCorkSmallPayload) {
      ReserveCorkLocked();
      S.FCork.insert(S.FCork.end(), aHead.begin(), aHead.end());
      S.FCork.insert(S.FCork.end(), aPayload.begin(), aPayload.end());
      if (S.FCork.size() >= kCorkLimit) WriteCorkLocked();
      return;
    }
    WriteCorkLocked();
    if (WriteTransportParts(aHead, aPayload)) return;
  }
  TBytes Joined;
  Joined.reserve(aHead.size() + aPayload.size());
  Joined.insert(Joined.end(), aHead.begin(), aHead.end());
  Joined.insert(Joined.end(), aPayload.begin(), aPayload.end());
  DoHTTP2WriteBytes(Joined);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WriteBytes(const TBytes& aBytes) {
  // Each call carries whole frames.
  std::unique_lock<std::mutex> Lock(H2().FSocketLock, std::defer_lock);
  if (!tWriteBounded)
    Lock.lock();
  else if (!LockWithin(Lock))
    return;
  THTTP2State& S = H2();
  if (CorksOwnWrite() && !tWriteBounded) {
    ReserveCorkLocked();
    S.FCork.insert(S.FCork.end(), aBytes.begin(), aBytes.end());
    if (S.FCork.size() >= kCorkLimit) WriteCorkLocked();
    return;
  }
  WriteCorkLocked();
  WriteTransportLocked(aBytes);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2Start() {
  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TkztHTTP2_Frame& R = HTTP2FrameRead();
  {
    TFrameLock Lock(H2().FFrameLock);
    TkztHTTP2_Frame_Settings& Mine = W.Frame_Settings();
    // What we advertise is what our reader must accept.
    R.MaxFrameSize = Mine.MaxFrameSize;
    R.ReadInitialWindowSize = Mine.InitialWindowSize;
    R.HPACK().SetDynamicTableSizeLimit(Mine.HeaderTableSize);
    if (Mine.MaxConcurrentStreams != kztHTTP2MaxInt31)
      R.MaxConcurrentStreams = Mine.MaxConcurrentStreams;
    if (Mine.MaxHeaderListSize != kztHTTP2MaxInt31)
      R.HPACK().MaxHeaderListSize = Mine.MaxHeaderListSize;
    Mine.ACK = false;
    Mine.WriteBytes();
    // Until the peer's SETTINGS arrive, its values are the defaults.
    Mine.SetDefaults();
  }
  // DATA held back above the transport's mark goes on as it drains. The
  // hook keeps the connection while it runs and does nothing once it is gone.
  const std::weak_ptr<TkztWSConnection> Self = weak_from_this();
  if (!Self.expired())
    SetTransportDrainHook(HTTP2OutboxMark, [Self] {
      if (const std::shared_ptr<TkztWSConnection> C = Self.lock())
        static_cast<TkztWSConnection_Base_HTTP2&>(*C)
            .HTTP2FrameWrite()
            .WriteDataFrames()
            .WriteFrames();
    });
  SetEnabled(true);
  if (OnUpdate) OnUpdate(this, 1);
}

bool TkztWSConnection_Base_HTTP2::DoHTTP2WriteGoAwayFrame(Th2ErrorCodes aErrorCode,
                                                          const std::string& aDebugData,
                                                          bool aBounded) {
  const int32_t Last = H2().FLastStreamProcessed.load();
  try {
    TkztHTTP2_Frame& W = HTTP2FrameWrite();
    std::unique_lock<std::recursive_mutex> Lock(H2().FFrameLock, std::defer_lock);
    if (!aBounded)
      Lock.lock();
    else if (!LockWithin(Lock))
      return false;
    struct TBounded {
      bool Saved = tWriteBounded;
      explicit TBounded(bool AOn) { tWriteBounded = tWriteBounded || AOn; }
      ~TBounded() { tWriteBounded = Saved; }
    } Bounded(aBounded);
    TkztHTTP2_Frame_GoAway& G = W.Frame_GoAway();
    G.Clear();
    G.ErrorCode = aErrorCode;
    G.LastStreamid = Last;
    G.AdditionalDebugData = aDebugData;
    G.WriteBytes();
    // The connection ends next: nothing waits in the cork behind the GOAWAY.
    std::unique_lock<std::mutex> Socket(H2().FSocketLock, std::defer_lock);
    if (!aBounded)
      Socket.lock();
    else if (!LockWithin(Socket))
      return false;
    H2().FCorked = false;
    WriteCorkLocked();
  } catch (const Exception&) {
    return false;  // the peer is gone already
  }
  return true;
}

void TkztWSConnection_Base_HTTP2::DoHTTP2GoAway(Th2ErrorCodes aErrorCode,
                                                const std::string& aDebugData) {
  if (!DoHTTP2WriteGoAwayFrame(aErrorCode, aDebugData)) {
    // The connection is dropped all the same.
    Disconnect();
    return;
  }
  if (HTTP2GoAwayDrainTime > 0) DrainTransportAfterGoAway(HTTP2GoAwayDrainTime);
  std::this_thread::yield();
  Disconnect();
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WritePing(const std::string& aText) {
  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TFrameLock Lock(H2().FFrameLock);
  TkztHTTP2_Frame_Ping& P = W.Frame_Ping();
  P.ACK = false;
  P.SetPayLoad(TBytes(aText.begin(), aText.end()));
  P.WriteBytes();
}

void TkztWSConnection_Base_HTTP2::DoHTTP2Error(const TkztHTTP2Exception& E) {
  if (E.ErrorResponse == h2errGO_AWAY) {
    DoHTTP2GoAway(E.ErrorCode, {});
    return;
  }
  WriteRSTStream(E.StreamIdentifier, E.ErrorCode);
}

void TkztWSConnection_Base_HTTP2::ReleaseHTTP2Answers() {
  if (Transport.load() != trpHTTP2) return;
  HTTP2FrameWrite().WriteDataFrames().Close();
}

void TkztWSConnection_Base_HTTP2::WriteRSTStream(int32_t aStreamIdentifier,
                                                 Th2ErrorCodes aErrorCode) {
  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TFrameLock Lock(H2().FFrameLock);
  TkztHTTP2_Frame_RSTStream& F = W.Frame_RSTStream();
  F.Clear();
  F.StreamIdentifier = aStreamIdentifier;
  F.ErrorCode = aErrorCode;
  F.WriteBytes();
}

void TkztWSConnection_Base_HTTP2::DoHTTP2ResetStream(int32_t aStreamIdentifier,
                                                     Th2ErrorCodes aErrorCode) {
  WriteRSTStream(aStreamIdentifier, aErrorCode);
  // Nothing more goes on it, and the reader's table lets it go.
  HTTP2FrameWrite().DeleteWriteDataFrames(aStreamIdentifier);
  FileStreamEndSent(aStreamIdentifier);
}

void TkztWSConnection_Base_HTTP2::WriteHeadersFrame(int32_t aStreamIdentifier, bool aEndStream) {
  TkztHTTP2_Frame_Headers& H = HTTP2FrameWrite().Frame_Headers();
  H.EndHeaders = true;
  H.EndStream = aEndStream;
  H.StreamIdentifier = aStreamIdentifier;
  H.WriteBytes();
  if (aEndStream) FileStreamEndSent(aStreamIdentifier);
}

void TkztWSConnection_Base_HTTP2::WriteDataFrame(int32_t aStreamIdentifier,
                                                 int32_t aStreamIdentifierRequest,
                                                 std::unique_ptr<TkztHTTP2_DataSource> aBody) {
  TkztHTTP2_Frame_Data& D = HTTP2FrameWrite().Frame_Data();
  D.Clear();
  D.StreamIdentifier = aStreamIdentifier;
  D.StreamIdentifierRequest = aStreamIdentifierRequest;
  D.Source = std::move(aBody);
  D.EndStream = true;
  // Queued (the queue takes the source over); the stream ends for the
  // reader when its last DATA frame leaves (OnStreamEnd).
  D.WriteBytes();
  D.Clear();
}

void TkztWSConnection_Base_HTTP2::AddCustomHeaders(TStrings& aHeaders,
                                                   const TStrings* aCustomHeaders) {
  if (!aCustomHeaders) return;
  for (const std::string& Line : *aCustomHeaders) {
    const size_t Colon = Line.find_first_of(":=", 1);
    if (Colon == std::string::npos) continue;
    const std::string_view Name = std::string_view(Line).substr(0, Colon);
    if (IsFramingOrHopHeader(Name)) continue;
    std::string Field = FieldLine(Name, std::string_view(Line).substr(Colon + 1));
    if (!Field.empty()) aHeaders.Add(std::move(Field));
  }
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WriteResponse(TIdHTTPRequestInfo& aRequestInfo,
                                                       TIdHTTPResponseInfo& aResponseInfo,
                                                       const TStrings* aPushLinks,
                                                       int32_t aStreamIdentifierRequest,
                                                       int32_t aStreamIdentifierPush) {
  const bool NoBody = HeadOnly(aRequestInfo, aResponseInfo) ||
                      (aResponseInfo.ContentText.empty() && !aResponseInfo.ContentStream);
  const int32_t Stream =
      aStreamIdentifierPush > 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
  // The body is taken over and read as the peer's windows open: a file is
  // never held whole.
  std::unique_ptr<TkztHTTP2_DataSource> Body;
  if (!NoBody) {
    if (!aResponseInfo.ContentText.empty())
      Body = std::make_unique<TkztHTTP2_TextSource>(std::move(aResponseInfo.ContentText));
    else
      Body = std::make_unique<TkztHTTP2_StreamSource>(std::move(aResponseInfo.ContentStream));
    aResponseInfo.ContentText.clear();
  }
  aResponseInfo.ContentStream.reset();

  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TFrameLock Lock(H2().FFrameLock);
  TkztHTTP2_Frame_Headers& H = W.Frame_Headers();
  H.Clear();
  // Fields go straight from the answer into the block: no line is built.
  char Status[16];
  const auto Printed = std::to_chars(Status, Status + sizeof(Status), aResponseInfo.ResponseNo);
  H.AddField(":status", std::string_view(Status, static_cast<size_t>(Printed.ptr - Status)));
  for (const TIdHeaderList::TItem& Item : aResponseInfo.RawHeaders) {
    if (IsConnectionSpecificHeader(Item.Name)) continue;
    AddAnswerField(H, Item.Name, Item.Value);
  }
  // What the application or a forwarded answer added, as over HTTP/1.1.
  for (const TIdHeaderList::TItem& Item : aResponseInfo.CustomHeaders) {
    if (IsFramingOrHopHeader(Item.Name)) continue;
    AddAnswerField(H, Item.Name, Item.Value);
  }
  for (int i = 0; i < aResponseInfo.Cookies.Count(); ++i) {
    const std::string Cookie = aResponseInfo.Cookies[i].ServerCookie();
    if (!Cookie.empty()) AddAnswerField(H, "set-cookie", Cookie);
  }
  H.AddField("server", kServerName);
  WriteHeadersFrame(Stream, NoBody);

  // Pushes go before the body they belong to, never from a pushed request,
  // and only as many as the peer lets us open.
  const TkztHTTP2_Frame_Settings& Peer = W.Frame_Settings();
  if (aPushLinks && aStreamIdentifierPush == 0 && Peer.EnablePush) {
    const int Allowed = std::min(aPushLinks->Count(), Peer.MaxConcurrentStreams);
    for (int i = 0; i < Allowed; ++i) {
      DoHTTP2WritePushPromise((*aPushLinks)[i], aRequestInfo.Host);
      H.StreamIdentifier = Stream;  // the next promise goes on the same stream
    }
  }
  if (!NoBody) WriteDataFrame(Stream, aStreamIdentifierRequest, std::move(Body));
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WriteResponseText(const std::string& aText,
                                                           const std::string& aContentType,
                                                           const TStrings* aCustomHeaders,
                                                           int32_t aStreamIdentifier) {
  WriteResponseSource(std::make_unique<TkztHTTP2_TextSource>(aText), aContentType, aCustomHeaders,
                      aStreamIdentifier);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WriteResponseStream(TStream& aStream,
                                                             const std::string& aContentType,
                                                             const TStrings* aCustomHeaders,
                                                             int32_t aStreamIdentifier) {
  // The stream stays the caller's: what it holds is taken now.
  std::string Text;
  aStream.SetPosition(0);
  Text.resize(static_cast<size_t>(std::max<int64_t>(0, aStream.GetSize())));
  if (!Text.empty()) aStream.ReadBuffer(Text.data(), static_cast<int64_t>(Text.size()));
  WriteResponseSource(std::make_unique<TkztHTTP2_TextSource>(std::move(Text)), aContentType,
                      aCustomHeaders, aStreamIdentifier);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WriteResponseStream(std::unique_ptr<TStream> aStream,
                                                             const std::string& aContentType,
                                                             const TStrings* aCustomHeaders,
                                                             int32_t aStreamIdentifier) {
  aStream->SetPosition(0);
  WriteResponseSource(std::make_unique<TkztHTTP2_StreamSource>(std::move(aStream)), aContentType,
                      aCustomHeaders, aStreamIdentifier);
}

void TkztWSConnection_Base_HTTP2::WriteResponseSource(std::unique_ptr<TkztHTTP2_DataSource> aBody,
                                                      const std::string& aContentType,
                                                      const TStrings* aCustomHeaders,
                                                      int32_t aStreamIdentifier) {
  WriteAnswerSource(200, true, std::move(aBody), aContentType, aCustomHeaders, aStreamIdentifier);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WriteAnswer(int32_t aStatusCode,
                                                     const std::string& aContentType,
                                                     const TStrings* aCustomHeaders,
                                                     std::string aBody, int32_t aStreamIdentifier) {
  WriteAnswerSource(aStatusCode, false, std::make_unique<TkztHTTP2_TextSource>(std::move(aBody)),
                    aContentType, aCustomHeaders, aStreamIdentifier);
}

void TkztWSConnection_Base_HTTP2::WriteAnswerSource(int32_t aStatusCode, bool aNoCache,
                                                    std::unique_ptr<TkztHTTP2_DataSource> aBody,
                                                    const std::string& aContentType,
                                                    const TStrings* aCustomHeaders,
                                                    int32_t aStreamIdentifier) {
  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TFrameLock Lock(H2().FFrameLock);
  TkztHTTP2_Frame_Headers& H = W.Frame_Headers();
  H.Clear();
  H.Headers.Add(":status: " + IntToStr(aStatusCode));
  if (aNoCache) H.Headers.Add("cache-control: no-cache");
  if (std::string Field = FieldLine("content-type", aContentType); !Field.empty())
    H.Headers.Add(std::move(Field));
  AddCustomHeaders(H.Headers, aCustomHeaders);
  H.Headers.Add("Server: kztWebSockets 2023.2.0");
  WriteHeadersFrame(aStreamIdentifier, false);
  WriteDataFrame(aStreamIdentifier, aStreamIdentifier, std::move(aBody));
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WriteStreamHead(int32_t aStatusCode,
                                                         const std::string& aContentType,
                                                         const TStrings* aCustomHeaders,
                                                         int32_t aStreamIdentifier) {
  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TFrameLock Lock(H2().FFrameLock);
  TkztHTTP2_Frame_Headers& H = W.Frame_Headers();
  H.Clear();
  H.Headers.Add(":status: " + IntToStr(aStatusCode));
  if (std::string Field = FieldLine("content-type", aContentType); !Field.empty())
    H.Headers.Add(std::move(Field));
  AddCustomHeaders(H.Headers, aCustomHeaders);
  H.Headers.Add(kServerHeader);
  WriteHeadersFrame(aStreamIdentifier, false);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WriteStreamData(
    int32_t aStreamIdentifier, std::string aBytes, bool aEndStream,
    std::shared_ptr<std::atomic<int64_t>> aBacklog) {
  if (aBacklog) aBacklog->fetch_add(static_cast<int64_t>(aBytes.size()));
  auto Source = std::make_unique<TCountedTextSource>(std::move(aBytes), std::move(aBacklog));
  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TFrameLock Lock(H2().FFrameLock);
  TkztHTTP2_Frame_Data& D = W.Frame_Data();
  D.Clear();
  D.StreamIdentifier = aStreamIdentifier;
  D.StreamIdentifierRequest = aStreamIdentifier;
  D.Source = std::move(Source);
  D.EndStream = aEndStream;
  D.WriteBytes();
  D.Clear();
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WriteRedirect(const std::string& aURL,
                                                       const TStrings* aCustomHeaders,
                                                       int32_t aStreamIdentifier) {
  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TFrameLock Lock(H2().FFrameLock);
  TkztHTTP2_Frame_Headers& H = W.Frame_Headers();
  H.Clear();
  H.Headers.Add(":status: 302");
  H.Headers.Add("location: " + aURL);
  H.Headers.Add("server: kztWebSockets 2023.2.0");
  AddCustomHeaders(H.Headers, aCustomHeaders);
  WriteHeadersFrame(aStreamIdentifier, true);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WriteStatus(int32_t aStatusCode, const std::string&,
                                                     int32_t aStreamIdentifier,
                                                     const TStrings* aCustomHeaders) {
  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TFrameLock Lock(H2().FFrameLock);
  TkztHTTP2_Frame_Headers& H = W.Frame_Headers();
  H.Clear();
  H.Headers.Add(":status: " + IntToStr(aStatusCode));
  H.Headers.Add("server: kztWebSockets 2023.2.0");
  AddCustomHeaders(H.Headers, aCustomHeaders);
  WriteHeadersFrame(aStreamIdentifier, true);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2WritePushPromise(const std::string& aPath,
                                                          const std::string& aAuthority) {
  TkztHTTP2_Frame& W = HTTP2FrameWrite();
  TFrameLock Lock(H2().FFrameLock);
  TkztHTTP2_Frame_PushPromise& P = W.Frame_PushPromise();
  P.Clear();
  P.EndHeaders = true;
  P.Headers.Add(":method: GET");
  P.Headers.Add(":scheme: " + HTTP2Scheme);
  P.Headers.Add(":authority: " + aAuthority);
  P.Headers.Add(":path: " + aPath);
  P.StreamIdentifier = W.Frame_Headers().StreamIdentifier;
  P.WriteBytes();
  std::lock_guard<std::mutex> Changes(H2().FChangesLock);
  H2().FPromisedStreams.emplace_back(P.PromisedStreamid, aPath);
}

void TkztWSConnection_Base_HTTP2::DoHTTP2RequestPromisedStreamId(int32_t& aId) {
  // Promised identifiers (2, 4, 6, ...) are counted by the write side under
  // the frame lock: the read engine belongs to the connection's thread.
  H2().FLastPromisedStream += 2;
  aId = H2().FLastPromisedStream;
}

}  // namespace kzt
