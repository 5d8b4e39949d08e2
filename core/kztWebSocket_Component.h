// The WebSocket component ladder: event delivery to the application (at once,
// queued to the main thread, or on the main thread with the raising thread
// waiting), routing to subprotocol and API objects, the heartbeat and
// watchdog timers, the outgoing-queue flush, and the bases every server and
// client component derives from (connection cache, channel index, parking of
// closed connections; the client's kept connection and API registration).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/kztBase_Classes.h"
#include "core/kztTCP_Classes.h"
#include "core/kztWebSocket_Classes.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "core/kztWebSocket_Classes_Queues.h"
#include "core/kztWebSocket_Component_Options.h"
#include "core/kztWebSocket_Extensions.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {
class TIdContext;

using TkztWSConnectionRef = std::shared_ptr<TkztWSConnection>;

// The application's handlers receive the connection for the call; a handler
// that keeps it longer takes a reference with shared_from_this().
using TkztWSConnectEvent = std::function<void(TkztWSConnection* Connection)>;
using TkztWSDisconnectEvent = std::function<void(TkztWSConnection* Connection, int32_t Code)>;
using TkztWSErrorEvent =
    std::function<void(TkztWSConnection* Connection, const std::string& Error)>;
using TkztExceptionEvent = std::function<void(TkztWSConnection* Connection, Exception& E)>;
using TkztWSRawMessageEvent =
    std::function<void(TkztWSConnection* Connection, const std::string& Text, bool& Handled)>;
using TkztWSUnknownProtocolEvent = std::function<void(TkztWSConnection* Connection, bool& Accept)>;

// One pending or held notification. The connection reference keeps the
// connection usable until the notification has been delivered.
class TkztWSNotifyObject {
 public:
  // A copy that keeps the class of the socket exceptions and of
  // TkztWSException; anything else becomes a plain Exception. The message is
  // kept in every case.
  static std::unique_ptr<Exception> CopyException(std::exception_ptr AException);
  // Adds a class that CopyException keeps, for exception classes of the
  // layers above (the TLS handlers'); ACopy answers false for other classes.
  using TCopyException = bool (*)(const std::exception& AException,
                                  std::unique_ptr<Exception>& ACopy);
  static void RegisterExceptionCopy(TCopyException ACopy);

  TMemoryStream& GetStream();
  bool HasStream() const { return FStream != nullptr; }

  TkztWSConnectionRef Connection;
  int32_t Int = 0;  // the close code, or the opcode of a fragment
  std::unique_ptr<Exception> RawException;
  std::string Text;
  std::string Text1;  // for a fragment: "1" while more fragments follow

 private:
  std::unique_ptr<TMemoryStream> FStream;
};

// A list of notifications with its own lock. It also carries what the
// main-thread drain of the list needs: a busy flag (a drain is running) and
// a released flag (the owner is stopping: nobody waits on the list any more).
class TkztWSObjectList {
 public:
  TkztWSObjectList() = default;
  TkztWSObjectList(const TkztWSObjectList&) = delete;
  TkztWSObjectList& operator=(const TkztWSObjectList&) = delete;

  // Each makes a notification and appends it; streams and exceptions are copied.
  void AddNotifyObject(TkztWSConnectionRef AConnection);
  void AddNotifyObject(TkztWSConnectionRef AConnection, const std::string& AText);
  void AddNotifyObject(TkztWSConnectionRef AConnection, int32_t AInt);
  void AddNotifyObject(TkztWSConnectionRef AConnection, TStream& AStream);
  void AddNotifyObject(TkztWSConnectionRef AConnection, const std::string& AText,
                       const std::string& AText1);
  void AddNotifyObject(TkztWSConnectionRef AConnection, TStream& AStream, TOpcode AOpCode,
                       bool AContinuation);
  void AddNotifyObject(TkztWSConnectionRef AConnection, const std::string& AText,
                       std::exception_ptr AException);
  // Appends, first waiting while a drain of this list runs on another thread
  // (so a producer does not overtake the handler of its own kind); once the
  // list is released nobody waits. False (nothing appended) once closed.
  bool Append(std::unique_ptr<TkztWSNotifyObject> AItem);
  // As Append; with ABounded the producer also waits while the list holds
  // AMaxCount items or AMaxBytes bytes of text and streams (0: no bound of
  // that kind; an empty list always takes one item), so a main thread that
  // falls behind pushes back on the connection threads, not on memory.
  bool Append(std::unique_ptr<TkztWSNotifyObject> AItem, bool ABounded, int AMaxCount,
              int64_t AMaxBytes);
  // As above; the producer also waits while the item's connection has
  // AMaxPerConnection items or AMaxBytesPerConnection bytes in the list (0:
  // no bound of that kind; a connection with nothing queued always puts one
  // item in), so one busy peer cannot take the whole list from the others.
  bool Append(std::unique_ptr<TkztWSNotifyObject> AItem, bool ABounded, int AMaxCount,
              int64_t AMaxBytes, int AMaxPerConnection, int64_t AMaxBytesPerConnection);
  // Whether the caller is to queue a drain of the list for the main thread:
  // true unless one is queued already and has not started. A producer calls
  // it after each Append, so the main thread's queue holds at most one drain
  // of this list however many items wait.
  bool ClaimDrain();
  // A queued drain was dropped without running: the next producer queues one.
  void DrainDropped();
  // Removes every item; with AFreeConnections marks each item's connection
  // freed first.
  void DeleteAll(bool AFreeConnections);
  int Count();

