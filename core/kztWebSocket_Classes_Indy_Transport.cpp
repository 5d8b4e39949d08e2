// The connection bound to an Indy TCP connection: addresses, the socket's
// reads and writes, traffic logs, and the HTTP/1.1 and HTTP/2 answer writers.
#include <chrono>
#include <cstring>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Classes_Indy.h"
#include "core/kztWebSocket_Classes_Indy_Guards.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {

using indy::BytesOfStream;

namespace {

// Holds no line end: the two writers that use it add "\r\n" themselves.
const char* const kServerLine = "Server: kztWebSockets 2023.2.0";

// Run on a text before it is placed in an answer. A CR or LF inside it would end its line early
// and let the rest be read as another header or as the body, so the call throws instead of
// trimming the text.
void CheckHeaderText(std::string_view AText) {
  if (kztHoldsLineBreak(AText)) throw TkztWSException("Header line holds CR or LF");
}

}  // namespace

// ---------------------------------------------------------------------------
// TkztWSConnection_Indy

TkztWSConnection_Indy::~TkztWSConnection_Indy() = default;

// A null pointer unbinds the connection and leaves the cached addresses alone, so they can still
// be asked for afterwards.
void TkztWSConnection_Indy::AssignTCPConnection(std::shared_ptr<TIdTCPConnection> ATCPConnection) {
  FTCPConnection = std::move(ATCPConnection);
  if (FTCPConnection) ReadAddresses();
}

// Fills just the fields that are still unset, so the first value read stays, also once the socket
// is gone. Takes FAddrLock itself, and std::mutex cannot be locked twice by one thread: a caller
// must not hold it.
void TkztWSConnection_Indy::ReadAddresses() {
  std::lock_guard<std::mutex> lock(FAddrLock);
  try {
    TIdSocketHandle* binding = FTCPConnection ? FTCPConnection->Binding() : nullptr;
    if (!binding) return;
    if (FIP.empty()) FIP = binding->PeerIP;
    if (FPort == 0) FPort = binding->PeerPort;
    if (FLocalIP.empty()) FLocalIP = binding->IP;
    if (FLocalPort == 0) FLocalPort = binding->Port;
    // Needs a flag of its own, as neither version could serve as a mark for "not read yet" the way
    // an empty address or port 0 does.
    if (!FIPVersionKnown) {
      FIPVersion = binding->IPVersion == Id_IPv6 ? ipV6 : ipV4;
      FIPVersionKnown = true;
    }
  } catch (...) {
    // Address questions never fail: the cached values stay as they are.
  }
}

// Refreshes first, under the lock ReadAddresses takes and gives back, then locks again to copy the
// text out. The other address getters follow the same order; calling ReadAddresses under their own
// lock would deadlock.
std::string TkztWSConnection_Indy::GetIP() {
  ReadAddresses();
  std::lock_guard<std::mutex> lock(FAddrLock);
  return FIP;
}
std::string TkztWSConnection_Indy::GetLocalIP() {
  ReadAddresses();
  std::lock_guard<std::mutex> lock(FAddrLock);
  return FLocalIP;
}
int32_t TkztWSConnection_Indy::GetLocalPort() {
  ReadAddresses();
  std::lock_guard<std::mutex> lock(FAddrLock);
  return FLocalPort;
}
int32_t TkztWSConnection_Indy::GetPort() {
  ReadAddresses();
  std::lock_guard<std::mutex> lock(FAddrLock);
  return FPort;
}
TwsIPVersion TkztWSConnection_Indy::GetIPVersion() {
  ReadAddresses();
  std::lock_guard<std::mutex> lock(FAddrLock);
  return FIPVersion;
}

// A failing check counts as not active, so callers get an answer instead of an exception.
bool TkztWSConnection_Indy::GetActive() {
  try {
    return FTCPConnection && FTCPConnection->IOHandler && FTCPConnection->Connected();
  } catch (...) {
    return false;
  }
}

