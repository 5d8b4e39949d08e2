// The connection's read road: frames read, checked, decompressed and
// delivered, within the connection's buffer budget.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Classes_Indy.h"
#include "core/kztWebSocket_Classes_Indy_Guards.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

using indy::TGeneralLock;

// --- Reader

bool TkztWSConnection_Base_Indy::DecodeUTF8(const TBytes& ABytes, std::string& AText) {
  if (kztIsValidUTF8(ABytes)) {
    AText.assign(reinterpret_cast<const char*>(ABytes.data()), ABytes.size());
    return true;
  }
  if (ValidateUTF8) {
    DoClose("Invalid UTF8 message", kztCloseInvalidData);
    return false;
  }
  AText = kztUTF8BytesToString(ABytes);
  return true;
}

void TkztWSConnection_Base_Indy::ReadData(bool AMustBeMasked) {
  if (!GetEnabled()) {
    DoHandshake();
    if (FHixieReader) FHixieReader->Reset();
    return;
  }
  while (HasTCPConnection() && TransportBytesAvailable() > 0 && !Disconnected.load() &&
         !MustDisconnect.load()) {
    if (!ReadStep(AMustBeMasked)) break;
    if (HasTCPConnection() && !Disconnected.load() && !MustDisconnect.load() &&
        TransportBytesAvailable() == 0)
      WaitTransportData();
  }
  AfterReadData();
}

bool TkztWSConnection_Base_Indy::TakeBudget(uint64_t ABytes) {
  if (!AssemblyBudget) return true;
  if (!AssemblyBudget->Take(ABytes)) return false;
  FBudgetHeld += ABytes;
  return true;
}

void TkztWSConnection_Base_Indy::GiveBudget() {
  if (AssemblyBudget && FBudgetHeld > 0) AssemblyBudget->Give(FBudgetHeld);
  FBudgetHeld = 0;
}

size_t TkztWSConnection_Base_Indy::HeldBufferBytes() {
  size_t bytes = FReadChunk.capacity() + FDataPayload.capacity() + FFrameReader.HeldBytes();
  TGeneralLock lock(*this);
  return bytes + FWriteBuffer.capacity() + FCompressed.capacity();
}

void TkztWSConnection_Base_Indy::ReleaseBuffers() {
  GiveBudget();
  ReleaseHTTP2Answers();
  ReleaseMsgBinaryReceived();
  TBytes().swap(FReadChunk);
  TBytes().swap(FDataPayload);
  FDataOpCode = opNone;
  FDataCompressed = false;
  FFrameReader.Reset();
  if (FHixieReader) FHixieReader->Reset();
  if (FTCPScanner) FTCPScanner->Reset();
  TGeneralLock lock(*this);
  TBytes().swap(FWriteBuffer);
  TBytes().swap(FCompressed);
  FWriteAreasHeld.store(false, std::memory_order_release);
  GetExtensions().ReleaseStreams();
}

bool TkztWSConnection_Base_Indy::ReleaseIdleBuffers() {
  bool held = FReadChunk.capacity() > 0;
  if (held) TBytes().swap(FReadChunk);
  TGeneralLock lock(*this);
  if (FWriteBuffer.capacity() > 0 || FCompressed.capacity() > 0) {
    held = true;
    TBytes().swap(FWriteBuffer);
    TBytes().swap(FCompressed);
  }
  FWriteAreasHeld.store(false, std::memory_order_release);
  return held;
}