  // Runs AInvoke for each item in order, removing each after its call, until
  // the list is empty or closed. Does nothing while a drain of this list
  // already runs (further up this thread's stack). A raising handler ends the
  // drain: its item is removed and the exception continues.
  void Drain(const std::function<void(TkztWSNotifyObject&)>& AInvoke);

  // Lets every waiting producer go and keeps new ones from waiting.
  void Release();
  // Waits on the list again (after a restart).
  void Resume();
  bool IsReleased();
  // For the owner's destruction: releases and closes the list (no more
  // items, a running drain stops after its current handler), then waits
  // until no drain runs on another thread and no producer waits.
  void Close();
  bool IsClosed();
  // Producers waiting for a drain (for diagnostics and tests).
  int Waiters();

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::unique_ptr<TkztWSNotifyObject>> FItems;  // guarded by FLock
  bool FBusy = false;                                      // guarded by FLock
  std::thread::id FBusyThread;                             // guarded by FLock
  bool FReleased = false;                                  // guarded by FLock
  bool FClosed = false;                                    // guarded by FLock
  int FWaiters = 0;                                        // guarded by FLock
  int64_t FBytes = 0;  // guarded by FLock: text and stream bytes of FItems
  // Items and bytes of FItems by connection; guarded by FLock.
  struct TConnectionShare {
    int Count = 0;
    int64_t Bytes = 0;
  };
  std::unordered_map<const TkztWSConnection*, TConnectionShare> FShares;
  bool FDrainQueued = false;  // guarded by FLock: a drain is queued and has not started
  // Takes a removed item out of the counts; caller holds FLock.
  void Removed(TkztWSNotifyObject& AItem);
};

using TkztWSObjectListRef = std::shared_ptr<TkztWSObjectList>;

class TkztWSComponent_Base : public TkztTCPComponent_Base {
 public:
  TkztWSComponent_Base();
  ~TkztWSComponent_Base() override;

  // The class name as the library reports it in messages.
  virtual std::string ClassName() const { return "TkztWSComponent_Base"; }

  TkztWSConnectEvent OnConnect;
  TkztWSDisconnectEvent OnDisconnect;
  TkztWSMessageEvent OnMessage;
  TkztWSBinaryEvent OnBinary;
  TkztWSFragmentedEvent OnFragmented;
  TkztWSErrorEvent OnError;
  TkztExceptionEvent OnException;

  // Run the application's handler on the calling thread.
  virtual void InvokeOnConnect(TkztWSConnection* AConnection);
  virtual void InvokeOnDisconnect(TkztWSConnection* AConnection, int32_t ACode);
  virtual void InvokeOnMessage(TkztWSConnection* AConnection, const std::string& AText);
  virtual void InvokeOnBinary(TkztWSConnection* AConnection, TMemoryStream& AStream);
  virtual void InvokeOnFragmented(TkztWSConnection* AConnection, TMemoryStream& AStream,
                                  TOpcode AOpCode, bool AContinuation);
  virtual void InvokeOnError(TkztWSConnection* AConnection, const std::string& AError);
  // With no exception object, a plain Exception with the text is handed over.
  virtual void InvokeOnException(TkztWSConnection* AConnection, const std::string& AText,
                                 Exception* AException);

