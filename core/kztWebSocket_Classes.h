// The WebSocket connection model: the state the protocol engine and the
// components share about one peer (close code, negotiated extensions,
// delivery settings, ping stamps, subscriptions, outgoing queues, event
// slots) and the public write, ping, close and disconnect operations. The
// codec classes further down the chain (kztWebSocket_Classes_Indy.h) do the
// framing; this unit only decides what is written and where it goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kztTCP_Classes.h"
#include "core/kztWebSocket_Classes_Queues.h"
#include "core/kztWebSocket_Codec.h"
#include "core/kztWebSocket_Extensions.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

KZT_DECLARE_EXCEPTION(TkztWSException, Exception);

enum TwsSpecification { spRFC6455, spHixie76, spRFC8441 };
// How received fragments reach the application: only whole messages, only
// fragments, or both.
enum TwsFragmentedMessages { frgOnlyBuffer, frgOnlyFragmented, frgAll };
enum TwsStreaming { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };
enum TwsQueueMsgLevels { qmNone, qmLevel0, qmLevel1, qmLevel2 };

class TkztWSConnection;

using TkztWSMessageEvent =
    std::function<void(TkztWSConnection* Connection, const std::string& Text)>;
using TkztWSBinaryEvent = std::function<void(TkztWSConnection* Connection, TMemoryStream& Stream)>;
using TkztWSFragmentedEvent = std::function<void(
    TkztWSConnection* Connection, TMemoryStream& Stream, TOpcode OpCode, bool Continuation)>;
using TkztWSHandshakeEvent =
    std::function<void(TkztWSConnection* Connection, TStringList& Headers)>;
using TkztWSSubscriptionEvent =
    std::function<void(TkztWSConnection* Connection, const std::string& Subscription)>;
using TkztWSUpdateEvent = std::function<void(TkztWSConnection* Connection, int32_t aType)>;

// One queued write.
class TkztQueueObject {
 public:
  TOpcode OpCode = opText;
  std::string Text;
  int32_t Size = 0;  // fragment size
  TwsStreaming Streaming = stmNone;

  // A private copy of the whole source (rewound first); the source itself is
  // left at its end.
  void SetStream(TStream& ASource);
  TMemoryStream* GetStream() const { return FStream.get(); }

 private:
  std::unique_ptr<TMemoryStream> FStream;
};

// An outgoing queue: owns its objects, every operation under its own lock.
class TkztQueueList {
 public:
  void Add(std::unique_ptr<TkztQueueObject> AItem);
  // The oldest item, taken out of the list; none when empty.
  std::unique_ptr<TkztQueueObject> Extract();
  int Count();
  // Frees and removes every item.
  void FreeObjects();

 private:
  std::mutex FLock;
  std::deque<std::unique_ptr<TkztQueueObject>> FItems;  // guarded by FLock
};

class TkztWSQueue {
 public:
  virtual ~TkztWSQueue() = default;
  virtual void Assign(const TkztWSQueue& ASource) { Level = ASource.Level; }
  TwsQueueMsgLevels Level = qmNone;
};

class TkztWSQueueOptions {
 public:
  TkztWSQueueOptions() = default;
  virtual ~TkztWSQueueOptions() = default;
  TkztWSQueueOptions(const TkztWSQueueOptions&) = delete;
  TkztWSQueueOptions& operator=(const TkztWSQueueOptions&) = delete;
  virtual void Assign(const TkztWSQueueOptions& ASource);

  TkztWSQueue& Text() { return FText; }
  TkztWSQueue& Binary() { return FBinary; }
  TkztWSQueue& Ping() { return FPing; }
  const TkztWSQueue& Text() const { return FText; }
  const TkztWSQueue& Binary() const { return FBinary; }
  const TkztWSQueue& Ping() const { return FPing; }
  // Whether any kind of write (text, binary, ping) is queued at all.
  bool Queues() const {
    return FText.Level != qmNone || FBinary.Level != qmNone || FPing.Level != qmNone;
  }

 private:
  // Held in place: every connection carries a copy.
  TkztWSQueue FText, FBinary, FPing;
};

using TkztWSQueueServer_Options = TkztWSQueueOptions;
using TkztWSQueueClient_Options = TkztWSQueueOptions;

// A ping sent and not yet answered.
struct TkztPing {
  TDateTime Date = 0;
  std::string Text;
};

// The error of a binary write to a Server-Sent Events connection.
inline constexpr const char* kztSSEBinaryRefused =
    "Binary data cannot be sent to a Server-Sent Events connection.";

// The outstanding pings, oldest first, and the text of the last pong that
// answered one of them.
class TkztThreadListQueuePings {
 public:
  TkztThreadListQueuePings() = default;
  ~TkztThreadListQueuePings();
  TkztThreadListQueuePings(const TkztThreadListQueuePings&) = delete;
  TkztThreadListQueuePings& operator=(const TkztThreadListQueuePings&) = delete;

