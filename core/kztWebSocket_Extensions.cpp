/*
 * Negotiates and runs two WebSocket compression extensions, permessage-deflate and
 * x-webkit-deflate-frame, on raw zlib streams. TkztWSExtensions keeps a slot for each, filled on
 * first use, and hands headers and payloads to the one that is Active. DecodeExtensions must run
 * first because it sets Active and the window sizes; for incoming data DecodeHeader must then
 * precede Decompress, since it records the bit that tells whether to inflate. Streams are made by
 * the first message that needs them and carry history from one message to the next, so messages
 * have to pass in wire order until ReleaseStreams drops them.
 */
#include "core/kztWebSocket_Extensions.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Classes_SyncObjs.h"

namespace kzt {

namespace {

// The deflater cuts these bytes from the end of a message and the inflater feeds them back in.
constexpr uint8_t kSyncTail[4] = {0x00, 0x00, 0xFF, 0xFF};

std::string ZLibErrorText(int Code) {
  return "ZLib Error (" + std::to_string(Code) + ")";
}

[[noreturn]] void RaiseCompression(int Code) {
  throw ECompressionError(ZLibErrorText(Code));
}
[[noreturn]] void RaiseDecompression(int Code) {
  throw EDecompressionError(ZLibErrorText(Code));
}

// Window bits are a base-two exponent: 8 stands for 256 bytes of history and 15 for 32768.
void CheckWindowBits(int32_t Value) {
  if (Value < 8 || Value > 15)
    throw Exception("Invalid Value for WindowBits " + std::to_string(Value));
}

std::string LowerCase(std::string S) {
  // A plain char above 127 may be negative, which tolower does not accept, hence the cast.
  for (char& c : S) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

// Only S is folded, so Sub must be given in lower case.
bool ContainsText(const std::string& S, const char* Sub) {
  return LowerCase(S).find(Sub) != std::string::npos;
}

int32_t StrToInt(const std::string& S) {
  const std::string Bad = "'" + S + "' is not a valid integer value";
  // Eleven characters hold a sign and ten digits, as in -2147483648. Eleven digits such as
  // 99999999999 also pass here, still fit int64_t, and are turned away by the range test at the
  // end.
  if (S.empty() || S.size() > 11) throw EConvertError(Bad);
  size_t i = 0;
  bool Negative = false;
  if (S[0] == '-' || S[0] == '+') {
    Negative = S[0] == '-';
    i = 1;
  }
  if (i == S.size()) throw EConvertError(Bad);
  int64_t V = 0;
  for (; i < S.size(); ++i) {
    if (S[i] < '0' || S[i] > '9') throw EConvertError(Bad);
    V = V * 10 + (S[i] - '0');
  }
  if (Negative) V = -V;
  if (V < INT32_MIN || V > INT32_MAX) throw EConvertError(Bad);
  return static_cast<int32_t>(V);
}

// A parameter value may come as a token or as a quoted string.
std::string Unquote(const std::string& S) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (S.size() >= 2 && S.front() == '"' && S.back() == '"') return S.substr(1, S.size() - 2);
  return S;
}

// zlib refuses raw deflate with an 8-bit window; a 9-bit compressor is what
// negotiation must settle for.
int32_t CompressorBits(int32_t Bits) {
  return std::max(Bits, 9);
}

}  // namespace

// One raw deflate stream kept across the messages of one direction. Each
// message ends with a sync flush, whose empty stored block (00 00 FF FF) is
// left off the wire.
class TkztDeflater {
 public:
  TkztDeflater(int Level, int WindowBits, int MemLevel) {
    // Zeroed allocator fields make zlib use its own malloc and free.
    std::memset(&FStream, 0, sizeof(FStream));
    // Negative window bits select raw deflate, without the zlib header and checksum.
    int rc = deflateInit2(&FStream, Level, Z_DEFLATED, -WindowBits, MemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) RaiseCompression(rc);
  }
  ~TkztDeflater() { deflateEnd(&FStream); }
  // A copied z_stream would share zlib's internal state, and both destructors would end it.
  TkztDeflater(const TkztDeflater&) = delete;
  TkztDeflater& operator=(const TkztDeflater&) = delete;