  // Deliver a connection's event as NotifyEvents says.
  virtual void DispatchConnect(const TkztWSConnectionRef& AConnection);
  // The connection is released (FreeConnection) after the handler returned.
  virtual void DispatchDisconnect(const TkztWSConnectionRef& AConnection);
  // Delivers a received text.
  virtual void DispatchMessage(const TkztWSConnectionRef& AConnection, const std::string& AText);
  // Delivers a received binary message.
  virtual void DispatchBinary(const TkztWSConnectionRef& AConnection, TMemoryStream& AStream);
  virtual void DispatchFragmented(const TkztWSConnectionRef& AConnection, TMemoryStream& AStream,
                                  TOpcode AOpCode, bool AContinuation);
  // Delivers an error text raised for the connection.
  virtual void DispatchError(const TkztWSConnectionRef& AConnection, const std::string& AError);
  // Delivers an exception raised for the connection (AException may be null).
  virtual void DispatchException(const TkztWSConnectionRef& AConnection, const std::string& AText,
                                 std::exception_ptr AException);
  virtual void DispatchExceptionWithoutConnection(const std::string& AText,
                                                  std::exception_ptr AException);

  // What a component does with a message one of its connections read, on the
  // reading thread: a text is offered to a writer waiting for its answer
  // (WriteAndWaitData), then each is delivered; a failure of the delivery is
  // reported as the connection's error. A binary message's bytes are kept
  // afterwards as the connection's MsgBinaryReceived (AStream is left empty).
  void DeliverReceivedMessage(const TkztWSConnectionRef& AConnection, const std::string& AText);
  void DeliverReceivedBinary(const TkztWSConnectionRef& AConnection, TMemoryStream& AStream);
  void DeliverReceivedFragment(const TkztWSConnectionRef& AConnection, TMemoryStream& AStream,
                               TOpcode AOpCode, bool AContinuation);

  // Report a connection's error or exception to the application and drop the
  // connection (DisconnectAfterError); the text (and exception) also become the
  // connection's MsgError (MsgException and RawException). Never raise.
  void ReportError(const TkztWSConnectionRef& AConnection, const std::string& AText) noexcept;
  virtual void ReportException(const TkztWSConnectionRef& AConnection, const std::string& AText,
                               std::exception_ptr AException) noexcept;

  // Releases the connection: marks it freed and lets the component's
  // reference go. Descendants defer it.
  using TkztTCPComponent_Base::FreeConnection;
  virtual void FreeConnection(const TkztWSConnectionRef& AConnection);

  // While True, received messages, binaries and fragments are held; setting
  // it to False delivers them (messages, then binaries, then fragments).
  bool GetQueueMessages() const { return FQueueMessages.load(); }
  virtual void SetQueueMessages(bool AValue);
  virtual void ProcessQueuedMessages();
  virtual void ClearQueuedMessages();
  void QueueClear() { ClearQueuedMessages(); }

  // For a component that is stopping: threads waiting for a handler on the
  // main thread (to deliver an event of the same kind, or for their own
  // synchronous event) stop waiting, so a handler may stop the component and
  // wait for its threads. Until ResumeEventWaits, events are still queued to
  // the main thread but nobody waits for them.
  void ReleaseEventWaiters();
  void ResumeEventWaits();

  // Events of one kind waiting for the main thread (neAsynchronous): past
  // either bound the connection threads that produce them wait, and their
  // peers' TCP windows push back. 0: no bound of that kind.
  std::atomic<int> MaxQueuedEvents{10000};
  std::atomic<int64_t> MaxQueuedEventBytes{64 * 1024 * 1024};
  // The same bounds for the events of one connection in one list: past
  // them that connection's thread waits (and its peer's TCP window pushes
  // back) while the other connections' events still go in.
  std::atomic<int> MaxQueuedEventsPerConnection{1000};
  std::atomic<int64_t> MaxQueuedEventBytesPerConnection{8 * 1024 * 1024};

 protected:
  enum TNotifyKind {
    nkConnect,
    nkDisconnect,
    nkMessage,
    nkBinary,
    nkFragmented,
    nkError,
    nkException,
    nkCount
  };

  // True when events are delivered through the main thread at all.
  bool DeliversThroughMainThread() const;
  // Hands the list's drain to the main thread per NotifyEvents (queued, or
  // run there with this thread waiting).
  void DeliverPending(TNotifyKind AKind, std::unique_ptr<TkztWSNotifyObject> AItem);
  // Queues one drain of AList for the main thread (see ClaimDrain).
  void QueueDrain(const TkztWSObjectListRef& AList, TNotifyKind AKind);
  // Delivers what AList holds, on the main thread.
  void RunDrain(const TkztWSObjectListRef& AList, TNotifyKind AKind);
  // Runs AMethod on the main thread and waits, unless released first. Runs
  // inline on the main thread or without a dispatcher.
  void RunOnMainThreadAndWait(const std::function<void()>& AMethod);
  // The component's liveness for queued calls and timers.
  std::weak_ptr<int> AliveToken() const { return FAliveWeak; }
  // Stops deliveries to this object and the component's timers, and lets
  // every waiting thread go. The most-derived destructor calls it first, so
  // that no event or timer tick reaches a half-destroyed object.
  virtual void ShutdownDelivery();
  // The pending list of one kind (for diagnostics and tests).
  TkztWSObjectList& PendingList(TNotifyKind AKind) { return *FPending[AKind]; }