bool TkztWSConnection_Base_Indy::ReadStep(bool AMustBeMasked) {
  const TwsTransport transport = Transport.load();
  if (transport == trpHTTP2) {
    DoHTTP2Read();
    if (!Stopped()) DoHTTP2ProcessPushPromises();
    return !Stopped();
  }
  FReadChunk.clear();
  ReadTransportBytes(FReadChunk, ReadChunkSize);
  if (FReadChunk.empty()) {
    SetDisconnected(true);
    return false;
  }
  bool tunnelEnded = false;
  if (transport == trpRFC8441) {
    tunnelEnded = !TakeTunnelBytes(FReadChunk);
    if (FReadChunk.empty()) {
      if (tunnelEnded) DoClose({}, 1006);
      return !Stopped();
    }
  }
  return ReadBytes(FReadChunk, AMustBeMasked, tunnelEnded);
}

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::ReadBytes(std::span<const uint8_t> ABytes,
                                                        bool AMustBeMasked, bool ATunnelEnded) {
  if (Transport.load() == trpTCP) {
    TkztTCPFrameScanner& scanner = TCPScanner();
    scanner.Mode = TCPEndOfFrameScanBuffer;
    scanner.EndOfFrame = TCPEndOfFrame;
    scanner.MaxCollected = size_t(std::min<uint64_t>(MaxMessageSize, SIZE_MAX));
    scanner.Feed(ABytes);
    return !Stopped();
  }
  if (Specification == spHixie76) {
    TkztHixie76Reader& reader = HixieReader();
    reader.MaxFrameSize = size_t(std::min<uint64_t>(MaxFrameSize, SIZE_MAX));
    reader.Feed(ABytes);
    return !Stopped();
  }
  if (Specification != spRFC6455) return true;
  TkztWSFrameReaderSettings& settings = FFrameReader.Settings;
  settings.MustBeMasked = AMustBeMasked;
  settings.ExtensionNegotiated = GetExtensions().ExtensionNegotiated();
  settings.MaxFrameSize = MaxFrameSize;
  settings.MaxMessageSize = MaxMessageSize;
  FFrameReader.Feed(ABytes);
  if (ATunnelEnded && !Stopped()) DoClose({}, 1006);
  return !Stopped();
}

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::HandleFrame(TkztWSFrame& AFrame) {
  if (Stopped()) return false;
  // Only a close frame sets these: a data frame does not write them again.
  if (CloseCode.load(std::memory_order_relaxed) != 0) CloseCode.store(0);
  if (!CloseReason.empty()) CloseReason.clear();
  switch (AFrame.FrameOpCode) {
    case opClose: {
      CloseCode.store(AFrame.CloseCode);
      CloseReason = AFrame.CloseReason;
      TBytesStream stream(std::move(AFrame.Payload));
      LogReceivedFrame(opClose, stream);
      // Every orderly close is answered with 1000, also without
      // CleanDisconnect: a peer waiting for the answer would otherwise see
      // its close fail (1006).
      if (!CleanDisconnect && !FClosing.load()) {
        try {
          SendClose(1000);
        } catch (...) {
          // The peer may be gone already; the close path below drops it either way.
        }
      }
      DoClose({}, 1000);
      return false;
    }
    case opPing: {
      TBytesStream stream(std::move(AFrame.Payload));
      LogReceivedFrame(opPing, stream);
      WriteStreamFrame(stream, opPong, false);
      return !Stopped();
    }
    case opPong: {
      LastPong.store(Now());
      TBytesStream stream(std::move(AFrame.Payload));
      LogReceivedFrame(opPong, stream);
      // A pong that answers no ping is a heartbeat (RFC 6455 5.5.3): ignored.
      // Its payload is compared as the bytes the ping carried.
      const TBytes& bytes = stream.Bytes();
      if (GetPings().Match(std::string(bytes.begin(), bytes.end()))) NotifyWaiters();
      return true;
    }
    default:
      return HandleDataFrameInBudget(AFrame);
  }
}

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::HandleDataFrameInBudget(TkztWSFrame& AFrame) {
  // Frames delivered one by one hold nothing once handed on; a message
  // collected from its frames holds its budget until it is delivered.
  const bool oneByOne = FragmentedMessages == frgOnlyFragmented &&
                        !(AFrame.Compressed && GetExtensions().Compression());
  bool going = false;
  try {
    going = HandleDataFrame(AFrame);
  } catch (...) {
    GiveBudget();
    throw;
  }
  if (AFrame.Fin || oneByOne || !going) GiveBudget();
  return going;
}

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::HandleDataFrame(TkztWSFrame& AFrame) {
  if (AFrame.IsView()) {
    if (AFrame.FrameOpCode == opText && FragmentedMessages == frgOnlyBuffer &&
        !LogsReceivedFrames())
      return DeliverTextView(AFrame);
    AFrame.Materialize();
  }
  if (AFrame.FrameOpCode != opContinuation) {
    FDataOpCode = AFrame.OpCode;
    FDataCompressed = AFrame.Compressed && GetExtensions().Compression();
    // The extensions keep their own record of whether this message is compressed.
    GetExtensions().DecodeHeader(AFrame.Rsv1 ? 0x40 : 0x00);
    FDataPayload.clear();
    FTextValidator.Reset();
  }
  const bool fin = AFrame.Fin;
  // Text is checked as it arrives, so a bad fragment closes at once; a
  // compressed message can only be checked once inflated.
  const bool checkNow = ValidateUTF8 && FDataOpCode == opText && !FDataCompressed;
  if (checkNow && (!FTextValidator.Feed(AFrame.Payload) || (fin && !FTextValidator.Finish()))) {
    DoClose("Invalid UTF8 message", kztCloseInvalidData);
    return false;
  }
  const TOpcode opcode = FDataOpCode;
  auto append = [&] {
    if (FDataPayload.empty())
      FDataPayload = std::move(AFrame.Payload);
    else
      FDataPayload.insert(FDataPayload.end(), AFrame.Payload.begin(), AFrame.Payload.end());
  };
  auto finish = [&] {
    FDataOpCode = opNone;
    FDataCompressed = false;
  };

  if (FDataCompressed && FragmentedMessages != frgOnlyBuffer) {
    // A compressed message inflates only as a whole: it is delivered as one
    // last fragment (and, with frgAll, as the message too) once complete.
    append();
    if (!fin) return true;
    TBytes payload = std::move(FDataPayload);
    FDataPayload = TBytes();
    finish();
    if (!Decompress(payload)) return false;
    if (ValidateUTF8 && opcode == opText && !kztIsValidUTF8(payload)) {
      DoClose("Invalid UTF8 message", kztCloseInvalidData);
      return false;
    }
    if (!DeliverFragment(opcode, payload, false)) return false;
    if (FragmentedMessages == frgAll)
      return DeliverMessage(opcode, std::move(payload), false, true);
    return true;
  }

  switch (FragmentedMessages) {
    case frgOnlyBuffer: {
      append();
      if (!fin) return true;
      TBytes payload = std::move(FDataPayload);
      FDataPayload = TBytes();
      const bool compressed = FDataCompressed;
      finish();
      return DeliverMessage(opcode, std::move(payload), compressed, checkNow);
    }
    case frgOnlyFragmented:
      if (fin) finish();
      return DeliverFragment(opcode, AFrame.Payload, !fin);
    case frgAll: {
      append();
      if (!DeliverFragment(opcode, FDataPayload, !fin)) return false;
      if (!fin) return true;
      TBytes payload = std::move(FDataPayload);
      FDataPayload = TBytes();
      finish();
      return DeliverMessage(opcode, std::move(payload), false, checkNow);
    }
  }
  return true;
}