  void Compress(std::span<const uint8_t> In, TBytes& Out, bool KeepContext) {
    // Without context takeover each message must start with an empty window. A stream that has not
    // been used yet is already in that state and needs no reset.
    if (!KeepContext && FUsed) {
      int rc = deflateReset(&FStream);
      if (rc != Z_OK) RaiseCompression(rc);
    }
    FUsed = true;
    size_t Used = 0;
    // deflateBound sizes the usual case in one step, with 16 spare bytes for the flush marker. It
    // is only a starting size: the loop doubles the buffer whenever it fills up.
    Out.resize(deflateBound(&FStream, In.size()) + 16);
    FStream.next_in = const_cast<Bytef*>(In.data());
    FStream.avail_in = static_cast<uInt>(In.size());
    for (;;) {
      if (Used == Out.size()) Out.resize(Out.size() * 2);
      // zlib counts room in a uInt, which can be narrower than size_t, so larger buffers are
      // offered in slices.
      size_t Room = std::min<size_t>(Out.size() - Used, UINT_MAX);
      FStream.next_out = Out.data() + Used;
      FStream.avail_out = static_cast<uInt>(Room);
      int rc = deflate(&FStream, Z_SYNC_FLUSH);
      Used += Room - FStream.avail_out;
      if (rc != Z_OK && rc != Z_BUF_ERROR) RaiseCompression(rc);
      // Room left over means zlib has handed out everything it held. With none left more may be
      // pending, so the loop goes round again. Z_BUF_ERROR only says that no progress was
      // possible, and is no failure here.
      if (FStream.avail_out != 0) break;
    }
    if (Used >= 4 && std::memcmp(Out.data() + Used - 4, kSyncTail, 4) == 0) Used -= 4;
    Out.resize(Used);
  }

 private:
  z_stream FStream;
  bool FUsed = false;
};

// One raw inflate stream kept across the messages of one direction. A peer
// that ends its stream with a final block starts a new one next message; the
// window is carried over so its context takeover still works.
class TkztInflater {
 public:
  explicit TkztInflater(int WindowBits) {
    std::memset(&FStream, 0, sizeof(FStream));
    int rc = inflateInit2(&FStream, -WindowBits);
    if (rc != Z_OK) RaiseDecompression(rc);
  }
  ~TkztInflater() { inflateEnd(&FStream); }
  TkztInflater(const TkztInflater&) = delete;
  TkztInflater& operator=(const TkztInflater&) = delete;

  void Decompress(std::span<const uint8_t> In, TBytes& Out, int64_t Cap, bool KeepContext) {
    // One byte more than allowed, so that reaching Limit proves the message too big. With Cap 10
    // the Limit is 11: ten bytes pass and the eleventh throws. A Cap of zero or less leaves room
    // for an empty result only.
    const size_t Limit = static_cast<size_t>(std::max<int64_t>(Cap, 0)) + 1;
    size_t Used = 0;
    // Guesses a fourfold expansion, but at least 4096 bytes: 3000 bytes in give 12000, 100 give
    // 4096. Limit caps both, so a small Cap also keeps the buffer small.
    Out.resize(std::min(Limit, std::max<size_t>(In.size() * 4, 4096)));
    bool Ended = Feed(In.data(), In.size(), Out, Used, Limit);
    // The sender left these four bytes off. Without them inflate would still be waiting for the
    // length of the empty stored block and would take the first bytes of the next message for it.
    // A stream that has already ended needs no tail.
    if (!Ended) Ended = Feed(kSyncTail, sizeof(kSyncTail), Out, Used, Limit);
    Out.resize(Used);
    if (Ended) Restart(KeepContext);
  }