 private:
  void Invoke(TNotifyKind AKind, TkztWSNotifyObject& AItem);
  struct TSyncWait;
  struct TSyncWaits;

  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FProcessingQueue{false};
  TkztWSObjectList FHeldMessages, FHeldBinaries, FHeldFragments;
  // Shared with the drains queued to the main thread, which may outlive a
  // component that is freed by one of its own handlers.
  std::array<TkztWSObjectListRef, nkCount> FPending;
  TAliveToken FAlive;
  const std::weak_ptr<int> FAliveWeak;
  // The threads waiting for the main thread; shared so that a waiter let go
  // by a component being freed never touches the component again.
  std::shared_ptr<TSyncWaits> FSyncWaits;
  std::atomic<bool> FShutDown{false};
};

class TkztWSComponent;
class TkztWSComponent_WSClient;

// A subprotocol object: receives the events of the connections that
// negotiated one of its protocols.
enum TwsProtocolMessage { msgText, msgBinary, msgTextBinary };

class TkztWSProtocol : public TkztWSComponent_Base {
 public:
  ~TkztWSProtocol() override;
  std::string ClassName() const override { return "TkztWSProtocol"; }

  // Registers with the component (nil: unregisters from the current one).
  virtual void AttachComponent(TkztWSComponent* AComponent);
  TkztWSComponent* GetComponent() const { return FComponent.load(); }
  // Called by a component that lets the object go without freeing it.
  void ForgetComponent(TkztWSComponent* AComponent);

  // Only the owning component releases connections.
  void FreeConnection(const TkztWSConnectionRef&) override {}

  virtual void DoSubscription(TkztWSConnection*, const std::string&) {}
  virtual void DoUnSubscription(TkztWSConnection*, const std::string&) {}
  virtual void DoProtocolRequest(TkztWSConnection*) {}
  // A plain HTTP request to "/kzt/protocol/<name>/<path>" for this object:
  // the connection that made it, the path after the name and the body;
  // returns the text answered with 200. Empty here: objects that serve such
  // requests override it.
  virtual std::string DoHTTPRequest(TkztWSConnection*, const std::string&, const std::string&) {
    return {};
  }
  // The handler's Handled; False without a handler.
  virtual bool DoRawMessage(TkztWSConnection* AConnection, const std::string& AText);
  void EnterCS() { EnterLock(); }
  void LeaveCS() { LeaveLock(); }

  std::string Guid;
  std::string Protocol;  // one name or a comma list
  TwsProtocolMessage MsgType = msgText;
  TkztWSRawMessageEvent OnRawMessage;

 private:
  friend class TkztWSComponent;
  std::atomic<TkztWSComponent*> FComponent{nullptr};
};

// An API object: sees the traffic of connections without a subprotocol.
class TkztWSAPI : public TkztWSComponent_Base {
 public:
  // Unregisters from the component it is registered with, so the component
  // never reads a freed API object.
  ~TkztWSAPI() override;
  std::string ClassName() const override { return "TkztWSAPI"; }
  TkztWSComponent* GetComponent() const { return FComponent.load(); }
  void FreeConnection(const TkztWSConnectionRef&) override {}
  // A received text when RawMessages; False here.
  virtual bool HandleRawMessage(const std::string&) { return false; }
  // A plain HTTP request on the server; True when answered.
  virtual bool DoHTTPRequest(const TkztHTTPRequest&, TkztHTTPResponse&) { return false; }

  // When True the component's own user events fire as well.
  bool RawMessages = false;

 protected:
  friend class TkztWSComponent;
  // The component that is being freed: the object forgets it.
  virtual void ForgetComponent(TkztWSComponent* AComponent);

 private:
  std::atomic<TkztWSComponent*> FComponent{nullptr};  // set by the component's RegisterAPI
};

class TkztWSAPI_client : public TkztWSAPI {
 public:
  ~TkztWSAPI_client() override;
  std::string ClassName() const override { return "TkztWSAPI_client"; }

