// Pieces the event engine works with: the pending counters of a connection,
// the record the engine's epoll set points at, and the listening sockets that
// turn an accepted descriptor into a served connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kzt {

class TIdSocketHandle;
class TIdTCPServer;
class TIdYarn;
class TkztIndy_IOHandler_IO;
class TkztIndy_IO_ListeningSocket;
class TkztIdServerIOHandlerIO;

enum TkztIoDataState { ioAccept, ioRead, ioShutdown };
// What follows a finished pass: arm the next read, or release the connection.
enum TkztIoMethod { iomWaitData, iomDestroy };

// Outstanding operations of one connection: at most one read is armed.
// Every pass asks it twice, so it takes no lock: the shut-down flag and the
// three counts live in one atomic word, changed by compare-and-swap.
class TkztIndy_IO_Pending {
 public:
  // False when shutting down, or (for a state other than ioShutdown) when
  // one of that kind is outstanding already.
  bool AddState(TkztIoDataState AState);
  void RemoveState(TkztIoDataState AState);
  // Counts one of AState as done; true when shutting down with nothing left.
  bool CanDestroy(TkztIoDataState AState);
  TkztIoMethod WhatToDoNext(TkztIoDataState AState);
  bool Waiting() const;
  int Count() const;
  bool Shutdown() const;

 private:
  // Unpacked form of FState.
  struct TCounts {
    bool Shutdown = false;
    int Pending[3] = {0, 0, 0};
    int Total() const { return Pending[ioAccept] + Pending[ioRead] + Pending[ioShutdown]; }
  };
  static TCounts Unpack(uint64_t AState);
  static uint64_t Pack(const TCounts& ACounts);
  TCounts Load() const { return Unpack(FState.load(std::memory_order_acquire)); }

  // Bit 63: shutting down; bits 0-15, 16-31, 32-47: the signed 16-bit counts
  // of ioAccept, ioRead and ioShutdown.
  std::atomic<uint64_t> FState{0};
};

// What an entry of the engine's epoll set points at: a listening socket's
// accepts, a connection's reads, or the engine's wake-up.
struct TkztIoOperation {
  TkztIoDataState State = ioRead;
  TkztIndy_IOHandler_IO* IOHandler = nullptr;              // reads
  TkztIndy_IO_ListeningSocket* ListeningSocket = nullptr;  // accepts
  // Bumped (release) before each arming and read (acquire) by the thread that
  // takes the event: what the arming thread wrote is visible to the next
  // owner, also to tools that do not see epoll as a hand-over.
  std::atomic<uint32_t> Handoff{0};
  // The event bits of the read event being handled (hang-up, error), kept by
  // the thread that owns the connection's current step.
  uint32_t Events = 0;
};

// The engine's claims on its connections. A connection's entry in the epoll
// set names a slot of this table and the slot's generation, never the
// connection itself: an event that one thread took while another released
// the connection finds the slot gone (or in use by another generation) and
// is dropped, so it never reaches freed memory. A slot's memory lives as
// long as the table; a released connection's slot is taken again later
// under a new generation.
// The slot also says who serves the connection: a thread that takes an
// event claims it, and while one owns it, an event taken elsewhere only
// leaves a note, which the owner sees as it lets go. A connection is served
// by one thread at a time, and input that comes during a hand-over is seen.
class TkztIndy_IO_Slots {
 public:
  enum TClaim {
    clOwned,  // the caller serves the connection now
    clNoted,  // another thread serves it, and will look at the socket again
    clGone    // released, or the event is older than the slot's connection
  };

  TkztIndy_IO_Slots();
  ~TkztIndy_IO_Slots();
  TkztIndy_IO_Slots(const TkztIndy_IO_Slots&) = delete;
  TkztIndy_IO_Slots& operator=(const TkztIndy_IO_Slots&) = delete;

  // A slot for AHandler, owned by the caller; 0 when the table is full.
  // The token is odd, so it is told apart from the pointers in the set.
  uint64_t Take(TkztIndy_IOHandler_IO* AHandler);
  // Gives the slot of a released connection back (once per token).
  void Give(uint64_t AToken);
  // Marks every slot free: only while no thread waits on the set and no
  // connection is served.
  void Reset();