 private:
  // Inflates one input run; True when the peer's deflate stream ended.
  bool Feed(const uint8_t* Data, size_t Size, TBytes& Out, size_t& Used, size_t Limit) {
    FStream.next_in = const_cast<Bytef*>(Data);
    FStream.avail_in = static_cast<uInt>(Size);
    for (;;) {
      if (Used == Out.size()) {
        if (Out.size() >= Limit) throw EkztDecompressionTooBig(ZLibErrorText(Z_MEM_ERROR));
        // Doubling stops at Limit, so a message that expands hugely cannot make the buffer outgrow
        // the cap.
        Out.resize(std::min(Limit, Out.size() * 2));
      }
      size_t Room = std::min<size_t>(Out.size() - Used, UINT_MAX);
      FStream.next_out = Out.data() + Used;
      FStream.avail_out = static_cast<uInt>(Room);
      int rc = inflate(&FStream, Z_NO_FLUSH);
      Used += Room - FStream.avail_out;
      if (Used >= Limit) throw EkztDecompressionTooBig(ZLibErrorText(Z_MEM_ERROR));
      switch (rc) {
        case Z_STREAM_END:
          return true;
        case Z_OK:
          // All input is taken and room remains, so nothing more can come out of this run. If the
          // output was filled exactly, inflate may still hold bytes and has to be called again.
          if (FStream.avail_in == 0 && FStream.avail_out != 0) return false;
          break;
        case Z_BUF_ERROR:
          // No progress possible: either the output was exactly full (room
          // is made above) or the input is used up.
          if (FStream.avail_out != 0) return false;
          break;
        default:
          RaiseDecompression(rc);
      }
    }
  }

  void Restart(bool KeepContext) {
    uint8_t Window[32768];
    uInt Length = 0;
    // inflateReset forgets the history, so it is read out before the reset and put back after it.
    // The array holds 32768 bytes, the largest window there is. If reading fails, the stream
    // restarts with no history.
    if (KeepContext && inflateGetDictionary(&FStream, Window, &Length) != Z_OK) Length = 0;
    int rc = inflateReset(&FStream);
    if (rc == Z_OK && Length > 0) rc = inflateSetDictionary(&FStream, Window, Length);
    if (rc != Z_OK) RaiseDecompression(rc);
  }