  TkztWSComponent_WSClient* GetClient() const { return FClient; }
  // Registers with the client (and unregisters from the old one).
  virtual void SetClient(TkztWSComponent_WSClient* AClient);
  virtual void DoBeforeConnect() {}
  virtual std::string GetURL() { return {}; }
  virtual bool DoClientHook() { return false; }

  void DispatchConnect(const TkztWSConnectionRef& AConnection) override;
  void DispatchDisconnect(const TkztWSConnectionRef& AConnection) override;

 protected:
  void ForgetComponent(TkztWSComponent* AComponent) override;

 private:
  friend class TkztWSComponent_Client;
  TkztWSComponent_WSClient* FClient = nullptr;  // not owned; set on the owner's thread
};

// The fixed identifier of the broker subprotocol; offered first.
inline constexpr const char* kztBrokerProtocolId = "kzt.broker";

class TkztWSComponent : public TkztWSComponent_Base {
 public:
  TkztWSComponent();
  ~TkztWSComponent() override;
  std::string ClassName() const override { return "TkztWSComponent"; }

  void SetNotifyEvents(TwsNotifyEvent AValue) override;

  // The component's general lock.
  void EnterCS() { EnterLock(); }
  void LeaveCS() { LeaveLock(); }
  bool AssignedCS() const { return LockAssigned(); }

  // --- Subprotocol objects and the API object.
  // Case-insensitive: the protocol, or Guid "." protocol, for each name of the object.
  virtual bool MatchesProtocol(const std::string& AProtocol, const TkztWSProtocol& AObject);
  virtual void AddProtocolObject(TkztWSProtocol* AObject);
  // An object owned by the component with the component's handlers; nothing
  // when that protocol is registered already.
  virtual void AddProtocolByName(const std::string& AName);
  virtual void RemoveProtocolObject(TkztWSProtocol* AObject);
  // Unregisters every object with exactly that Protocol; frees only the
  // objects the component made itself.
  virtual void RemoveProtocolByName(const std::string& AName);
  virtual void RegisterAPI(TkztWSAPI* AAPI);
  virtual void UnRegisterAPI(TkztWSAPI* AAPI);
  TkztWSAPI* GetAPI() const { return FAPI.load(); }
  // The comma list offered in handshakes, the broker's identifier first.
  std::string SupportedProtocols();
  std::vector<TkztWSProtocol*> GetProtocolObjects();

  // --- Options (setters copy).
  TkztWSSpecifications& GetSpecifications() { return *FSpecifications; }
  void SetSpecifications(const TkztWSSpecifications& AValue) { FSpecifications->Assign(AValue); }
  TkztWSHeartBeat_Options& GetHeartBeat() { return *FHeartBeat; }
  void SetHeartBeat(const TkztWSHeartBeat_Options& AValue) { FHeartBeat->Assign(AValue); }
  TkztTCPKeepAlive& GetTCPKeepAlive() { return *FTCPKeepAlive; }
  void SetTCPKeepAlive(const TkztSocketKeepAlive& AValue) { FTCPKeepAlive->Assign(AValue); }
  // Made on first use.
  TkztWSLogFile& GetLogFile();
  void SetLogFile(const TkztSocketLogFile& AValue) { GetLogFile().Assign(AValue); }
  TkztWSExtensions& GetExtensions() { return *FExtensions; }
  void SetExtensions(const TkztWSExtensions& AValue) { FExtensions->Assign(AValue); }
  virtual TkztTCPWatchDog_Options& GetWatchDog() = 0;

  // --- Timers (free on stop, made anew on start).
  virtual void CheckHeartBeatTimeouts() = 0;
  virtual void HeartBeatTimeoutException(const std::exception& E) = 0;
  virtual void HeartBeatTick() = 0;
  virtual void HeartBeatException(const std::exception& E) = 0;
  virtual void StartHeartBeatTimer();
  virtual void StopHeartBeatTimer();
  virtual void StartHeartBeatTimeoutTimer();
  virtual void StopHeartBeatTimeoutTimer();
  virtual void StartWatchDogTimer();
  virtual void StopWatchDogTimer();
  virtual void WatchDogTick();
  virtual void WatchDogException(const std::exception& E) = 0;
  int32_t GetWatchDogAttempts() const { return FWatchDogAttempts.load(); }
  void SetWatchDogAttempts(int32_t AValue) { FWatchDogAttempts.store(AValue); }
  bool HeartBeatTimerRunning();
  bool HeartBeatTimeoutTimerRunning();
  bool WatchDogTimerRunning();
  std::atomic<bool> WatchDogEnabled{false};  // kept for descendants