// Marks the connection as disconnected before touching the socket, then drops unsent and unread
// bytes, so nothing still buffered is written during the close.
void TkztWSConnection_Indy::DisconnectPeer(bool AReportIfClosed) {
  if (!FTCPConnection || !FTCPConnection->IOHandler) return;
  try {
    SetDisconnected(true);
    TIdIOHandler& io = *FTCPConnection->IOHandler;
    io.WriteBufferClear();
    io.InputBuffer.Clear();
    // With AReportIfClosed set and the handler no longer open, there is nothing left to close:
    // just the status event is raised. With it clear, Disconnect is called whatever state the
    // handler is in.
    if (!AReportIfClosed || io.Opened())
      FTCPConnection->Disconnect(false);
    else if (FTCPConnection->OnStatus)
      FTCPConnection->OnStatus(hsDisconnected, {});
  } catch (const EIdSilentException&) {
    // Silent exceptions end here unless RaiseDisconnectExceptions asks for them. Exceptions of
    // other kinds are not caught and reach the caller.
    if (RaiseDisconnectExceptions) throw;
  }
}

void TkztWSConnection_Indy::ClearInputBuffer() {
  if (FTCPConnection && FTCPConnection->IOHandler) FTCPConnection->IOHandler->InputBuffer.Clear();
}

size_t TkztWSConnection_Indy::HeldBufferBytes() {
  size_t bytes = TkztWSConnection_Base_Indy::HeldBufferBytes();
  if (FTCPConnection && FTCPConnection->IOHandler)
    bytes += FTCPConnection->IOHandler->HeldBufferBytes();
  return bytes;
}

void TkztWSConnection_Indy::ReleaseBuffers() {
  TkztWSConnection_Base_Indy::ReleaseBuffers();
  if (FTCPConnection && FTCPConnection->IOHandler) FTCPConnection->IOHandler->ReleaseBuffers();
}

bool TkztWSConnection_Indy::ReleaseIdleBuffers() {
  bool held = TkztWSConnection_Base_Indy::ReleaseIdleBuffers();
  // The handler's call stands left of the ||, so it runs even when the base class has already
  // answered true. Turned round, the short circuit would skip it and the handler would keep its
  // buffers.
  if (FTCPConnection && FTCPConnection->IOHandler)
    held = FTCPConnection->IOHandler->ReleaseIdleBuffers() || held;
  return held;
}

int32_t TkztWSConnection_Indy::TransportBytesAvailable() {
  if (!FTCPConnection || !FTCPConnection->IOHandler) return 0;
  // Clamped before the cast: a size above INT32_MAX would otherwise not fit the result and could
  // come out negative.
  return int32_t(std::min<size_t>(FTCPConnection->IOHandler->InputBuffer.Size(), INT32_MAX));
}

// Tells whether the next receive may bypass the input buffer. That buffer must be empty, because
// its bytes came earlier in the stream than those still in the socket, and reading past them would
// break the order.
KZT_HOT_PATH bool TkztWSConnection_Indy::ReadsFromSocket() {
  if (!FTCPConnection || !FTCPConnection->IOHandler) return false;
  // Loaded once, so both comparisons judge the same value even if another thread changes the
  // transport in between.
  const TwsTransport transport = Transport.load();
  return GetEnabled() && (transport == trpRFC6455 || transport == trpUndefined) &&
         FTCPConnection->IOHandler->ReceivesIntoAnyArea() &&
         FTCPConnection->IOHandler->InputBuffer.Empty() && !Disconnected.load() &&
         !MustDisconnect.load();
}

// Read areas left from the handshake or an earlier buffered read are not
// needed on the road that receives straight from the socket: given back
// before its receive or wait, so a busy connection holds none (the input
// buffer last, as in ReleaseIdleBuffers).
KZT_HOT_PATH void TkztWSConnection_Indy::GiveBackReadAreas(TIdIOHandler& AIO) {
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
  if (HoldsReadChunk()) TBytes().swap(ReadChunk());
  if (AIO.InputBuffer.Capacity() > 0) AIO.InputBuffer.ReleaseIfEmpty();
}

// Uses the handler without a null test, so a connection and its handler must be in place, as
// ReadsFromSocket checks. The same holds for ReceiveChunk.
bool TkztWSConnection_Indy::AwaitChunk(int AWaitMS) {
  TIdIOHandler& io = *FTCPConnection->IOHandler;
  GiveBackReadAreas(io);
  return io.WaitForInput(AWaitMS);
}