  void Add(TkztPing APing);
  bool Empty();
  int Count();
  void Clear();
  // Removes every ping whose text equals AText (a peer may answer only the
  // latest of several) and records AText as the last pong text; False when
  // none matches.
  bool Match(const std::string& AText);
  std::string PongText();
  // The number the next added ping gets; pings are numbered in order.
  uint64_t NextSerial();
  // True when a ping with text AText numbered ASerial or later was answered.
  bool Answered(const std::string& AText, uint64_t ASerial);

 private:
  struct TAnswered {
    uint64_t Serial;
    std::string Text;
  };
  struct TState {
    std::mutex Lock;  // guards the fields below
    // Vectors, not deques: both stay short.
    std::vector<std::pair<uint64_t, TkztPing>> Items;
    std::vector<TAnswered> Answered;  // the latest answered pings
    uint64_t NextSerial = 1;
    std::string PongText;
  };
  static constexpr size_t kAnsweredKept = 64;
  // Every connection has a list, and most never ping: the state is made by
  // the first Add and kept until the list ends. Until then the list reads
  // as empty, numbered from 1, with no pong text.
  TState& MadeState();
  std::atomic<TState*> FState{nullptr};
};

class TkztWSConnection : public TkztTCPConnection_Base,
                         public std::enable_shared_from_this<TkztWSConnection> {
 public:
  TkztWSConnection();
  ~TkztWSConnection() override;

  // --- Settings; set by the owner before the connection is shared.
  TkztWSExtensions& GetExtensions() { return *FExtensions; }
  virtual void SetExtensions(const TkztWSExtensions& AValue);
  TkztWSQueueOptions& GetQueueOptions() { return *FQueueOptions; }
  void SetQueueOptions(const TkztWSQueueOptions& AValue) { FQueueOptions->Assign(AValue); }

  // (The flags are declared together so that they leave no gaps.)
  TwsSpecification Specification = spRFC6455;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  std::string Protocol;
  bool Masked = false;  // outgoing frames are masked (the client side)
  bool ValidateUTF8 = false;
  bool RaiseDisconnectExceptions = true;
  bool CleanDisconnect = true;
  bool NotifyConnection = true;
  bool NotifyDisconnection = true;
  // Limits on what a peer can make this connection hold: payload bytes of one
  // frame and of one (decompressed) message. Also bound Hixie-76 frames and
  // raw-TCP collection.
  uint64_t MaxFrameSize = uint64_t(16) << 20;
  uint64_t MaxMessageSize = uint64_t(64) << 20;

  virtual std::string GetURL() = 0;

  // --- State written by the reading thread.
  std::atomic<int32_t> CloseCode{0};
  std::string CloseReason;  // reading thread only
  // The last error text reported for this connection; any thread.
  TkztLockedValue<std::string> MsgError;
  std::string LastSubscription, LastUnSubscription;
  // Data of an attached API object; never owned.
  void* APIData = nullptr;
  // Queue for subprotocol objects' data, made on first use.
  TkztQueue& GetProtocolData();

  // Ping stamps (date-times, 0 until first set).
  std::atomic<TDateTime> LastPing{0};
  std::atomic<TDateTime> LastPong{0};
  std::atomic<TDateTime> FirstPing{0};
  // Text of the last pong that matched an outstanding ping.
  std::string GetPongText() { return GetPings().PongText(); }
  TkztThreadListQueuePings& GetPings() { return FPings; }

  // Extra header lines of the handshake answer, made on first use (again
  // from the kept text after CompactHeadersResponse). Owner's thread only.
  TStringList& GetHeadersResponse();
  // Once the answer is written, its lines are kept as one text (a line feed
  // after each line) instead of a list; the list is made again when asked for.
  // Does nothing for lines that hold a line break or a sorted list.
  void CompactHeadersResponse();

  // True once the opening handshake is complete.
  bool GetEnabled() const { return FEnabled.load(); }
  void SetEnabled(bool AValue) { FEnabled.store(AValue); }

  // Going False to True frees the items of the queues (0, 1, 2); they are
  // never sent.
  void SetDisconnected(bool AValue);

  // Outgoing queues, made on first use.
  TkztQueueList& QueueLevel0();
  TkztQueueList& QueueLevel1();
  TkztQueueList& QueueLevel2();
  TkztQueueList& QueueOf(TwsQueueMsgLevels ALevel);

  // --- Events (set by the owning component).
  TkztWSUpdateEvent OnUpdate;
  TkztWSMessageEvent OnMessage;
  TkztWSBinaryEvent OnBinary;
  TkztWSHandshakeEvent OnHandshake;
  TkztWSSubscriptionEvent OnSubscription;
  TkztWSSubscriptionEvent OnUnSubscription;
  TkztWSFragmentedEvent OnFragmented;

  // --- Writes from any thread.
  void WriteData(const std::string& AText, int32_t ASize = 0, TwsStreaming AStreaming = stmNone);
  // The caller's stream is read from its start and never changed.
  void WriteData(TStream& AStream, int32_t ASize = 0, TwsStreaming AStreaming = stmNone);
  // Writes the text and waits up to ATimeOut ms for the next received text
  // (MsgReceived, filled by the owner's text event while this waits); empty
  // on time-out.
  std::string WriteAndWaitData(const std::string& AText, int32_t ATimeOut);
  void Ping(const std::string& AText);
  // Sends a ping and waits up to ATimeOut ms for its pong.
  bool Ping(const std::string& AText, int32_t ATimeOut);

  void EnqueueText(const std::string& AText, int32_t ASize, TwsStreaming AStreaming);
  void EnqueueBinary(TStream& AStream, int32_t ASize, TwsStreaming AStreaming);
  virtual void EnqueuePing(const std::string& AText);

  virtual void Disconnect();
  virtual void Disconnect(int32_t ACloseCode);
  virtual void SendClose(int32_t ACloseCode);
  virtual void Close();
  virtual void Close(int32_t ACloseCode);
  virtual void SendPing(const std::string& AText);
  virtual void SendText(const std::string& AText, int32_t ASize, TwsStreaming AStreaming) = 0;
  virtual void SendStream(TStream& AStream, int32_t ASize, TwsStreaming AStreaming) = 0;

  // --- Subscriptions (channel lists split at commas).
  void DoSubscribe(const std::string& AChannels);
  void DoUnSubscribe(const std::string& AChannels);
  bool Subscribed(const std::string& AChannels);
  // A copy of the subscribed channels.
  std::vector<std::string> GetSubscriptions();

  // --- Deliveries (the codec calls these for every received message).
  void DoMessage(const std::string& AText);
  void DoBinary(TMemoryStream& AStream);
  void DoFragmented(TMemoryStream& AStream, TOpcode AOpCode, bool AContinuation);

  // A received text on its way to the application: stored in MsgReceived
  // only while a WriteAndWaitData call waits for it (the message itself travels
  // as a parameter).
  void OfferMsgReceived(const std::string& AText);
  std::string GetMsgReceived();

 private:
  std::unique_ptr<TkztWSExtensions> FExtensions;
  std::unique_ptr<TkztWSQueueOptions> FQueueOptions;
  std::mutex FQueuesLock;                         // guards making the three queues
  std::unique_ptr<TkztQueueList> FQueues[3];      // made under FQueuesLock, never replaced
  std::unique_ptr<TStringList> FSubscriptions;    // guarded by indexed lock 0
  std::unique_ptr<TStringList> FHeadersResponse;  // owner's thread only
  std::string FHeadersResponseText;               // owner's thread only
  std::unique_ptr<TkztQueue> FProtocolData;       // owner's thread only
  TkztThreadListQueuePings FPings;
  std::mutex FMsgLock;  // guards MsgReceived and FMsgWaiters
  // WriteAndWaitData calls waiting for a text; changed under FMsgLock, read
  // without it by the reader to skip the lock while nobody waits.
  std::atomic<int> FMsgWaiters{0};
  std::atomic<bool> FEnabled{false};
  std::condition_variable FMsgChanged;
  friend class TkztWSConnection_Base_Indy;

 protected:
  // Wakes waiters on pongs and received messages.
  void NotifyWaiters();
  // Tells the thread that reads this connection that a write was queued for
  // it (AStop false) or that the connection is ending (AStop true); a reader
  // that sleeps until its socket is readable needs it. Nothing by default.
  virtual void WakeReader(bool AStop) { (void)AStop; }
};

// Adds only the byte-transport operations the codecs use to reach the socket.
class TkztWSConnection_Abstract : public TkztWSConnection {
 public:
  // Bytes waiting in the input buffer.
  virtual int32_t TransportBytesAvailable() = 0;
  // Appends at most ACount bytes, never more than are buffered; adds them to RecBytes.
  virtual void ReadTransportBytes(TBytes& ABuffer, int32_t ACount) = 0;
  // Writes all; adds them to SendBytes.
  virtual void WriteTransportBytes(const TBytes& ABuffer) = 0;
  // A line and its end; an empty text writes only the line end.
  virtual void WriteTransportLine(const std::string& AText) = 0;
  virtual void BeginTransportBuffer() = 0;
  virtual void FlushTransportBuffer() = 0;
  virtual void EndTransportBuffer() = 0;
};

}  // namespace kzt