  // Writes the connection's queued items, level 0 first; writes queued
  // meanwhile wait for the next flush.
  virtual void FlushConnectionQueues(TkztWSConnection* AConnection);

  // --- Handshake event: lets the application add lines to the answer.
  TkztWSHandshakeEvent OnHandshake;
  virtual void InvokeOnHandshake(TkztWSConnection* AConnection, TStringList& AHeaders);
  // On the main thread with the calling thread waiting, except with neNoSync.
  virtual void NotifyHandshake(const TkztWSConnectionRef& AConnection);

  // --- Routing to subprotocol and API objects in front of the delivery.
  void DispatchConnect(const TkztWSConnectionRef& AConnection) override;
  void DispatchDisconnect(const TkztWSConnectionRef& AConnection) override;
  void DispatchMessage(const TkztWSConnectionRef& AConnection, const std::string& AText) override;
  void DispatchBinary(const TkztWSConnectionRef& AConnection, TMemoryStream& AStream) override;
  void DispatchFragmented(const TkztWSConnectionRef& AConnection, TMemoryStream& AStream,
                          TOpcode AOpCode, bool AContinuation) override;
  void DispatchError(const TkztWSConnectionRef& AConnection, const std::string& AError) override;
  void DispatchException(const TkztWSConnectionRef& AConnection, const std::string& AText,
                         std::exception_ptr AException) override;

 protected:
  // The objects a connection's protocol reaches (all of them, in order).
  std::vector<TkztWSProtocol*> MatchingProtocols(const std::string& AProtocol);
  void ShutdownDelivery() override;
  void StopTimers();

 private:
  // Starts (or makes) a timer. A timer that a tick stopped from its own thread
  // is replaced; it is handed back in AEnded, to be freed outside FTimersLock.
  void StartTimer(std::unique_ptr<TkztTimer>& ATimer, const char* AName, int32_t AIntervalMs,
                  std::function<void()> ATick,
                  std::function<void(const std::exception&)> AException,
                  std::unique_ptr<TkztTimer>& AEnded);
  // Stops a timer. From the timer's own thread (a tick stopping its own timer)
  // it is only disabled and kept, so that stopping or destroying the component
  // from another thread still waits for that tick to return. From another
  // tick or a read thread's handler it is disabled and kept (KeepTimer), never
  // waited for: two ticks stopping each other's timers would wait forever.
  void StopTimer(std::unique_ptr<TkztTimer>& ATimer);
  // Frees a replaced timer; from its own tick, another tick or a read thread's
  // handler it is kept instead, for the same reason.
  void RetireTimer(std::unique_ptr<TkztTimer>& ATimer);
  // Keeps a stopped timer until it has ended or the timers stop (StopTimers
  // waits for it), and frees the kept ones that have ended.
  void KeepTimer(std::unique_ptr<TkztTimer> ATimer);

  std::mutex FProtocolsLock;
  std::vector<TkztWSProtocol*> FProtocols;                       // guarded by FProtocolsLock
  std::vector<std::unique_ptr<TkztWSProtocol>> FOwnedProtocols;  // guarded by FProtocolsLock
  std::atomic<TkztWSAPI*> FAPI{nullptr};
  std::unique_ptr<TkztWSSpecifications> FSpecifications;
  std::unique_ptr<TkztWSHeartBeat_Options> FHeartBeat;
  std::unique_ptr<TkztTCPKeepAlive> FTCPKeepAlive;
  std::unique_ptr<TkztWSExtensions> FExtensions;
  std::mutex FLogFileLock;
  std::unique_ptr<TkztWSLogFile> FLogFile;  // made under FLogFileLock
  std::mutex FTimersLock;
  std::vector<std::unique_ptr<TkztTimer>> FRetiredTimers;  // guarded by FTimersLock
  std::unique_ptr<TkztTimer> FHeartBeatTimer;              // guarded by FTimersLock
  std::unique_ptr<TkztTimer> FHeartBeatTimeoutTimer;       // guarded by FTimersLock
  std::unique_ptr<TkztTimer> FWatchDogTimer;               // guarded by FTimersLock
  std::atomic<int32_t> FWatchDogAttempts{0};
  std::mutex FHandshakeLock;
  std::deque<TkztWSConnectionRef> FHandshakes;  // guarded by FHandshakeLock
};

// --- Server base ---

class TkztQueueItemConnection : public TkztQueueItemBase {
 public:
  // Also sets ID to the connection's Guid.
  void SetConnection(const TkztWSConnectionRef& AConnection);
  TkztWSConnectionRef GetConnection() const { return FConnection.lock(); }

