// WebSocket compression extensions: "permessage-deflate" (RFC 7692) and the
// older "x-webkit-deflate-frame". Negotiation texts for the
// Sec-WebSocket-Extensions header, the RSV1 flag and the compression of whole
// message payloads with raw deflate streams.
//
// The codecs do no I/O: the frame reader and writer hand them a payload and
// get the converted payload back. Each extension keeps one deflate stream for
// the messages this side sends and one inflate stream for the messages the
// peer sends, so context takeover costs nothing per message.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/IdZLibExceptions.h"
#include "platform/SysUtils.h"

namespace kzt {

enum TwsApplicationMode { appNone, appServer, appClient };

// Default cap on the size of one decompressed message.
inline constexpr int64_t kztDefaultMaxDecompressedSize = int64_t(64) * 1024 * 1024;

// A message that inflates beyond MaxDecompressedSize. Its own kind, so that a
// reader tells "too big" (close 1009) from corrupt data (close 1007) without
// reading the text; the text stays zlib's memory-error report.
KZT_DECLARE_EXCEPTION(EkztDecompressionTooBig, EDecompressionError);

class TkztDeflater;  // zlib stream wrappers, defined in the .cpp
class TkztInflater;

class TkztWSExtension_Base {
 public:
  TkztWSExtension_Base();
  virtual ~TkztWSExtension_Base();
  TkztWSExtension_Base(const TkztWSExtension_Base&) = delete;
  TkztWSExtension_Base& operator=(const TkztWSExtension_Base&) = delete;

  virtual void Assign(const TkztWSExtension_Base& Source);
  // True when Assign from Source would change none of this object's settings.
  virtual bool SameSettings(const TkztWSExtension_Base& Source) const;
  // "Sec-WebSocket-Extensions: " and the offer (client) or answer (server).
  virtual std::string GetHeaderExtension();
  // True when this extension accepts one item of a received header value.
  virtual bool DecodeExtension(const std::string& Item);
  // Records RSV1 of the first byte of a received frame.
  virtual void DecodeHeader(uint8_t FirstByte);
  // Sets RSV1 in the first byte of a frame to send.
  virtual void EncodeHeader(uint8_t& FirstByte);
  virtual std::string GetName() const = 0;

  // Compresses one whole message payload into Out (replaced).
  virtual void Compress(std::span<const uint8_t> In, TBytes& Out) = 0;
  // Decompresses one whole message payload into Out (replaced). Raises
  // EDecompressionError on corrupt data or when the result would exceed
  // MaxDecompressedSize.
  virtual void Decompress(std::span<const uint8_t> In, TBytes& Out) = 0;

  bool GetMessageCompressed() const { return FMessageCompressed; }
  // Frees both compression streams of a connection that has ended.
  void ReleaseStreams();

  bool Active = false;   // negotiated on this connection
  bool Enabled = false;  // may be offered (client) or accepted (server)
  TwsApplicationMode Mode = appNone;
  // Largest decompressed message accepted; bounds the memory a peer's
  // payload can make us take.
  int64_t MaxDecompressedSize = kztDefaultMaxDecompressedSize;

 protected:
  std::string FHeaderExtension;
  bool FMessageCompressed = false;
  std::unique_ptr<TkztDeflater> FDefStream;  // this side's messages
  std::unique_ptr<TkztInflater> FInfStream;  // the peer's messages
};

class TkztWSExtension_DeflateFrame : public TkztWSExtension_Base {
 public:
  TkztWSExtension_DeflateFrame();
  ~TkztWSExtension_DeflateFrame() override;

  void Assign(const TkztWSExtension_Base& Source) override;
  bool SameSettings(const TkztWSExtension_Base& Source) const override;
  bool DecodeExtension(const std::string& Item) override;
  std::string GetName() const override;
  void Compress(std::span<const uint8_t> In, TBytes& Out) override;
  void Decompress(std::span<const uint8_t> In, TBytes& Out) override;

  int32_t GetWindowBits() const { return FWindowBits; }
  // Raises "Invalid Value for WindowBits %d" outside 8 to 15.
  void SetWindowBits(int32_t Value);
  bool MessageCompressed() const { return FMessageCompressed; }

 private:
  int32_t FWindowBits = 15;
};

class TkztWSExtension_PerMessage_Deflate : public TkztWSExtension_Base {
 public:
  TkztWSExtension_PerMessage_Deflate();
  ~TkztWSExtension_PerMessage_Deflate() override;