bool TkztWSConnection_Base_Indy::Decompress(TBytes& APayload) {
  // The inflated message may take what the budget has left, within its cap.
  const int64_t cap = int64_t(std::min<uint64_t>(MaxMessageSize, INT64_MAX));
  const int64_t room = AssemblyBudget ? AssemblyBudget->Available() : INT64_MAX;
  const bool budgetBound = room < cap;
  bool overBudget = false;
  try {
    {
      TGeneralLock lock(*this);
      for (auto* ext : {static_cast<TkztWSExtension_Base*>(&GetExtensions().PerMessage_Deflate()),
                        static_cast<TkztWSExtension_Base*>(&GetExtensions().DeflateFrame())})
        ext->MaxDecompressedSize = std::min(cap, room);
      GetExtensions().ReadStream(APayload);
    }
    if (!TakeBudget(APayload.size())) {
      overBudget = true;
      throw EkztDecompressionTooBig("no memory left for messages now");
    }
  } catch (const EDecompressionError& e) {
    // The inflate history is lost with the failure: nothing later on this
    // connection could be read, so it is closed.
    const bool tooBig = dynamic_cast<const EkztDecompressionTooBig*>(&e) != nullptr;
    TBytes().swap(APayload);
    DoClose(Format("Error Deflating Frame: %s", e.what()), !tooBig ? kztCloseInvalidData
                                                           : overBudget || budgetBound
                                                               ? kztCloseTryAgainLater
                                                               : kztCloseMessageTooBig);
    return false;
  } catch (const TkztWSException&) {
    throw;
  } catch (const std::exception& e) {
    DoClose(Format("Error Deflating Frame: %s", e.what()), kztCloseInvalidData);
    return false;
  }
  return true;
}

bool TkztWSConnection_Base_Indy::DeliverMessage(TOpcode AOpCode, TBytes&& APayload,
                                                bool ACompressed, bool AValidated) {
  if (ACompressed && !Decompress(APayload)) return false;
  TBytesStream stream(std::move(APayload));
  LogReceivedFrame(AOpCode, stream);
  stream.SetPosition(0);
  if (AOpCode == opText) {
    std::string text;
    if (AValidated && !ACompressed)
      text.assign(reinterpret_cast<const char*>(stream.Bytes().data()), stream.Bytes().size());
    else if (!DecodeUTF8(stream.Bytes(), text))
      return false;
    // The text holds the message now: the bytes go before it is handed on.
    stream.Clear();
    if (Stopped()) return false;
    DoMessage(text);
  } else {
    if (Stopped()) return false;
    DoBinary(stream);
  }
  return !Stopped();
}

