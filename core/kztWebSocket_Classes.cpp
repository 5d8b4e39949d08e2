/*
 * Decides for outgoing texts, binaries and pings whether they go out at once through the Send
 * methods or are copied into one of three queues, after which WakeReader tells the reading thread.
 * Answers come back through OfferMsgReceived and the ping list; callers blocked in
 * WriteAndWaitData or the timed Ping sleep on one condition variable, FMsgChanged, under FMsgLock.
 * SetDisconnected ends both directions: it frees the queued writes, wakes the waiters and then the
 * reader. Subscriptions live apart under indexed lock 0, and their events fire after that lock is
 * released.
 */
#include "core/kztWebSocket_Classes.h"

#include <chrono>

#include "core/kztBase_Helpers.h"

namespace kzt {

// ---------------------------------------------------------------------------
// Queue objects and options

void TkztQueueObject::SetStream(TStream& ASource) {
  // FStream is replaced only when the copy is complete, so a failed read leaves the item as it
  // was.
  auto copy = std::make_unique<TMemoryStream>();
  ASource.SetPosition(0);
  copy->CopyFrom(ASource, ASource.GetSize());
  copy->SetPosition(0);
  FStream = std::move(copy);
}

void TkztQueueList::Add(std::unique_ptr<TkztQueueObject> AItem) {
  std::lock_guard<std::mutex> lock(FLock);
  FItems.push_back(std::move(AItem));
}

std::unique_ptr<TkztQueueObject> TkztQueueList::Extract() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FItems.empty()) return nullptr;
  auto item = std::move(FItems.front());
  FItems.pop_front();
  return item;
}

int TkztQueueList::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FItems.size());
}

void TkztQueueList::FreeObjects() {
  // Takes the items out by a swap and destroys them after the inner block, so FLock is not held
  // while large payloads are freed.
  std::deque<std::unique_ptr<TkztQueueObject>> gone;
  {
    std::lock_guard<std::mutex> lock(FLock);
    gone.swap(FItems);
  }
}

void TkztWSQueueOptions::Assign(const TkztWSQueueOptions& ASource) {
  FText.Assign(ASource.FText);
  FBinary.Assign(ASource.FBinary);
  FPing.Assign(ASource.FPing);
}

// ---------------------------------------------------------------------------
// Outstanding pings

TkztThreadListQueuePings::~TkztThreadListQueuePings() {
  // The pointer is still null if no ping was ever added, and deleting null does nothing. The
  // state's lock is not taken, so no other thread may still be using the list.
  delete FState.load(std::memory_order_acquire);
}