  z_stream FStream;
};

// ---------------------------------------------------------------------------

TkztWSExtension_Base::TkztWSExtension_Base() = default;
TkztWSExtension_Base::~TkztWSExtension_Base() = default;

bool TkztWSExtension_Base::SameSettings(const TkztWSExtension_Base& Source) const {
  return Enabled == Source.Enabled && MaxDecompressedSize == Source.MaxDecompressedSize;
}

// Copies settings only: the streams and the recorded compression flag of this object stay
// untouched.
void TkztWSExtension_Base::Assign(const TkztWSExtension_Base& Source) {
  Enabled = Source.Enabled;
  MaxDecompressedSize = Source.MaxDecompressedSize;
}

// The next Compress or Decompress makes a new stream with an empty window and reads the window
// bits afresh.
void TkztWSExtension_Base::ReleaseStreams() {
  FDefStream.reset();
  FInfStream.reset();
}

std::string TkztWSExtension_Base::GetHeaderExtension() {
  return "Sec-WebSocket-Extensions: " + FHeaderExtension;
}

bool TkztWSExtension_Base::DecodeExtension(const std::string&) {
  return false;
}

// Bit 0x40 is RSV1: a first byte of 0xC1 marks a compressed text message, 0x81 a plain one. Each
// call overwrites the flag, so the last byte passed in decides what Decompress does.
void TkztWSExtension_Base::DecodeHeader(uint8_t FirstByte) {
  FMessageCompressed = (FirstByte & 0x40) != 0;
}

void TkztWSExtension_Base::EncodeHeader(uint8_t& FirstByte) {
  FirstByte |= 0x40;
}

// ---------------------------------------------------------------------------

TkztWSExtension_DeflateFrame::TkztWSExtension_DeflateFrame() {
  FHeaderExtension = "x-webkit-deflate-frame";
}
TkztWSExtension_DeflateFrame::~TkztWSExtension_DeflateFrame() = default;

bool TkztWSExtension_DeflateFrame::SameSettings(const TkztWSExtension_Base& Source) const {
  auto* S = dynamic_cast<const TkztWSExtension_DeflateFrame*>(&Source);
  // When Source is of another type, only the base settings are compared.
  return TkztWSExtension_Base::SameSettings(Source) &&
         (!S || (Mode == S->Mode && FWindowBits == S->FWindowBits));
}

void TkztWSExtension_DeflateFrame::Assign(const TkztWSExtension_Base& Source) {
  TkztWSExtension_Base::Assign(Source);
  if (auto* S = dynamic_cast<const TkztWSExtension_DeflateFrame*>(&Source)) {
    Mode = S->Mode;
    SetWindowBits(S->FWindowBits);
  }
}

std::string TkztWSExtension_DeflateFrame::GetName() const {
  return "x-webkit-deflate-frame";
}

bool TkztWSExtension_DeflateFrame::DecodeExtension(const std::string& Item) {
  // Matches the name anywhere in the item, in any letter case, and reads no parameters.
  return ContainsText(Item, "x-webkit-deflate-frame");
}

void TkztWSExtension_DeflateFrame::SetWindowBits(int32_t Value) {
  CheckWindowBits(Value);
  FWindowBits = Value;
}

void TkztWSExtension_DeflateFrame::Compress(std::span<const uint8_t> In, TBytes& Out) {
  // The window size is read only here, so a later SetWindowBits has no effect until the streams
  // are released. Memory level 1 is zlib's smallest.
  if (!FDefStream)
    FDefStream =
        std::make_unique<TkztDeflater>(Z_DEFAULT_COMPRESSION, CompressorBits(FWindowBits), 1);
  // Context is always kept: each message may refer back to the ones before it.
  FDefStream->Compress(In, Out, true);
}

void TkztWSExtension_DeflateFrame::Decompress(std::span<const uint8_t> In, TBytes& Out) {
  // Nothing in this extension's negotiation bounds the peer's window, so
  // inflate with the largest one.
  if (!FInfStream) FInfStream = std::make_unique<TkztInflater>(15);
  try {
    FInfStream->Decompress(In, Out, MaxDecompressedSize, true);
  } catch (...) {
    FInfStream.reset();  // its state is undefined after a failure
    throw;
  }
}

// ---------------------------------------------------------------------------

TkztWSExtension_PerMessage_Deflate::TkztWSExtension_PerMessage_Deflate() {
  FHeaderExtension = "permessage-deflate";
}
TkztWSExtension_PerMessage_Deflate::~TkztWSExtension_PerMessage_Deflate() = default;

bool TkztWSExtension_PerMessage_Deflate::SameSettings(const TkztWSExtension_Base& Source) const {
  auto* S = dynamic_cast<const TkztWSExtension_PerMessage_Deflate*>(&Source);
  return TkztWSExtension_Base::SameSettings(Source) &&
         (!S || (Mode == S->Mode && FServerMaxWindowBits == S->FServerMaxWindowBits &&
                 ServerNoContextTakeOver == S->ServerNoContextTakeOver &&
                 FClientMaxWindowBits == S->FClientMaxWindowBits &&
                 ClientNoContextTakeOver == S->ClientNoContextTakeOver && MemLevel == S->MemLevel));
}

void TkztWSExtension_PerMessage_Deflate::Assign(const TkztWSExtension_Base& Source) {
  TkztWSExtension_Base::Assign(Source);
  if (auto* S = dynamic_cast<const TkztWSExtension_PerMessage_Deflate*>(&Source)) {
    Mode = S->Mode;
    SetServerMaxWindowBits(S->FServerMaxWindowBits);
    ServerNoContextTakeOver = S->ServerNoContextTakeOver;
    SetClientMaxWindowBits(S->FClientMaxWindowBits);
    ClientNoContextTakeOver = S->ClientNoContextTakeOver;
    MemLevel = S->MemLevel;
  }
}

std::string TkztWSExtension_PerMessage_Deflate::GetName() const {
  // A client's name already ends in the bare window parameter, so that GetHeaderExtension can
  // append a value to it directly.
  return Mode == appClient ? "permessage-deflate; client_max_window_bits" : "permessage-deflate";
}

void TkztWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int32_t Value) {
  CheckWindowBits(Value);
  FServerMaxWindowBits = Value;
}

void TkztWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int32_t Value) {
  CheckWindowBits(Value);
  FClientMaxWindowBits = Value;
}

void TkztWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(const std::string& Value) {
  SetServerMaxWindowBits(StrToInt(Value));
}

void TkztWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(const std::string& Value) {
  SetClientMaxWindowBits(StrToInt(Value));
}

// A client builds its offer anew from the current settings on each call. With 12 client window
// bits and the rest at 15 and off, it reads "permessage-deflate; client_max_window_bits=12".
std::string TkztWSExtension_PerMessage_Deflate::GetHeaderExtension() {
  if (Mode == appClient) {
    // One client_max_window_bits parameter only: a repeated parameter makes
    // a conforming server decline the whole offer.
    std::string S = GetName();
    // A setting of 8 is offered as 9, the smallest window our compressor can work with.
    if (FClientMaxWindowBits != 15) S += "=" + std::to_string(CompressorBits(FClientMaxWindowBits));
    if (ClientNoContextTakeOver) S += ";client_no_context_takeover";
    if (FServerMaxWindowBits != 15)
      S += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
    if (ServerNoContextTakeOver) S += ";server_no_context_takeover";
    FHeaderExtension = S;
  }
  // Outside client mode this sends the answer that DecodeExtension stored when it accepted an
  // item.
  return TkztWSExtension_Base::GetHeaderExtension();
}

// Reads one offered or answered item, takes its parameters over into the settings and builds the
// matching answer. On a server, "permessage-deflate;client_max_window_bits=10" sets the client
// bits to 10, is echoed as it stands, and makes the inflater use a 10-bit window.
bool TkztWSExtension_PerMessage_Deflate::DecodeExtension(const std::string& Item) {
  if (!ContainsText(Item, "permessage-deflate")) return false;
  // A declined item leaves the settings as they were, for the next item.
  const int32_t SavedServerBits = FServerMaxWindowBits, SavedClientBits = FClientMaxWindowBits;
  const bool SavedServerNoContext = ServerNoContextTakeOver,
             SavedClientNoContext = ClientNoContextTakeOver;
  bool ClientBitsSet = false, ServerBitsSet = false;
  bool ClientNoContextSeen = false, ServerNoContextSeen = false;
  std::string Answer = "permessage-deflate";
  for (const std::string& Part : kztSplitList(Item, ';')) {
    const size_t Eq = Part.find('=');
    const std::string Name =
        Eq == std::string::npos ? Part : std::string(kztTrim(std::string_view(Part).substr(0, Eq)));
    const std::string Value =
        Eq == std::string::npos
            ? ""
            : Unquote(std::string(kztTrim(std::string_view(Part).substr(Eq + 1))));
    if (Eq != std::string::npos && Name == "client_max_window_bits") {
      SetClientMaxWindowBits(Value);
      Answer += ";client_max_window_bits=" + std::to_string(FClientMaxWindowBits);
      ClientBitsSet = true;
    } else if (Part == "client_max_window_bits") {
      // Without a value the peer leaves the choice open, so the answer names our own setting.
      Answer += ";client_max_window_bits=" + std::to_string(FClientMaxWindowBits);
      ClientBitsSet = true;
    } else if (Part == "client_no_context_takeover") {
      Answer += ";client_no_context_takeover";
      ClientNoContextTakeOver = true;
      ClientNoContextSeen = true;
    } else if (Eq != std::string::npos && Name == "server_max_window_bits") {
      SetServerMaxWindowBits(Value);
      Answer += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
      ServerBitsSet = true;
    } else if (Part == "server_max_window_bits") {
      Answer += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
      ServerBitsSet = true;
    } else if (Part == "server_no_context_takeover") {
      Answer += ";server_no_context_takeover";
      ServerNoContextTakeOver = true;
      ServerNoContextSeen = true;
    }
  }
  // "Own" is the direction we compress: the client_ parameter for a client, the server_ parameter
  // otherwise.
  const bool OwnBitsSet = Mode == appClient ? ClientBitsSet : ServerBitsSet;
  // Our compressor cannot honour an 8-bit window. A server declines such an
  // offer; a client cannot decline an accepted answer, so it accepts it and
  // sends its own messages uncompressed.
  FSendUncompressed = Mode == appClient && OwnBitsSet && OwnWindowBits() == 8;
  // The loop above has already overwritten the settings, so they are put back before declining.
  // Otherwise the next item would be judged by the values of this one.
  if (OwnBitsSet && OwnWindowBits() == 8 && !FSendUncompressed) {
    FServerMaxWindowBits = SavedServerBits;
    FClientMaxWindowBits = SavedClientBits;
    ServerNoContextTakeOver = SavedServerNoContext;
    ClientNoContextTakeOver = SavedClientNoContext;
    return false;
  }
  // The peer is bound only by what this item says, not by our own settings.
  FPeerWindowBits = Mode == appClient ? (ServerBitsSet ? FServerMaxWindowBits : 15)
                                      : (ClientBitsSet ? FClientMaxWindowBits : 15);
  // If the peer has not promised to drop its context, the inflater must keep the history, because
  // later messages may refer to it.
  FPeerNoContextTakeOver = Mode == appClient ? ServerNoContextSeen : ClientNoContextSeen;
  FHeaderExtension = Answer;
  return true;
}