  // An event for AToken was taken; AEvents are its bits, kept in the note.
  TClaim Claim(uint64_t AToken, uint32_t AEvents);
  // The connection of an owned slot.
  TkztIndy_IOHandler_IO* Handler(uint64_t AToken) const;
  // The owner lets go without arming anything: true when done; false when
  // an event came meanwhile (the caller still owns the slot, and ANoted has
  // the bits of the events noted).
  bool Leave(uint64_t AToken, uint32_t& ANoted);
  // The owner lets go before it arms the socket again: from the moment it
  // is armed, another thread may claim it.
  void Free(uint64_t AToken);
  // Takes a freed slot back when arming failed: false when another thread
  // has claimed it meanwhile (that thread decides then).
  bool Reclaim(uint64_t AToken);
  // The owner ends the connection: every later event is dropped.
  void End(uint64_t AToken);

 private:
  struct TSlot {
    // Generation (bits 32-62) and flags (bits 0-2).
    std::atomic<uint64_t> State{0};
    std::atomic<uint32_t> Noted{0};  // event bits noted while owned
    std::atomic<TkztIndy_IOHandler_IO*> Handler{nullptr};
  };
  static constexpr uint32_t kChunkSlots = 1024;
  static constexpr uint32_t kChunks = 4096;  // at most 4,194,304 connections at once
  TSlot* Find(uint64_t AToken) const;

  std::unique_ptr<std::atomic<TSlot*>[]> FChunks;  // grow-only; freed by the destructor
  std::mutex FLock;                                // guards FFree, FUsed
  std::vector<uint32_t> FFree;                     // indexes of slots given back
  uint32_t FUsed = 0;                              // slots ever handed out
};

// A connection made from an accepted descriptor; all empty when none was made.
struct TkztIndy_IO_Connection {
  std::shared_ptr<TkztIndy_IOHandler_IO> IOHandler;
  TIdYarn* Yarn = nullptr;
  TkztIndy_IO_Pending* Pending = nullptr;
};

// One listening binding of a server served by the engine.
class TkztIndy_IO_ListeningSocket {
 public:
  TkztIndy_IO_ListeningSocket(TIdSocketHandle* ASocket, TIdTCPServer* AServer,
                              TkztIdServerIOHandlerIO* AIOHandler);
  virtual ~TkztIndy_IO_ListeningSocket() = default;
  TkztIndy_IO_ListeningSocket(const TkztIndy_IO_ListeningSocket&) = delete;
  TkztIndy_IO_ListeningSocket& operator=(const TkztIndy_IO_ListeningSocket&) = delete;

  // The binding's descriptor in decimal; empty without a binding.
  std::string GetID() const;
  TIdSocketHandle* Socket() const { return FSocket; }
  TIdTCPServer* Server() const { return FServer; }
  TkztIdServerIOHandlerIO* IOHandler() const { return FIOHandler; }

  // Builds the connection for an accepted descriptor, one at a time per
  // listening socket. Never raises: a failed set-up frees what it made,
  // closes the descriptor and gives an empty result.
  TkztIndy_IO_Connection NewConnection(int AHandle);

  TkztIoOperation Operation;  // the entry of the engine's epoll set

 protected:
  virtual TkztIndy_IO_Connection DoNewConnection(int AHandle);

 private:
  TIdSocketHandle* const FSocket;
  TIdTCPServer* const FServer;
  TkztIdServerIOHandlerIO* const FIOHandler;
  std::mutex FCS;  // serialises DoNewConnection
};

class TkztIndy_IO_ListeningSockets {
 public:
  virtual ~TkztIndy_IO_ListeningSockets() = default;
  // The item of that binding, made and added on first use.
  TkztIndy_IO_ListeningSocket* AddSocket(TIdSocketHandle* ASocket);
  TkztIndy_IO_ListeningSocket* GetSocket(TIdSocketHandle* ASocket);
  size_t Count();

  // Copied into each new item; set before the first AddSocket.
  TIdTCPServer* Server = nullptr;
  TkztIdServerIOHandlerIO* IOHandler = nullptr;

 protected:
  virtual std::unique_ptr<TkztIndy_IO_ListeningSocket> CreateSocketItem(TIdSocketHandle* ASocket);

 private:
  std::mutex FLock;  // guards FItems
  std::vector<std::unique_ptr<TkztIndy_IO_ListeningSocket>> FItems;
};

}  // namespace kzt
