/*
 * Keeps the books for the event engine: counts of outstanding operations, tokens that lead epoll
 * events to connections, and listeners that turn an accepted descriptor into a served connection.
 * A connection's counts share one atomic word, so the step that drops the last count after
 * shutdown learns that it must destroy. A slot goes from Take, already owned, through Leave or
 * Free to unowned, back by Claim or Reclaim, and ends with Give. Events for an owned slot are
 * noted for its owner instead of starting a second pass. The paths for events use atomics alone; a
 * lock guards the list of free slots.
 */
#include "io/kztIndy_IOHandler_IO_Classes.h"

#include "io/kztIndy_IOHandler_IO.h"
#include "io/kztIndy_IOHandler_IO_Server.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"
#include "platform/net/IdTCPServer.h"

namespace kzt {

// ---- TkztIndy_IO_Pending ----

TkztIndy_IO_Pending::TCounts TkztIndy_IO_Pending::Unpack(uint64_t AState) {
  // Bit 63 holds the shutdown flag and bits 0 to 47 three signed 16-bit counts. The cast through
  // int16_t restores the sign, so 0xFFFF comes back as -1.
  TCounts counts;
  counts.Shutdown = (AState >> 63) != 0;
  for (int i = 0; i < 3; ++i)
    counts.Pending[i] = static_cast<int16_t>(static_cast<uint16_t>(AState >> (16 * i)));
  return counts;
}

// Each count is cut to 16 bits before it is shifted; otherwise the sign bits of a negative count
// would spill into its neighbours and the flag. Counts 1, 0 and -1 without shutdown give
// 0xFFFF00000001.
uint64_t TkztIndy_IO_Pending::Pack(const TCounts& ACounts) {
  uint64_t state = ACounts.Shutdown ? uint64_t{1} << 63 : 0;
  for (int i = 0; i < 3; ++i)
    state |= uint64_t{static_cast<uint16_t>(static_cast<int16_t>(ACounts.Pending[i]))} << (16 * i);
  return state;
}

// Records that an operation starts; false means it must not be started. At most one of each kind
// is admitted at a time, and nothing after shutdown. ioShutdown sets the flag and is counted as
// well, so it needs its own removal before the total can reach zero.
bool TkztIndy_IO_Pending::AddState(TkztIoDataState AState) {
  uint64_t state = FState.load(std::memory_order_acquire);
  for (;;) {
    TCounts counts = Unpack(state);
    if (counts.Shutdown) return false;
    if (AState == ioShutdown)
      counts.Shutdown = true;
    else if (counts.Pending[AState] > 0)
      return false;
    ++counts.Pending[AState];
    // A failed exchange reloads state, so both refusals are tested again against the newest
    // counts.
    if (FState.compare_exchange_weak(state, Pack(counts), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      return true;
  }
}

void TkztIndy_IO_Pending::RemoveState(TkztIoDataState AState) {
  CanDestroy(AState);
}

// Removes one operation and tells whether it was the last after shutdown. With ioAccept and
// ioShutdown both counted, the first removal leaves a total of 1 and returns false, the second
// leaves 0 and returns true. AddState admits nothing after shutdown, so a total that has reached
// zero does not rise again.
bool TkztIndy_IO_Pending::CanDestroy(TkztIoDataState AState) {
  uint64_t state = FState.load(std::memory_order_acquire);
  for (;;) {
    TCounts counts = Unpack(state);
    --counts.Pending[AState];
    if (FState.compare_exchange_weak(state, Pack(counts), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      return counts.Shutdown && counts.Total() == 0;
  }
}

TkztIoMethod TkztIndy_IO_Pending::WhatToDoNext(TkztIoDataState AState) {
  return CanDestroy(AState) ? iomDestroy : iomWaitData;
}

bool TkztIndy_IO_Pending::Waiting() const {
  // One snapshot serves both tests; two loads could mix counts from different moments.
  const TCounts counts = Load();
  return counts.Pending[ioAccept] == 1 && counts.Total() == 1;
}

int TkztIndy_IO_Pending::Count() const {
  return Load().Total();
}

bool TkztIndy_IO_Pending::Shutdown() const {
  return Load().Shutdown;
}

// ---- TkztIndy_IO_Slots ----

namespace {

constexpr uint64_t kSlotOwned = 1;
constexpr uint64_t kSlotNoted = 2;
constexpr uint64_t kSlotGone = 4;
constexpr uint64_t kSlotFlags = 7;
// Generations have 31 bits because a token spends bit 0 on a marker that is always set. Index 5 in
// generation 3 gives the token (5 << 32) | 7, while the slot's state when owned is (3 << 32) | 1.
// The marker keeps a valid token from being 0, even for index 0 in generation 0.
constexpr uint32_t kGenerationMask = 0x7fffffff;

uint32_t TokenIndex(uint64_t AToken) {
  return static_cast<uint32_t>(AToken >> 32);
}

uint64_t TokenGeneration(uint64_t AToken) {
  return (AToken >> 1) & kGenerationMask;
}

uint64_t SlotGeneration(uint64_t AState) {
  return (AState >> 32) & kGenerationMask;
}

}  // namespace

TkztIndy_IO_Slots::TkztIndy_IO_Slots() : FChunks(std::make_unique<std::atomic<TSlot*>[]>(kChunks)) {
  // Slots are allocated a chunk at a time, on demand; until then a null entry tells Find that the
  // chunk does not exist.
  for (uint32_t i = 0; i < kChunks; ++i) FChunks[i].store(nullptr, std::memory_order_relaxed);
}

TkztIndy_IO_Slots::~TkztIndy_IO_Slots() {
  for (uint32_t i = 0; i < kChunks; ++i) delete[] FChunks[i].load(std::memory_order_relaxed);
}

// Checks the marker and the index but not the generation, so a stale token still finds the slot;
// callers compare generations themselves. No lock is needed because a chunk, once published, stays
// in place until the table is destroyed.
TkztIndy_IO_Slots::TSlot* TkztIndy_IO_Slots::Find(uint64_t AToken) const {
  if ((AToken & 1) == 0) return nullptr;
  const uint32_t index = TokenIndex(AToken);
  TSlot* chunk = index / kChunkSlots < kChunks
                     ? FChunks[index / kChunkSlots].load(std::memory_order_acquire)
                     : nullptr;
  return chunk ? &chunk[index % kChunkSlots] : nullptr;
}

// Returns a token for a slot that is already owned, so events are only noted until the caller
// calls Leave or Free. Returns 0 when every slot is in use.
uint64_t TkztIndy_IO_Slots::Take(TkztIndy_IOHandler_IO* AHandler) {
  uint32_t index;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FFree.empty()) {
      index = FFree.back();
      FFree.pop_back();
    } else {
      if (FUsed >= kChunkSlots * kChunks) return 0;
      index = FUsed;
      if (index % kChunkSlots == 0)
        FChunks[index / kChunkSlots].store(new TSlot[kChunkSlots], std::memory_order_release);
      // Counted only after the chunk exists: if the allocation throws, the next call tries the
      // same index again.
      ++FUsed;
    }
  }
  TSlot& slot = *Find((uint64_t{index} << 32) | 1);
  const uint64_t generation = SlotGeneration(slot.State.load(std::memory_order_relaxed));
  slot.Handler.store(AHandler, std::memory_order_relaxed);
  slot.Noted.store(0, std::memory_order_relaxed);
  // Stored last, with release: a thread that reads this state with acquire also sees the handler
  // and the emptied note.
  slot.State.store((generation << 32) | kSlotOwned, std::memory_order_release);
  return (uint64_t{index} << 32) | (generation << 1) | 1;
}

// Call once per token: a second call would put the index on the free list twice, and two
// connections could then share a slot.
void TkztIndy_IO_Slots::Give(uint64_t AToken) {
  TSlot* slot = Find(AToken);
  if (!slot) return;
  // A new generation: events still naming the old one are dropped.
  const uint64_t next = (TokenGeneration(AToken) + 1) & kGenerationMask;
  slot->Handler.store(nullptr, std::memory_order_relaxed);
  slot->State.store((next << 32) | kSlotGone, std::memory_order_release);
  // The index is listed only after the state is written; a Take that got it earlier could have its
  // new state overwritten.
  std::lock_guard<std::mutex> lock(FLock);
  FFree.push_back(TokenIndex(AToken));
}

void TkztIndy_IO_Slots::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FFree.clear();
  // Runs from the highest index down so that the next Take, which pops from the back, starts again
  // at slot 0. The relaxed stores order nothing for other threads, so no events may be in progress
  // during a reset.
  for (uint32_t index = FUsed; index-- > 0;) {
    TSlot& slot = *Find((uint64_t{index} << 32) | 1);
    const uint64_t state = slot.State.load(std::memory_order_relaxed);
    if ((state & kSlotFlags) != kSlotGone) {
      const uint64_t next = (SlotGeneration(state) + 1) & kGenerationMask;
      slot.Handler.store(nullptr, std::memory_order_relaxed);
      slot.State.store((next << 32) | kSlotGone, std::memory_order_relaxed);
    }
    FFree.push_back(index);
  }
}

// Decides who handles an event. clOwned gives the caller the slot, and the caller must later
// release it; clNoted leaves the event with the present owner; clGone means the token's connection
// has ended and the event is dropped.
TkztIndy_IO_Slots::TClaim TkztIndy_IO_Slots::Claim(uint64_t AToken, uint32_t AEvents) {
  TSlot* slot = Find(AToken);
  if (!slot) return clGone;
  const uint64_t generation = TokenGeneration(AToken);
  uint64_t state = slot->State.load(std::memory_order_acquire);
  bool noted = false;
  for (;;) {
    if (SlotGeneration(state) != generation || (state & kSlotGone) != 0) return clGone;
    if ((state & kSlotOwned) == 0) {
      if (slot->State.compare_exchange_weak(state, state | kSlotOwned, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
        return clOwned;
      continue;
    }
    // The bits first: the owner reads them once it sees the note.
    if (!noted) {
      slot->Noted.fetch_or(AEvents, std::memory_order_relaxed);
      noted = true;
    }
    if ((state & kSlotNoted) != 0 ||
        slot->State.compare_exchange_weak(state, state | kSlotNoted, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
      return clNoted;
  }
}

// Meant for the slot's owner: the generation is not checked, and the relaxed load relies on the
// acquire in Claim or Reclaim to make the pointer visible.
TkztIndy_IOHandler_IO* TkztIndy_IO_Slots::Handler(uint64_t AToken) const {
  TSlot* slot = Find(AToken);
  return slot ? slot->Handler.load(std::memory_order_relaxed) : nullptr;
}

// Gives up ownership unless events were noted meanwhile. On false the caller still owns the slot,
// finds the noted bits in ANoted and must call Leave again after handling them.
bool TkztIndy_IO_Slots::Leave(uint64_t AToken, uint32_t& ANoted) {
  TSlot* slot = Find(AToken);
  ANoted = 0;
  if (!slot) return true;
  const uint64_t owned = (TokenGeneration(AToken) << 32) | kSlotOwned;
  uint64_t state = owned;
  // The strong form matters: a spurious failure would leave state equal to owned, and the test
  // below would report the slot as left while it was still owned.
  if (slot->State.compare_exchange_strong(state, owned & ~kSlotOwned, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
    return true;
  if (state != (owned | kSlotNoted)) return true;  // not this owner's slot any more
  // Still owned: the note is taken, and the caller looks at the socket again.
  slot->State.store(owned, std::memory_order_relaxed);
  ANoted = slot->Noted.exchange(0, std::memory_order_acquire);
  return false;
}

// Releases without looking at notes and discards them, so only the owner may call it.
void TkztIndy_IO_Slots::Free(uint64_t AToken) {
  if (TSlot* slot = Find(AToken)) {
    slot->Noted.store(0, std::memory_order_relaxed);
    slot->State.store(TokenGeneration(AToken) << 32, std::memory_order_release);
  }
}

// Takes the slot back only if it is exactly unowned in this generation; false means that another
// thread has claimed it or that it is gone.
bool TkztIndy_IO_Slots::Reclaim(uint64_t AToken) {
  TSlot* slot = Find(AToken);
  if (!slot) return false;
  uint64_t state = TokenGeneration(AToken) << 32;
  return slot->State.compare_exchange_strong(state, state | kSlotOwned, std::memory_order_acq_rel,
                                             std::memory_order_acquire);
}

// Marks the slot gone even while it is owned, so later claims get clGone and the owner's Leave
// returns true without changing it. The index is not freed here; that is left to Give.
void TkztIndy_IO_Slots::End(uint64_t AToken) {
  if (TSlot* slot = Find(AToken)) {
    uint64_t state = slot->State.load(std::memory_order_acquire);
    // Only this generation's: a slot given back and taken again is left alone.
    while (SlotGeneration(state) == TokenGeneration(AToken) && (state & kSlotGone) == 0 &&
           !slot->State.compare_exchange_weak(state, (state & ~kSlotFlags) | kSlotGone,
                                              std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    }
  }
}

// ---- TkztIndy_IO_ListeningSocket ----

TkztIndy_IO_ListeningSocket::TkztIndy_IO_ListeningSocket(TIdSocketHandle* ASocket,
                                                         TIdTCPServer* AServer,
                                                         TkztIdServerIOHandlerIO* AIOHandler)
    : FSocket(ASocket), FServer(AServer), FIOHandler(AIOHandler) {
  Operation.State = ioAccept;
  Operation.ListeningSocket = this;
}

std::string TkztIndy_IO_ListeningSocket::GetID() const {
  if (!FSocket) return {};
  return IntToStr(FSocket->Handle());
}

// The lock is held for the whole setup, so one listener sets up one connection at a time.
TkztIndy_IO_Connection TkztIndy_IO_ListeningSocket::NewConnection(int AHandle) {
  std::lock_guard<std::mutex> lock(FCS);
  return DoNewConnection(AHandle);
}

// Builds yarn, handler, connection and context in that order. The variables live outside the try
// so that the handler below can tell how far the setup got. A failure, including a full server,
// gives an empty result and no exception.
TkztIndy_IO_Connection TkztIndy_IO_ListeningSocket::DoNewConnection(int AHandle) {
  TIdTCPServer* server = FServer;
  std::shared_ptr<TIdScheduler> scheduler = server ? server->Scheduler : nullptr;
  TIdYarn* yarn = nullptr;
  std::shared_ptr<TkztIndy_IOHandler_IO> handler;
  std::shared_ptr<TIdContext> context;
  bool handedOver = false;  // the handler's binding owns the descriptor
  try {
    if (!server || !scheduler || !FIOHandler) throw Exception("Accept Error");
    yarn = scheduler->AcquireYarn();
    handler = FIOHandler->CreateClientIOHandler(yarn);
    handler->SetIO(true);
    handler->SetSocket(AHandle);
    handler->Listen(server, FSocket);
    handedOver = true;
    if (!handler->Accept()) throw Exception("Accept Error");
    if (!server->UseNagle) IdSetNagle(AHandle, false);
    handler->AfterAccept();
    std::shared_ptr<TIdTCPConnection> connection = server->NewConnection();
    connection->IOHandler = handler;
    // The intercept is connected before the connection is returned, and so before it can be armed;
    // a throttle registers itself with the handler at this point.
    if (server->Intercept) {
      handler->Intercept = server->Intercept->Accept(connection.get());
      if (handler->Intercept) handler->Intercept->Connect(connection.get());
    }
    context = server->AddContext(connection);
    if (!context) throw EIdSilentException("Max connections reached");
    scheduler->StartYarn(yarn, context);
    TkztIndy_IO_Connection result;
    result.Yarn = yarn;
    // Read before the handler is moved from. The counters live inside the handler, so this pointer
    // is good only as long as the handler is.
    result.Pending = &handler->Pending();
    result.IOHandler = std::move(handler);
    return result;
  } catch (...) {
    // Each partial object is freed once; the descriptor closes with them.
    if (context && !(yarn && yarn->Task)) server->RemoveContext(context);
    // Must precede Close, which might otherwise only shut the socket down and leave the descriptor
    // to an engine release.
    if (handler) handler->MarkReleased();
    if (yarn) {
      try {
        scheduler->TerminateYarn(yarn);  // runs the after-run step only when a task was attached
      } catch (...) {
      }
    }
    if (handler) {
      try {
        handler->Close();
      } catch (...) {
      }
    } else if (!handedOver) {
      IdCloseSocketHandle(AHandle);
    }
    return {};
  }
}

// ---- TkztIndy_IO_ListeningSockets ----

std::unique_ptr<TkztIndy_IO_ListeningSocket> TkztIndy_IO_ListeningSockets::CreateSocketItem(
    TIdSocketHandle* ASocket) {
  return std::make_unique<TkztIndy_IO_ListeningSocket>(ASocket, Server, IOHandler);
}

// Matches by the descriptor each listener's socket has now, since GetID builds its text on every
// call.
TkztIndy_IO_ListeningSocket* TkztIndy_IO_ListeningSockets::GetSocket(TIdSocketHandle* ASocket) {
  if (!ASocket) return nullptr;
  const std::string id = IntToStr(ASocket->Handle());
  std::lock_guard<std::mutex> lock(FLock);
  for (auto& item : FItems)
    if (item->GetID() == id) return item.get();
  return nullptr;
}

TkztIndy_IO_ListeningSocket* TkztIndy_IO_ListeningSockets::AddSocket(TIdSocketHandle* ASocket) {
  if (TkztIndy_IO_ListeningSocket* existing = GetSocket(ASocket)) return existing;
  auto item = CreateSocketItem(ASocket);
  std::lock_guard<std::mutex> lock(FLock);
  FItems.push_back(std::move(item));
  // The list holds pointers to separately allocated listeners, so the returned address stays good
  // as the list grows.
  return FItems.back().get();
}

size_t TkztIndy_IO_ListeningSockets::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.size();
}

}  // namespace kzt
