// The client's timed upkeep: the heartbeat that pings the server and drops a
// link whose pongs stopped coming, and the watchdog that reconnects.
#include "client/kztWebSocket_Client.h"
#include "core/kztBase_Helpers.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"

namespace kzt {

// --- Heartbeat and watchdog

void TkztWSClient::HeartBeatTick() {
  if (IsDestroying()) return;
  auto connection = GetConnection();
  if (!connection || connection->Disconnected.load()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection.get(), handled);
    if (handled) return;
    // No subprotocol or API object of this library sends its own heartbeat.
    DoPing(*connection, {});
  } catch (const std::exception& e) {
    // Charged to the link this tick pinged. Should the client have made a new
    // link meanwhile, the pinged one is gone already: the exception is still
    // reported, and the new link is not dropped for it.
    const bool current = GetConnection().get() == connection.get();
    ReportException(current ? connection : TkztWSConnectionRef(), e.what(), nullptr);
    return;
  }
  StartHeartBeatTimeoutTimer();
}

void TkztWSClient::CheckHeartBeatTimeouts() {
  if (IsDestroying()) return;
  auto connection = GetConnection();
  if (!connection) return;
  const int32_t interval = GetHeartBeat().Interval, timeout = GetHeartBeat().Timeout;
  const TDateTime lastPing = connection->LastPing.load(), lastPong = connection->LastPong.load();
  if (lastPong != 0 && SecondsBetween(lastPong, lastPing) < timeout) {
    connection->FirstPing.store(0);
    return;
  }
  const TDateTime now = Now();
  const bool exceeded =
      (interval >= timeout && SecondsBetween(lastPing, now) >= timeout) ||
      (timeout >= interval && SecondsBetween(connection->FirstPing.load(), now) >= timeout);
  if (!exceeded) return;
  StopHeartBeatTimeoutTimer();
  ReportException(connection, "HeartBeat Timeout exceeded.", nullptr);
}

void TkztWSClient::HeartBeatException(const std::exception& E) {
  ReportException(GetConnection(), E.what(), nullptr);
}

void TkztWSClient::HeartBeatTimeoutException(const std::exception& E) {
  ReportException(GetConnection(), E.what(), nullptr);
}

void TkztWSClient::WatchDogException(const std::exception& E) {
  ReportException(GetConnection(), E.what(), nullptr);
}

void TkztWSClient::WatchDogTick() {
  if (IsDestroying() || FConnecting.load()) return;
  const int32_t attempts = GetWatchDog().Attempts;
  if (attempts >= 1 && GetWatchDogAttempts() >= attempts) return;
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  if (!handled) {
    if (GetNotifyEvents() != neNoSync && !FThreadStart.load()) {
      if (!GetActive())
        kztQueueToMainThread(
            [this] {
              try {
                SetActive(true);
              } catch (const std::exception& E) {
                ReportException(nullptr, E.what(), std::current_exception());
              }
            },
            AliveToken());
    } else if (!GetConnection()) {
      Start();
    }
  }
  TkztWSComponent_Client_Indy::WatchDogTick();
}

}  // namespace kzt