TkztThreadListQueuePings::TState& TkztThreadListQueuePings::MadeState() {
  TState* state = FState.load(std::memory_order_acquire);
  if (state) return *state;
  auto made = std::make_unique<TState>();
  // Two first pings at once: one state wins, the other is dropped unused.
  if (FState.compare_exchange_strong(state, made.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
    return *made.release();
  // The failed exchange has loaded the winner's pointer into state, with acquire order, so the
  // winner's fields are visible here.
  return *state;
}

void TkztThreadListQueuePings::Add(TkztPing APing) {
  TState& state = MadeState();
  std::lock_guard<std::mutex> lock(state.Lock);
  state.Items.emplace_back(state.NextSerial++, std::move(APing));
}

bool TkztThreadListQueuePings::Empty() {
  return Count() == 0;
}

int TkztThreadListQueuePings::Count() {
  TState* state = FState.load(std::memory_order_acquire);
  if (!state) return 0;
  std::lock_guard<std::mutex> lock(state->Lock);
  return static_cast<int>(state->Items.size());
}

void TkztThreadListQueuePings::Clear() {
  TState* state = FState.load(std::memory_order_acquire);
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->Lock);
  // Only the outstanding pings go. The answered records and NextSerial stay, so numbering
  // continues and a waiter still finds an answer already recorded.
  state->Items.clear();
}

bool TkztThreadListQueuePings::Match(const std::string& AText) {
  TState* state = FState.load(std::memory_order_acquire);
  if (!state) return false;  // nothing was ever sent to answer
  std::lock_guard<std::mutex> lock(state->Lock);
  // Serials start at 1, so 0 can mean no match. Items stand in serial order, so the last match is
  // the highest: with pings 1 "a", 2 "b" and 3 "a", a pong "a" removes 1 and 3, leaves 2 and
  // records 3.
  uint64_t serial = 0;
  for (auto it = state->Items.begin(); it != state->Items.end();) {
    if (it->second.Text == AText) {
      serial = it->first;
      it = state->Items.erase(it);
    } else {
      ++it;
    }
  }
  if (serial == 0) return false;
  state->PongText = AText;
  state->Answered.push_back({serial, AText});
  // The 65th record pushes out the oldest, which keeps the list bounded on a long-lived
  // connection.
  if (state->Answered.size() > kAnsweredKept) state->Answered.erase(state->Answered.begin());
  return true;
}

std::string TkztThreadListQueuePings::PongText() {
  TState* state = FState.load(std::memory_order_acquire);
  if (!state) return {};
  std::lock_guard<std::mutex> lock(state->Lock);
  return state->PongText;
}

uint64_t TkztThreadListQueuePings::NextSerial() {
  TState* state = FState.load(std::memory_order_acquire);
  // Equals the initial NextSerial of a new state, so the caller gets the same number whether or
  // not the state exists yet.
  if (!state) return 1;
  std::lock_guard<std::mutex> lock(state->Lock);
  return state->NextSerial;
}

bool TkztThreadListQueuePings::Answered(const std::string& AText, uint64_t ASerial) {
  TState* state = FState.load(std::memory_order_acquire);
  if (!state) return false;
  std::lock_guard<std::mutex> lock(state->Lock);
  // The serial keeps an older answer with the same text from counting: if "x" was answered as ping
  // 3, a caller asking from 4 gets false until ping 4 or a later "x" is matched.
  for (const TAnswered& answered : state->Answered)
    if (answered.Serial >= ASerial && answered.Text == AText) return true;
  return false;
}

// ---------------------------------------------------------------------------
// TkztWSConnection

TkztWSConnection::TkztWSConnection()
    : FExtensions(std::make_unique<TkztWSExtensions>()),
      FQueueOptions(std::make_unique<TkztWSQueueOptions>()) {
  Transport = trpUndefined;
  TCPEndOfFrameScanBuffer = eofScanNone;
}

TkztWSConnection::~TkztWSConnection() {
  APIData = nullptr;
}

void TkztWSConnection::SetExtensions(const TkztWSExtensions& AValue) {
  FExtensions->Assign(AValue);
}

TkztQueue& TkztWSConnection::GetProtocolData() {
  if (!FProtocolData) FProtocolData = std::make_unique<TkztQueue>();
  return *FProtocolData;
}

TStringList& TkztWSConnection::GetHeadersResponse() {
  if (!FHeadersResponse) {
    FHeadersResponse = std::make_unique<TStringList>();
    // Relies on the line feed that CompactHeadersResponse puts after each line; without a final
    // one, find would return npos and end + 1 would wrap to 0. "a\nb\n" gives "a" and "b": from
    // then equals the size, so no empty line is added at the end.
    for (size_t from = 0, end = 0; from < FHeadersResponseText.size(); from = end + 1) {
      end = FHeadersResponseText.find('\n', from);
      FHeadersResponse->Add(FHeadersResponseText.substr(from, end - from));
    }
    std::string().swap(FHeadersResponseText);
  }
  return *FHeadersResponse;
}

void TkztWSConnection::CompactHeadersResponse() {
  // GetHeadersResponse rebuilds a plain new list, so a sorted one would lose its setting. Likewise
  // a line with a break inside would come back as two, hence the early return in the loop.
  if (!FHeadersResponse || FHeadersResponse->GetSorted()) return;
  std::string text;
  for (const std::string& line : *FHeadersResponse) {
    if (line.find_first_of("\r\n") != std::string::npos) return;
    text += line;
    text += '\n';
  }
  FHeadersResponse.reset();
  text.shrink_to_fit();
  FHeadersResponseText = std::move(text);
}

TkztQueueList& TkztWSConnection::QueueOf(TwsQueueMsgLevels ALevel) {
  // Any level other than 1 or 2 means queue 0, so EnqueueText called directly while its level is
  // qmNone still queues there.
  const int index = ALevel == qmLevel1 ? 1 : ALevel == qmLevel2 ? 2 : 0;
  std::lock_guard<std::mutex> lock(FQueuesLock);
  if (!FQueues[index]) FQueues[index] = std::make_unique<TkztQueueList>();
  return *FQueues[index];
}

TkztQueueList& TkztWSConnection::QueueLevel0() {
  return QueueOf(qmLevel0);
}
TkztQueueList& TkztWSConnection::QueueLevel1() {
  return QueueOf(qmLevel1);
}
TkztQueueList& TkztWSConnection::QueueLevel2() {
  return QueueOf(qmLevel2);
}

void TkztWSConnection::SetDisconnected(bool AValue) {
  if (!Disconnected.load()) {
    std::lock_guard<std::mutex> lock(FQueuesLock);
    for (auto& queue : FQueues)
      if (queue) queue->FreeObjects();
  }
  // The exchange lets one caller alone see the change from false to true, so concurrent
  // disconnects stop the reader once. The flag is set before the waiters are notified, so they
  // find it when they test again.
  const bool was = Disconnected.exchange(AValue);
  if (AValue) NotifyWaiters();
  if (AValue && !was) WakeReader(true);
}

// --- Writes

KZT_HOT_PATH void TkztWSConnection::WriteData(const std::string& AText, int32_t ASize,
                                              TwsStreaming AStreaming) {
  if (FQueueOptions->Text().Level != qmNone)
    EnqueueText(AText, ASize, AStreaming);
  else
    SendText(AText, ASize, AStreaming);
}

void TkztWSConnection::WriteData(TStream& AStream, int32_t ASize, TwsStreaming AStreaming) {
  // An event stream carries text events only: a frame in it would corrupt it.
  if (Transport.load() == trpSSE) throw TkztWSException(kztSSEBinaryRefused);
  // Compression happens in the frame writer, under the same hold of the
  // general lock as the write, so compressed messages leave in the order their
  // compression history was built.
  if (FQueueOptions->Binary().Level != qmNone)
    EnqueueBinary(AStream, ASize, AStreaming);
  else
    SendStream(AStream, ASize, AStreaming);
}

KZT_HOT_PATH void TkztWSConnection::OfferMsgReceived(const std::string& AText) {
  // A waiter counts itself in before it writes, so the answer it waits for
  // finds it counted.
  if (FMsgWaiters.load() == 0) return;
  {
    std::lock_guard<std::mutex> lock(FMsgLock);
    // Tested again under the lock: the last waiter may have left since the first test, and the
    // text would then be stored for nobody.
    if (FMsgWaiters == 0) return;
    MsgReceived = AText;
  }
  FMsgChanged.notify_all();
}

std::string TkztWSConnection::GetMsgReceived() {
  std::lock_guard<std::mutex> lock(FMsgLock);
  return MsgReceived;
}

// Taking and dropping FMsgLock has a purpose: a waiter holds it from testing its condition until
// it sleeps, so the notification cannot fall between the two and be lost.
void TkztWSConnection::NotifyWaiters() {
  { std::lock_guard<std::mutex> lock(FMsgLock); }
  FMsgChanged.notify_all();
}

std::string TkztWSConnection::WriteAndWaitData(const std::string& AText, int32_t ATimeOut) {
  if (ATimeOut <= 0) {
    WriteData(AText, 0, stmNone);
    return {};
  }
  {
    // Counted before the write, so an answer that comes at once is kept.
    std::lock_guard<std::mutex> lock(FMsgLock);
    // Clears what an earlier exchange left, which would otherwise end the wait at once.
    MsgReceived.clear();
    ++FMsgWaiters;
  }
  // Uncounts this call on every way out. If WriteData throws, the lock is not held yet and the
  // destructor takes it; otherwise it is already owned. The return value is built before the
  // destructor runs, so this call is still counted there.
  struct TWaiter {
    TkztWSConnection& C;
    std::unique_lock<std::mutex> Lock{C.FMsgLock, std::defer_lock};
    ~TWaiter() {
      if (!Lock.owns_lock()) Lock.lock();
      --C.FMsgWaiters;
    }
  } waiter{*this};
  // Written without holding FMsgLock, which the reader needs to store the answer. The deadline is
  // set afterwards, so time spent sending does not use up ATimeOut.
  WriteData(AText, 0, stmNone);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeOut);
  waiter.Lock.lock();
  FMsgChanged.wait_until(waiter.Lock, deadline,
                         [&] { return !MsgReceived.empty() || Disconnected.load(); });
  // The last waiter takes the text; others share a copy.
  return FMsgWaiters == 1 ? std::move(MsgReceived) : MsgReceived;
}