// Gives the limit on our compressor; the limit on the peer's is kept apart in FPeerWindowBits.
int32_t TkztWSExtension_PerMessage_Deflate::OwnWindowBits() const {
  return Mode == appClient ? FClientMaxWindowBits : FServerMaxWindowBits;
}

bool TkztWSExtension_PerMessage_Deflate::OwnNoContextTakeOver() const {
  return Mode == appClient ? ClientNoContextTakeOver : ServerNoContextTakeOver;
}

void TkztWSExtension_PerMessage_Deflate::Compress(std::span<const uint8_t> In, TBytes& Out) {
  // The mode decides which side's parameters apply to us, so with appNone there is no window to
  // choose.
  if (Mode == appNone) RaiseCompression(Z_STREAM_ERROR);
  // Level 1 is zlib's fastest. The window is fixed at this point, so negotiation has to be
  // finished before the first message is compressed.
  if (!FDefStream)
    FDefStream = std::make_unique<TkztDeflater>(1, CompressorBits(OwnWindowBits()), MemLevel);
  FDefStream->Compress(In, Out, !OwnNoContextTakeOver());
}

void TkztWSExtension_PerMessage_Deflate::Decompress(std::span<const uint8_t> In, TBytes& Out) {
  if (Mode == appNone) RaiseDecompression(Z_STREAM_ERROR);
  // The window must be at least as large as the peer's, or a reference further back than it
  // reaches would fail as corrupt data.
  if (!FInfStream) FInfStream = std::make_unique<TkztInflater>(FPeerWindowBits);
  try {
    FInfStream->Decompress(In, Out, MaxDecompressedSize, !FPeerNoContextTakeOver);
  } catch (...) {
    // The failure may have come halfway through a message, so the stream cannot be continued; a
    // further call starts a new one.
    FInfStream.reset();
    throw;
  }
}

// ---------------------------------------------------------------------------

TkztWSExtensions::TkztWSExtensions() = default;

// The slots own their objects through raw pointers, and deleting an empty slot does nothing.
TkztWSExtensions::~TkztWSExtensions() {
  delete FDeflateFrame.load(std::memory_order_acquire);
  delete FPerMessage_Deflate.load(std::memory_order_acquire);
}