namespace {

std::atomic<size_t> GThreadsHoldingSpareText{0};

// The text area a thread kept from its last message.
struct TSpareText {
  std::string Text;
  bool Held = false;  // Text holds an allocation, counted in GThreadsHoldingSpareText
  bool Lent = false;  // Text holds the message a handler is being given
  ~TSpareText() {
    Lent = false;
    Release();
  }
  // A lent area stays: the handler still reads it. It is counted again once
  // it comes back.
  void Release() {
    if (Lent) return;
    std::string().swap(Text);
    Count();
  }
  // Held follows whether Text holds an allocation.
  void Count() {
    const bool held = Text.capacity() > std::string().capacity();
    if (held == Held) return;
    Held = held;
    if (held)
      GThreadsHoldingSpareText.fetch_add(1, std::memory_order_relaxed);
    else
      GThreadsHoldingSpareText.fetch_sub(1, std::memory_order_relaxed);
  }
};

thread_local TSpareText tSpareText;

// Lends the thread's text area to one message, in place, and takes it back
// afterwards, also when the handler throws. A handler that delivers another
// message on the same thread finds the area lent and uses an area of its own,
// freed when that message is done.
class TSpareTextLoan {
 public:
  TSpareTextLoan() : FBorrowed(!tSpareText.Lent), FText(FBorrowed ? tSpareText.Text : FOwn) {
    tSpareText.Lent = true;
  }
  ~TSpareTextLoan() {
    if (!FBorrowed) return;
    tSpareText.Lent = false;
    if (FText.capacity() > TkztWSConnection_Base_Indy::SpareTextCapacity)
      std::string().swap(FText);
    else
      FText.clear();
    tSpareText.Count();
  }
  TSpareTextLoan(const TSpareTextLoan&) = delete;
  TSpareTextLoan& operator=(const TSpareTextLoan&) = delete;
  std::string& Text() { return FText; }

 private:
  const bool FBorrowed;  // FText is the thread's area, not FOwn
  std::string FOwn;
  std::string& FText;
};

}  // namespace

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::ThreadHoldsSpareText() {
  return tSpareText.Held;
}

void TkztWSConnection_Base_Indy::ReleaseThreadSpareText() {
  tSpareText.Release();
}

size_t TkztWSConnection_Base_Indy::ThreadsHoldingSpareText() {
  return GThreadsHoldingSpareText.load(std::memory_order_relaxed);
}

namespace {

std::atomic<size_t> GThreadsHoldingReceiveArea{0};

// The receive area a thread keeps, counted in GThreadsHoldingReceiveArea.
struct TReceiveArea {
  std::unique_ptr<uint8_t[]> Area;
  ~TReceiveArea() { Release(); }
  void Release() {
    if (!Area) return;
    Area.reset();
    GThreadsHoldingReceiveArea.fetch_sub(1, std::memory_order_relaxed);
  }
};

thread_local TReceiveArea tReceiveArea;

}  // namespace

KZT_HOT_PATH uint8_t* TkztWSConnection_Base_Indy::ThreadReceiveArea() {
  if (!tReceiveArea.Area) [[unlikely]] {
    tReceiveArea.Area = std::make_unique_for_overwrite<uint8_t[]>(ReadChunkSize);
    GThreadsHoldingReceiveArea.fetch_add(1, std::memory_order_relaxed);
  }
  return tReceiveArea.Area.get();
}

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::ThreadHoldsReceiveArea() {
  return tReceiveArea.Area != nullptr;
}

void TkztWSConnection_Base_Indy::ReleaseThreadReceiveArea() {
  tReceiveArea.Release();
}

size_t TkztWSConnection_Base_Indy::ThreadsHoldingReceiveArea() {
  return GThreadsHoldingReceiveArea.load(std::memory_order_relaxed);
}

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::DeliverTextView(const TkztWSFrame& AFrame) {
  // A whole uncompressed message: the extensions learn it is not compressed.
  GetExtensions().DecodeHeader(0x00);
  TSpareTextLoan loan;
  std::string& text = loan.Text();
  text.assign(reinterpret_cast<const char*>(AFrame.View.data()), AFrame.View.size());
  auto* bytes = reinterpret_cast<uint8_t*>(text.data());
  // Unmasked and, when all ASCII, known valid in the same pass.
  if (!kztMaskBytesASCII(bytes, text.size(), AFrame.ViewMasked ? &AFrame.Key : nullptr) &&
      !kztIsValidUTF8(bytes, text.size())) {
    if (ValidateUTF8) {
      DoClose("Invalid UTF8 message", kztCloseInvalidData);
      return false;
    }
    text = kztUTF8BytesToString(TBytes(text.begin(), text.end()));
  }
  if (Stopped()) return false;
  DoMessage(text);
  return !Stopped();
}

bool TkztWSConnection_Base_Indy::DeliverFragment(TOpcode AOpCode, const TBytes& APayload,
                                                 bool AMore) {
  if (Stopped()) return false;
  TBytesStream stream(APayload);
  DoFragmented(stream, AOpCode, AMore);
  return !Stopped();
}

}  // namespace kzt