  void Assign(const TkztWSExtension_Base& Source) override;
  bool SameSettings(const TkztWSExtension_Base& Source) const override;
  std::string GetHeaderExtension() override;
  bool DecodeExtension(const std::string& Item) override;
  std::string GetName() const override;
  void Compress(std::span<const uint8_t> In, TBytes& Out) override;
  void Decompress(std::span<const uint8_t> In, TBytes& Out) override;

  bool MessageCompressed() const { return FMessageCompressed; }
  // False when the negotiation holds our compressor to an 8-bit window,
  // which zlib cannot produce: our messages then go uncompressed (RFC 7692
  // lets any message go so) while the peer's are still inflated.
  bool SendsCompressed() const { return !FSendUncompressed; }

  int32_t GetServerMaxWindowBits() const { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int32_t Value);
  int32_t GetClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int32_t Value);
  // Text forms used for a peer's values; a non-number raises EConvertError.
  void SetServerMaxWindowBits(const std::string& Value);
  void SetClientMaxWindowBits(const std::string& Value);

  bool ServerNoContextTakeOver = false;
  bool ClientNoContextTakeOver = false;
  int32_t MemLevel = 9;

 private:
  int32_t OwnWindowBits() const;
  bool OwnNoContextTakeOver() const;

  int32_t FServerMaxWindowBits = 15;
  int32_t FClientMaxWindowBits = 15;
  bool FSendUncompressed = false;
  // What the negotiation allows the peer's compressor: its window (15 unless
  // it agreed to less) and whether it promised to drop its context.
  int32_t FPeerWindowBits = 15;
  bool FPeerNoContextTakeOver = false;
};

// The extensions of a component or a connection. Each extension object is
// made on first use: a connection whose settings are those of a new object
// (nothing enabled) holds none until something asks for one.
class TkztWSExtensions {
 public:
  TkztWSExtensions();
  ~TkztWSExtensions();
  TkztWSExtensions(const TkztWSExtensions&) = delete;
  TkztWSExtensions& operator=(const TkztWSExtensions&) = delete;

  void Assign(const TkztWSExtensions& Source);

  TwsApplicationMode GetMode() const { return FMode; }
  void SetMode(TwsApplicationMode Value);

  // Adds the offer (client) or the answer (server) lines.
  void WriteHeader(std::vector<std::string>& Lines);
  // Parses a received Sec-WebSocket-Extensions value (offer or answer).
  void DecodeExtensions(const std::string& Value);
  void DecodeHeader(uint8_t FirstByte);
  void EncodeHeader(uint8_t& FirstByte);
  // Names of the active extensions.
  std::vector<std::string> List() const;

  // Payload replaced in place; empty payloads are left alone.
  void WriteStream(TBytes& Data);
  void ReadStream(TBytes& Data);
  // The same without touching the input; Out is replaced. Return False (Out
  // untouched) when no extension applies to this message.
  bool Compress(std::span<const uint8_t> In, TBytes& Out);
  bool Decompress(std::span<const uint8_t> In, TBytes& Out);

  bool ExtensionNegotiated() const { return FExtensionNegotiated; }
  // Frees the compression streams of every extension (a connection that has ended).
  void ReleaseStreams();
  bool Compression() const {
    const auto* frame = FDeflateFrame.load(std::memory_order_acquire);
    const auto* message = FPerMessage_Deflate.load(std::memory_order_acquire);
    return (frame && frame->Active) || (message && message->Active);
  }
  // Made on first use, from any thread.
  TkztWSExtension_DeflateFrame& DeflateFrame() { return Made(FDeflateFrame); }
  TkztWSExtension_PerMessage_Deflate& PerMessage_Deflate() { return Made(FPerMessage_Deflate); }
  const TkztWSExtension_DeflateFrame& DeflateFrame() const { return Made(FDeflateFrame); }
  const TkztWSExtension_PerMessage_Deflate& PerMessage_Deflate() const {
    return Made(FPerMessage_Deflate);
  }

 private:
  // The extension in ASlot, made with this list's mode when there is none yet.
  template <class T>
  T& Made(std::atomic<T*>& ASlot) const;
  // Copies ASource (nullptr: never made, so a new object's settings) into
  // ASlot; an extension not made yet stays so when those are a new one's.
  template <class T>
  void AssignOne(std::atomic<T*>& ASlot, const T* ASource, TwsApplicationMode ASourceMode);

  bool FExtensionNegotiated = false;
  TwsApplicationMode FMode = appNone;
  // Set once (null to an object) by a compare-exchange, never replaced, freed
  // with the list.
  mutable std::atomic<TkztWSExtension_DeflateFrame*> FDeflateFrame{nullptr};
  mutable std::atomic<TkztWSExtension_PerMessage_Deflate*> FPerMessage_Deflate{nullptr};
};

}  // namespace kzt