template <class T>
T& TkztWSExtensions::Made(std::atomic<T*>& ASlot) const {
  return kztMadeOnFirstUse(ASlot, [this] {
    auto made = std::make_unique<T>();
    // SetMode reaches only slots already filled, so an object made later has to pick up the
    // current mode here.
    made->Mode = FMode;
    return made;
  });
}

// The header's accessors use both.
template TkztWSExtension_DeflateFrame& TkztWSExtensions::Made(
    std::atomic<TkztWSExtension_DeflateFrame*>&) const;
// The template body is in this source file, so both instances must be generated here for other
// units to link.
template TkztWSExtension_PerMessage_Deflate& TkztWSExtensions::Made(
    std::atomic<TkztWSExtension_PerMessage_Deflate*>&) const;

template <class T>
void TkztWSExtensions::AssignOne(std::atomic<T*>& ASlot, const T* ASource,
                                 TwsApplicationMode ASourceMode) {
  // An empty source slot stands for default settings in the source's mode. If this side has
  // already made its object, that object is therefore set back to defaults instead of keeping old
  // values.
  T fresh;
  fresh.Mode = ASourceMode;
  const T& source = ASource ? *ASource : fresh;
  if (ASlot.load(std::memory_order_acquire) == nullptr) {
    // If the defaults of an object made now would already equal the source, the slot stays empty.
    // Copying between two sets that never used an extension thus creates nothing.
    T unmade;
    unmade.Mode = FMode;
    if (unmade.SameSettings(source)) return;
  }
  Made(ASlot).Assign(source);
}

void TkztWSExtensions::Assign(const TkztWSExtensions& Source) {
  // The mode goes first: SameSettings compares it, so with the old mode still in place unused
  // slots would look different and be filled.
  SetMode(Source.FMode);
  AssignOne(FDeflateFrame, Source.FDeflateFrame.load(std::memory_order_acquire), Source.FMode);
  AssignOne(FPerMessage_Deflate, Source.FPerMessage_Deflate.load(std::memory_order_acquire),
            Source.FMode);
}

void TkztWSExtensions::SetMode(TwsApplicationMode Value) {
  FMode = Value;
  if (auto* frame = FDeflateFrame.load(std::memory_order_acquire)) frame->Mode = Value;
  if (auto* message = FPerMessage_Deflate.load(std::memory_order_acquire)) message->Mode = Value;
}

void TkztWSExtensions::WriteHeader(std::vector<std::string>& Lines) {
  auto* frame = FDeflateFrame.load(std::memory_order_acquire);
  auto* message = FPerMessage_Deflate.load(std::memory_order_acquire);
  // A client offers what is enabled, each extension on its own header line with permessage-deflate
  // first. Any other mode answers with what negotiation made active.
  if (FMode == appClient) {
    if (message && message->Enabled) Lines.push_back(message->GetHeaderExtension());
    if (frame && frame->Enabled) Lines.push_back(frame->GetHeaderExtension());
  } else {
    if (message && message->Active) Lines.push_back(message->GetHeaderExtension());
    if (frame && frame->Active) Lines.push_back(frame->GetHeaderExtension());
  }
}

// Offers are tried in their order. Given "x-webkit-deflate-frame, permessage-deflate" with both
// enabled, the first item activates the frame extension, the second the message one, and the frame
// extension is then switched off again. Active is not cleared at the start, so a further call adds
// to an earlier result.
void TkztWSExtensions::DecodeExtensions(const std::string& Value) {
  auto* frame = FDeflateFrame.load(std::memory_order_acquire);
  auto* message = FPerMessage_Deflate.load(std::memory_order_acquire);
  // An extension never made is not enabled: it accepts nothing.
  if ((frame && frame->Enabled) || (message && message->Enabled)) {
    for (const std::string& Item : kztSplitList(Value)) {
      // Once an item is accepted, later ones are not decoded, so they cannot overwrite the
      // settings agreed on.
      if (message && message->Enabled && !message->Active)
        message->Active = message->DecodeExtension(Item);
      if (frame && frame->Enabled && !(message && message->Active) && !frame->Active)
        frame->Active = frame->DecodeExtension(Item);
    }
  }
  // Both extensions flag compression with RSV1, so only one may be in use;
  // permessage-deflate is preferred.
  if (message && message->Active && frame) frame->Active = false;
  FExtensionNegotiated = Compression();
}