void TkztWSConnection::Ping(const std::string& AText) {
  if (FQueueOptions->Ping().Level != qmNone)
    EnqueuePing(AText);
  else
    SendPing(AText);
}

bool TkztWSConnection::Ping(const std::string& AText, int32_t ATimeOut) {
  // Only a pong to this ping counts: one recorded before it was sent answers
  // an earlier ping.
  const uint64_t serial = FPings.NextSerial();
  Ping(AText);
  // Without a time-out the ping has still gone out, but the result is false.
  if (ATimeOut <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeOut);
  std::unique_lock<std::mutex> lock(FMsgLock);
  for (;;) {
    // Answered takes the ping list's lock inside FMsgLock, so nothing may take the two in the
    // opposite order. The answer is tested before the disconnection, so a pong that came just
    // before the end still counts.
    if (FPings.Answered(AText, serial)) return true;
    if (Disconnected.load()) return false;
    // The reader wakes us on every matched pong; the short slice only covers
    // a wake-up that fell between the check and the wait.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Sleeps for 5 ms or the time left, whichever is shorter: with 3 ms to go it waits 3.
    FMsgChanged.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                   deadline - now, std::chrono::milliseconds(5)));
  }
}

void TkztWSConnection::EnqueueText(const std::string& AText, int32_t ASize,
                                   TwsStreaming AStreaming) {
  auto item = std::make_unique<TkztQueueObject>();
  item->OpCode = opText;
  item->Text = AText;
  item->Size = ASize;
  item->Streaming = AStreaming;
  QueueOf(FQueueOptions->Text().Level).Add(std::move(item));
  // Called after the Add, so a reader that wakes at once finds the item.
  WakeReader(false);
}