 private:
  std::weak_ptr<TkztWSConnection> FConnection;  // set before the item is shared
};

class TkztQueueItemChannel : public TkztQueueNameItemBase {
 public:
  void SetConnection(const TkztWSConnectionRef& AConnection);
  TkztWSConnectionRef GetConnection() const { return FConnection.lock(); }

 private:
  std::weak_ptr<TkztWSConnection> FConnection;  // set before the item is shared
};

class TkztCacheQueueListConnections : public TkztCacheQueueList {
 public:
  TkztWSConnectionRef GetConnection(const std::string& AID);
};

class TkztQueueListChannels : public TkztQueueNameListBase {
 public:
  // The channel items of that connection, the last channel made first.
  void GetChannels(const std::string& AID,
                   std::vector<std::shared_ptr<TkztQueueItemChannel>>& AList);
  // The connections in that channel, the last added first.
  void GetConnections(const std::string& AChannel, std::vector<TkztWSConnectionRef>& AList);
};

class TkztWSComponent_Server : public TkztWSComponent {
 public:
  TkztWSComponent_Server();
  ~TkztWSComponent_Server() override;
  std::string ClassName() const override { return "TkztWSComponent_Server"; }

  TkztWSOptimization_Options& GetOptimizations() { return *FOptimizations; }
  void SetOptimizations(const TkztWSOptimization_Options& AValue) {
    FOptimizations->Assign(AValue);
  }
  TkztTCPWatchDog_Options& GetWatchDog() override { return *FWatchDog; }
  TkztWSWatchDogServer_Options& GetWatchDogServer() { return *FWatchDog; }
  virtual void SetWatchDog(const TkztTCPWatchDog_Options& AValue) { FWatchDog->Assign(AValue); }

  TkztWSUnknownProtocolEvent OnUnknownProtocol;
  virtual bool InvokeOnUnknownProtocol(TkztWSConnection* AConnection);

  virtual void Broadcast(const std::string& AText, const std::string& AChannel,
                         const std::string& AProtocol, const std::string& AExclude,
                         const std::string& AInclude) = 0;
  virtual void Broadcast(TStream& AStream, const std::string& AChannel,
                         const std::string& AProtocol, const std::string& AExclude,
                         const std::string& AInclude, int32_t ASize, TwsStreaming AStreaming) = 0;
  virtual bool WriteData(const std::string& AGuid, const std::string& AText) = 0;
  virtual bool WriteData(const std::string& AGuid, TStream& AStream, int32_t ASize,
                         TwsStreaming AStreaming) = 0;
  // The registry of connections (the server's contexts, each holding its
  // connection in Data), locked until UnLockList. Call UnLockList on every
  // path, and call out to nothing that waits for a connection meanwhile.
  virtual std::vector<std::shared_ptr<TIdContext>>& LockList() = 0;
  virtual void UnLockList() = 0;

  // A plain HTTP request for the API object; True when it answered.
  virtual bool HandleAPIRequest(const std::string& AMethod, const std::string& ADocument,
                                TkztHTTPResponse& AResponse, TStream* ABody,
                                const std::string& AQueryParams);

  virtual void StartConnectionsFreeTimer();
  // Also releases the parked connections at once.
  virtual void StopConnectionsFreeTimer();
  virtual void ClearConnectionsFree();
  virtual void ConnectionsFreeException(const std::exception& E);
  bool ConnectionsFreeTimerRunning();
  int ParkedCount();

  void SetNotifyEvents(TwsNotifyEvent AValue) override;
  // Parks the connection when the ConnectionsFree group is enabled.
  void FreeConnection(const TkztWSConnectionRef& AConnection) override;

  void RegisterProtocol(TkztWSProtocol* AObject) { AObject->AttachComponent(this); }
  void RegisterProtocol(const std::string& AName) { AddProtocolByName(AName); }
  void UnRegisterProtocol(TkztWSProtocol* AObject) { AObject->AttachComponent(nullptr); }
  void UnRegisterProtocol(const std::string& AName) { RemoveProtocolByName(AName); }

  // Made on first use with the Connections group's sizes.
  TkztCacheQueueListConnections& GetConnectionCache();
  TkztQueueListChannels& GetChannelIndex();

  // Makes the connection findable by its identifier in the connection cache
  // (when the Connections group is enabled), once; DispatchConnect does it
  // when nobody did before.
  void CacheConnection(const TkztWSConnectionRef& AConnection);
  void DispatchConnect(const TkztWSConnectionRef& AConnection) override;
  void DispatchDisconnect(const TkztWSConnectionRef& AConnection) override;