KZT_HOT_PATH void TkztWSExtensions::DecodeHeader(uint8_t FirstByte) {
  auto* frame = FDeflateFrame.load(std::memory_order_acquire);
  auto* message = FPerMessage_Deflate.load(std::memory_order_acquire);
  if (message && message->Active) message->DecodeHeader(FirstByte);
  if (frame && frame->Active) frame->DecodeHeader(FirstByte);
}

void TkztWSExtensions::EncodeHeader(uint8_t& FirstByte) {
  auto* frame = FDeflateFrame.load(std::memory_order_acquire);
  auto* message = FPerMessage_Deflate.load(std::memory_order_acquire);
  // Uses the same test as Compress. Were the bit set on a message left uncompressed, the peer
  // would try to inflate plain data.
  if (message && message->Active && message->SendsCompressed()) message->EncodeHeader(FirstByte);
  if (frame && frame->Active) frame->EncodeHeader(FirstByte);
}

std::vector<std::string> TkztWSExtensions::List() const {
  const auto* frame = FDeflateFrame.load(std::memory_order_acquire);
  const auto* message = FPerMessage_Deflate.load(std::memory_order_acquire);
  std::vector<std::string> L;
  if (message && message->Active) L.push_back("permessage-deflate");
  if (frame && frame->Active) L.push_back("x-webkit-deflate-frame");
  return L;
}

// Returns true only when Out holds the compressed payload; on false the caller has to send In as
// it is.
bool TkztWSExtensions::Compress(std::span<const uint8_t> In, TBytes& Out) {
  if (In.empty()) return false;
  auto* frame = FDeflateFrame.load(std::memory_order_acquire);
  auto* message = FPerMessage_Deflate.load(std::memory_order_acquire);
  if (message && message->Active) {
    if (!message->SendsCompressed()) return false;
    message->Compress(In, Out);
    return true;
  }
  if (frame && frame->Active) {
    frame->Compress(In, Out);
    return true;
  }
  return false;
}

bool TkztWSExtensions::Decompress(std::span<const uint8_t> In, TBytes& Out) {
  if (In.empty()) return false;
  auto* frame = FDeflateFrame.load(std::memory_order_acquire);
  auto* message = FPerMessage_Deflate.load(std::memory_order_acquire);
  if (message && message->Active) {
    // With the extension active a peer may still send single messages uncompressed; those are
    // reported as false and used unchanged.
    if (!message->MessageCompressed()) return false;
    message->Decompress(In, Out);
    return true;
  }
  if (frame && frame->Active && frame->MessageCompressed()) {
    frame->Decompress(In, Out);
    return true;
  }
  return false;
}

// Drops the zlib state but keeps the objects, their settings and what was negotiated.
void TkztWSExtensions::ReleaseStreams() {
  if (auto* frame = FDeflateFrame.load(std::memory_order_acquire)) frame->ReleaseStreams();
  if (auto* message = FPerMessage_Deflate.load(std::memory_order_acquire))
    message->ReleaseStreams();
}

void TkztWSExtensions::WriteStream(TBytes& Data) {
  TBytes Out;
  // The result goes to a separate buffer and is swapped in only on success, so Data is unchanged
  // when nothing was compressed or an exception is thrown.
  if (Compress(Data, Out)) Data.swap(Out);
}

void TkztWSExtensions::ReadStream(TBytes& Data) {
  TBytes Out;
  // Whether Data is inflated depends on the first byte last given to DecodeHeader, so that call
  // has to come before this one.
  if (Decompress(Data, Out)) Data.swap(Out);
}

}  // namespace kzt