KZT_HOT_PATH ptrdiff_t TkztWSConnection_Indy::ReceiveChunk(uint8_t* AArea, size_t ALength,
                                                           int AWaitMS) {
  TIdIOHandler& io = *FTCPConnection->IOHandler;
  GiveBackReadAreas(io);
  const ptrdiff_t n = io.ReceiveInto(AArea, ALength, AWaitMS);
  // Only the thread reading the connection adds to RecBytes: no atomic
  // add, whose line is cold as the thread has just woken.
  if (n > 0)
    RecBytes.store(RecBytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  // Zero and negative results go back unchanged and leave RecBytes as it was, so the caller has to
  // tell them apart from data.
  return n;
}

// Second half of the direct road: takes bytes that are already received, parses them, and then
// runs the step that follows a read. ReceiveChunk has counted them, so they are not added to
// RecBytes here.
KZT_HOT_PATH void TkztWSConnection_Indy::ReadReceivedChunk(std::span<const uint8_t> ABytes,
                                                           bool AMustBeMasked) {
  ReadBytes(ABytes, AMustBeMasked);
  AfterReadData();
}

void TkztWSConnection_Indy::ReadTransportBytes(TBytes& ABuffer, int32_t ACount) {
  if (!FTCPConnection || !FTCPConnection->IOHandler || ACount <= 0) return;
  // Taken from what is buffered only: never waits on the socket.
  const size_t before = ABuffer.size();
  FTCPConnection->IOHandler->InputBuffer.ExtractToBytes(ABuffer, size_t(ACount), true);
  // Counts the growth of the buffer, not ACount, since fewer bytes may be at hand and the caller's
  // own must stay out. A buffer that goes from 10 to 74 bytes adds 64.
  RecBytes += int64_t(ABuffer.size() - before);
}

// Throws without a connection, where the reading side just returns: a lost write must not pass for
// a sent one. SendBytes grows after Write has returned, so a write that throws is not counted.
void TkztWSConnection_Indy::WriteTransportBytes(const TBytes& ABuffer) {
  if (!FTCPConnection || !FTCPConnection->IOHandler) throw EIdNotConnected("Not Connected");
  FTCPConnection->IOHandler->Write(ABuffer);
  SendBytes += int64_t(ABuffer.size());
}

// Sends header and payload without joining them in a buffer first. False means that nothing was
// written, and WriteFrame then takes its buffered road. An intercept forces that road, so the
// bytes pass through it and the log flags are set around them.
KZT_HOT_PATH bool TkztWSConnection_Indy::WriteWireFrameParts(std::span<const uint8_t> AHead,
                                                             std::span<const uint8_t> APayload) {
  if (!FTCPConnection || !FTCPConnection->IOHandler || FTCPConnection->IOHandler->Intercept)
    return false;
  FTCPConnection->IOHandler->WriteAndFlush(AHead.data(), AHead.size(), APayload.data(),
                                           APayload.size());
  SendBytes += int64_t(AHead.size() + APayload.size());
  return true;
}

void TkztWSConnection_Indy::WriteTransportLine(const std::string& AText) {
  if (!FTCPConnection || !FTCPConnection->IOHandler) throw EIdNotConnected("Not Connected");
  FTCPConnection->IOHandler->WriteLn(AText);
  // The 2 stands for the line end WriteLn adds: a line of 5 bytes counts as 7.
  SendBytes += int64_t(AText.size() + 2);
}

// Clears the log's SentData mark first. While it is clear, a client log with UnMaskFrames set
// skips the raw bytes, as the frame is logged in decoded form after the write. EndTransportBuffer
// sets the mark again.
void TkztWSConnection_Indy::BeginTransportBuffer() {
  ResetLogSentData();
  if (FTCPConnection && FTCPConnection->IOHandler) FTCPConnection->IOHandler->WriteBufferOpen(-1);
}

void TkztWSConnection_Indy::FlushTransportBuffer() {
  if (FTCPConnection && FTCPConnection->IOHandler) FTCPConnection->IOHandler->WriteBufferFlush();
}

void TkztWSConnection_Indy::EndTransportBuffer() {
  if (FTCPConnection && FTCPConnection->IOHandler) {
    TIdIOHandler& io = *FTCPConnection->IOHandler;
    try {
      io.WriteBufferClose();
    } catch (...) {
      // Drops what could not be sent and restores the log mark before rethrowing. Without the
      // second step, the client log would go on skipping raw bytes after a failed write.
      io.WriteBufferClear();
      SetLogSentData();
      throw;
    }
  }
  SetLogSentData();
}

// Null when there is no connection, handler or intercept. The log functions take that as "no log"
// and return at once.
KZT_HOT_PATH TIdConnectionIntercept* TkztWSConnection_Indy::LogIntercept() const {
  return FTCPConnection && FTCPConnection->IOHandler ? FTCPConnection->IOHandler->Intercept.get()
                                                     : nullptr;
}

// When the frame is logged, the stream is read from its start and left at position 0, ready for
// whoever reads the message next.
void TkztWSConnection_Indy::LogReceivedFrame(TOpcode AOpCode, TMemoryStream& AStream) {
  kztLogReceivedFrame(LogIntercept(), AOpCode, AStream);
}

void TkztWSConnection_Indy::LogSentTextFrame(TOpcode AOpCode, const std::string& AText,
                                             bool AFragment) {
  kztLogSentTextFrame(LogIntercept(), AOpCode, AText, AFragment);
}

// The log reads the whole stream from its start and then puts the position back to where it was.
void TkztWSConnection_Indy::LogSentStreamFrame(TOpcode AOpCode, TStream& AStream, bool AFragment) {
  kztLogSentStreamFrame(LogIntercept(), AOpCode, AStream, AFragment);
}

void TkztWSConnection_Indy::ResetLogSentData() {
  kztSetLogSentData(LogIntercept(), false);
}

void TkztWSConnection_Indy::SetLogSentData() {
  kztSetLogSentData(LogIntercept(), true);
}

KZT_HOT_PATH int TkztWSConnection_Indy::TransportWriteBound() {
  return FTCPConnection && FTCPConnection->IOHandler ? FTCPConnection->IOHandler->WriteBound() : 0;
}

void TkztWSConnection_Indy::AbortTransport() {
  if (FTCPConnection && FTCPConnection->IOHandler) FTCPConnection->IOHandler->AbortTransport();
}

void TkztWSConnection_Indy::WaitTransportData() {
  if (FTCPConnection && FTCPConnection->IOHandler)
    FTCPConnection->IOHandler->CheckForDataOnSource(ReadTimeOut);
}

void TkztWSConnection_Indy::DrainTransportAfterGoAway(int32_t AMilliseconds) {
  if (!FTCPConnection || !FTCPConnection->IOHandler) return;
  TIdSocketHandle* binding = FTCPConnection->IOHandler->Binding();
  // Bounded in time and in bytes: a peer that keeps sending is cut off.
  if (binding) binding->DrainAfterShutdown(AMilliseconds, size_t(1) << 20);
}

// Logged after the write, so a frame whose write throws leaves no decoded line. The line holds the
// text as given, before compression and masking.
KZT_HOT_PATH void TkztWSConnection_Indy::WriteTextFrame(const std::string& AText, TOpcode AOpCode,
                                                        bool AMoreFragments) {
  TkztWSConnection_Base_Indy::WriteTextFrame(AText, AOpCode, AMoreFragments);
  LogSentTextFrame(AOpCode, AText, false);
}

void TkztWSConnection_Indy::WriteStreamFrame(TStream& AStream, TOpcode AOpCode,
                                             bool AMoreFragments) {
  TkztWSConnection_Base_Indy::WriteStreamFrame(AStream, AOpCode, AMoreFragments);
  LogSentStreamFrame(AOpCode, AStream, false);
}

// The message gets one decoded line in the log, however many fragments it was cut into.
void TkztWSConnection_Indy::WriteFragmentedText(const std::string& AText, TOpcode AOpCode,
                                                bool AContinuing, int32_t ASize) {
  TkztWSConnection_Base_Indy::WriteFragmentedText(AText, AOpCode, AContinuing, ASize);
  LogSentTextFrame(AOpCode, AText, false);
}

void TkztWSConnection_Indy::WriteFragmentedStream(TStream& AStream, TOpcode AOpCode,
                                                  bool AContinuing, int32_t ASize) {
  TkztWSConnection_Base_Indy::WriteFragmentedStream(AStream, AOpCode, AContinuing, ASize);
  LogSentStreamFrame(AOpCode, AStream, false);
}

// AHead and ATail bring their own line ends, while the lines of AHeaders come without. Just
// AHeaders is checked here, so callers check what they put into AHead. The text is complete before
// the connection is touched: a refused header leaves nothing sent.
void TkztWSConnection_Indy::WriteHTTPLines(const std::string& AHead, const TStrings* AHeaders,
                                           const std::string& ATail, TStream* ABody) {
  std::string text = AHead;
  if (AHeaders)
    for (const std::string& line : *AHeaders) {
      CheckHeaderText(line);
      text += line;
      text += "\r\n";
    }
  text += ATail;
  // The empty line that ends the header block.
  text += "\r\n";
  if (!FTCPConnection || !FTCPConnection->IOHandler) throw EIdNotConnected("Not Connected");
  TIdIOHandler& io = *FTCPConnection->IOHandler;
  io.WriteBufferOpen(-1);
  try {
    io.Write(text);
    SendBytes += int64_t(text.size());
    if (ABody) {
      // Declared outside the call because the body may be a view into it: it has to live until
      // Write has taken the bytes.
      TBytes scratch;
      const auto body = BytesOfStream(*ABody, scratch);
      io.Write(body.data(), body.size());
      SendBytes += int64_t(body.size());
    }
    io.WriteBufferClose();
  } catch (...) {
    // Without this, a half-written answer would stay in the buffer and could go out in front of
    // later bytes.
    io.WriteBufferClear();
    throw;
  }
}

// An ID of 0 or less stands for the current stream. With stream 5 current, 0 gives 5 and 7 gives
// 7; with none current, 0 throws.
int32_t TkztWSConnection_Indy::HTTP2AnswerStream(int32_t AStreamID) {
  const int32_t stream = AStreamID > 0 ? AStreamID : HTTP2CurrentStream();
  // Stream 0 is the connection's own: no answer can go there.
  if (stream <= 0) throw TkztWSException("No HTTP/2 stream to answer on");
  return stream;
}

// Takes over the stream. On HTTP/2 it is passed on with its ownership; on HTTP/1.1 it is written
// before the return and freed with the parameter. Content type and AltSvc are checked ahead of the
// branch, so both roads refuse a line break.
void TkztWSConnection_Indy::WriteHTTPResponseStream(std::unique_ptr<TStream> AStream,
                                                    const std::string& AContentType,
                                                    int32_t AStreamID, const TStrings* AHeaders) {
  CheckHeaderText(AContentType);
  CheckHeaderText(AltSvc);
  if (Transport.load() == trpHTTP2) {
    // A list of its own, so AltSvc can go in front of the caller's headers without changing
    // theirs.
    TStringList lines;
    if (!AltSvc.empty()) lines.Add(AltSvc);
    if (AHeaders)
      for (const std::string& line : *AHeaders) {
        CheckHeaderText(line);
        lines.Add(line);
      }
    DoHTTP2WriteResponseStream(std::move(AStream), AContentType, &lines,
                               HTTP2AnswerStream(AStreamID));
    return;
  }
  std::string head =
      "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + AContentType + "\r\n";
  if (!AltSvc.empty()) head += AltSvc + "\r\n";
  WriteHTTPLines(head, AHeaders, std::string(kServerLine) + "\r\n", AStream.get());
}

void TkztWSConnection_Indy::WriteHTTPStatus(int32_t AStatusCode, const std::string& AText,
                                            const TStrings* AHeaders) {
  CheckHeaderText(AText);
  if (Transport.load() == trpHTTP2) {
    // Checked here because this road does not pass through WriteHTTPLines, which checks the
    // headers for HTTP/1.1.
    if (AHeaders)
      for (const std::string& line : *AHeaders) CheckHeaderText(line);
    DoHTTP2WriteStatus(AStatusCode, AText, HTTP2AnswerStream(0), AHeaders);
    return;
  }
  // With 404 and "Not Found" the first line is "HTTP/1.1 404 Not Found". The caller's headers and
  // the empty line follow, with no body.
  WriteHTTPLines(Format("HTTP/1.1 %d %s\r\n", AStatusCode, AText.c_str()), AHeaders, {}, nullptr);
}

void TkztWSConnection_Indy::WriteHTTPRedirect(const std::string& ALocation,
                                              const TStrings* AHeaders) {
  // The location becomes part of AHead, which WriteHTTPLines does not check.
  CheckHeaderText(ALocation);
  if (Transport.load() == trpHTTP2) {
    if (AHeaders)
      for (const std::string& line : *AHeaders) CheckHeaderText(line);
    DoHTTP2WriteRedirect(ALocation, AHeaders, HTTP2AnswerStream(0));
    return;
  }
  WriteHTTPLines(
      "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: " + ALocation + "\r\n",
      AHeaders, std::string(kServerLine) + "\r\n", nullptr);
}

}  // namespace kzt