 protected:
  void ShutdownDelivery() override;

 private:
  std::unique_ptr<TkztWSOptimization_Options> FOptimizations;
  std::unique_ptr<TkztWSWatchDogServer_Options> FWatchDog;
  std::mutex FIndexLock;
  std::unique_ptr<TkztCacheQueueListConnections> FCache;  // made under FIndexLock
  std::unique_ptr<TkztQueueListChannels> FChannels;       // made under FIndexLock
  std::mutex FParkedLock;
  std::deque<TkztWSConnectionRef> FParked;  // guarded by FParkedLock
  std::mutex FFreeTimerLock;
  std::unique_ptr<TkztTimer> FConnectionsFreeTimer;  // guarded by FFreeTimerLock
};

// --- Client bases ---

class TkztWSComponent_Client : public TkztWSComponent {
 public:
  TkztWSComponent_Client();
  ~TkztWSComponent_Client() override;
  std::string ClassName() const override { return "TkztWSComponent_Client"; }

  TkztTCPWatchDog_Options& GetWatchDog() override { return *FWatchDog; }
  virtual void SetWatchDog(const TkztTCPWatchDog_Options& AValue) { FWatchDog->Assign(AValue); }

  // Keep the last closed connection until the next one closes or the
  // component goes; True exactly with neNoSync.
  bool GetFreeConnectionOnDestroy() const { return FFreeConnectionOnDestroy.load(); }
  void SetFreeConnectionOnDestroy(bool AValue) { FFreeConnectionOnDestroy.store(AValue); }
  void SetNotifyEvents(TwsNotifyEvent AValue) override;
  void FreeConnection(const TkztWSConnectionRef& AConnection) override;
  void InvokeOnConnect(TkztWSConnection* AConnection) override;

  // Only API objects for clients; raises TkztWSException otherwise.
  void RegisterAPI(TkztWSAPI* AAPI) override;
  void UnRegisterAPI(TkztWSAPI* AAPI) override;
  void RegisterProtocol(TkztWSProtocol* AObject) { AObject->AttachComponent(this); }
  void RegisterProtocol(const std::string& AName) { AddProtocolByName(AName); }
  void UnRegisterProtocol(TkztWSProtocol* AObject) { AObject->AttachComponent(nullptr); }
  void UnRegisterProtocol(const std::string& AName) { RemoveProtocolByName(AName); }

  virtual void WriteData(const std::string& AText, int32_t ASize = 0,
                         TwsStreaming AStreaming = stmNone) = 0;
  virtual void WriteData(TStream& AStream, int32_t ASize = 0,
                         TwsStreaming AStreaming = stmNone) = 0;
  virtual std::string WriteAndWaitData(const std::string& AText, int32_t ATimeOut) = 0;
  virtual void SetURL(const std::string& AURL) = 0;

  TkztWSConnectionRef GetKeptConnection();

 private:
  std::unique_ptr<TkztWSWatchDogClient_Options> FWatchDog;
  std::atomic<bool> FFreeConnectionOnDestroy;
  std::mutex FKeptLock;
  TkztWSConnectionRef FKept;  // guarded by FKeptLock
};

class TkztWSComponent_WSClient : public TkztWSComponent_Client {
 public:
  TkztWSComponent_WSClient();
  std::string ClassName() const override { return "TkztWSComponent_WSClient"; }

  virtual bool GetActive() = 0;
  // Switching on lets an attached API object prepare first.
  virtual void SetActive(bool AValue);
  TkztWSTLS_Options& GetTLSOptions() { return *FTLSOptions; }
  virtual void SetTLSOptions(const TkztSocketTLS_Options_Base& AValue) {
    FTLSOptions->Assign(AValue);
  }

  std::string Host;
  int32_t Port = 0;
  bool TLS = false;

 private:
  std::unique_ptr<TkztWSTLS_Options> FTLSOptions;
};

class TkztWSComponent_Client_Indy : public TkztWSComponent_WSClient {
 public:
  std::string ClassName() const override { return "TkztWSComponent_Client_Indy"; }
  // Made on first use.
  virtual TkztWSThrottle& GetThrottle();
  virtual void SetThrottle(const TkztSocketThrottle& AValue) { GetThrottle().Assign(AValue); }

 private:
  std::mutex FThrottleLock;
  std::unique_ptr<TkztWSThrottle> FThrottle;  // made under FThrottleLock
};

}  // namespace kzt