void TkztWSConnection::EnqueueBinary(TStream& AStream, int32_t ASize, TwsStreaming AStreaming) {
  auto item = std::make_unique<TkztQueueObject>();
  item->OpCode = opBinary;
  item->SetStream(AStream);
  item->Size = ASize;
  item->Streaming = AStreaming;
  QueueOf(FQueueOptions->Binary().Level).Add(std::move(item));
  WakeReader(false);
}

void TkztWSConnection::EnqueuePing(const std::string& AText) {
  auto item = std::make_unique<TkztQueueObject>();
  item->OpCode = opPing;
  item->Text = AText;
  QueueOf(FQueueOptions->Ping().Level).Add(std::move(item));
  WakeReader(false);
}

// Writes nothing at this level; it only stamps the times. The exchange succeeds only while
// FirstPing is 0, so later pings move LastPing alone.
void TkztWSConnection::SendPing(const std::string&) {
  const TDateTime now = Now();
  TDateTime zero = 0;
  FirstPing.compare_exchange_strong(zero, now);
  LastPing.store(now);
}

// This method and the four after it just mark the connection as disconnected: a close code is
// ignored and no close frame is written here.
void TkztWSConnection::Disconnect() {
  SetDisconnected(true);
}
void TkztWSConnection::Disconnect(int32_t) {
  SetDisconnected(true);
}
void TkztWSConnection::SendClose(int32_t) {
  SetDisconnected(true);
}
void TkztWSConnection::Close() {
  SetDisconnected(true);
}
void TkztWSConnection::Close(int32_t) {
  SetDisconnected(true);
}

// --- Subscriptions

namespace {
std::vector<std::string> SplitChannels(const std::string& AChannels) {
  TkztDelimitedStringList list;
  list.SetDelimitedText(AChannels);
  return std::vector<std::string>(list.begin(), list.end());
}

// Case counts: "News" and "news" are different channels.
int IndexOfExact(const TStringList& AList, const std::string& AText) {
  for (int i = 0; i < AList.Count(); ++i)
    if (AList[i] == AText) return i;
  return -1;
}
}  // namespace

void TkztWSConnection::DoSubscribe(const std::string& AChannels) {
  for (const std::string& channel : SplitChannels(AChannels)) {
    bool added = false;
    EnterLock(0);
    // The indexed lock is released by hand, so a failed allocation must release it before the
    // exception goes on.
    try {
      if (!FSubscriptions) FSubscriptions = std::make_unique<TStringList>();
      if (IndexOfExact(*FSubscriptions, channel) < 0) {
        FSubscriptions->Add(channel);
        added = true;
      }
    } catch (...) {
      LeaveLock(0);
      throw;
    }
    LeaveLock(0);
    // Fired outside the lock, so a handler may query or change subscriptions. A channel already
    // present fires nothing: "a,b,a" on a new connection raises events for "a" and "b" only.
    if (added && OnSubscription) OnSubscription(this, channel);
  }
}

void TkztWSConnection::DoUnSubscribe(const std::string& AChannels) {
  for (const std::string& channel : SplitChannels(AChannels)) {
    bool removed = false;
    EnterLock(0);
    if (FSubscriptions) {
      const int index = IndexOfExact(*FSubscriptions, channel);
      if (index >= 0) {
        FSubscriptions->Delete(index);
        removed = true;
      }
    }
    LeaveLock(0);
    if (removed && OnUnSubscription) OnUnSubscription(this, channel);
  }
}

bool TkztWSConnection::Subscribed(const std::string& AChannels) {
  // An empty list counts as subscribed. Otherwise one match is enough: with only "b" subscribed,
  // "a,b" gives true.
  if (AChannels.empty()) return true;
  const auto channels = SplitChannels(AChannels);
  EnterLock(0);
  bool found = false;
  if (FSubscriptions)
    for (const std::string& channel : channels)
      if (IndexOfExact(*FSubscriptions, channel) >= 0) {
        found = true;
        break;
      }
  LeaveLock(0);
  return found;
}

std::vector<std::string> TkztWSConnection::GetSubscriptions() {
  EnterLock(0);
  std::vector<std::string> result;
  if (FSubscriptions) result.assign(FSubscriptions->begin(), FSubscriptions->end());
  LeaveLock(0);
  return result;
}

// --- Deliveries

KZT_HOT_PATH void TkztWSConnection::DoMessage(const std::string& AText) {
  // Calling an empty std::function throws, so the slot is tested first, here and in the two
  // methods below; a message without a handler is dropped.
  if (OnMessage) OnMessage(this, AText);
}

void TkztWSConnection::DoBinary(TMemoryStream& AStream) {
  if (OnBinary) OnBinary(this, AStream);
}

void TkztWSConnection::DoFragmented(TMemoryStream& AStream, TOpcode AOpCode, bool AContinuation) {
  if (OnFragmented) OnFragmented(this, AStream, AOpCode, AContinuation);
}

}  // namespace kzt
