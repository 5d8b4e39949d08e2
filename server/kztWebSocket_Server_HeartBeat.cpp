// The server's timed upkeep: the heartbeat that pings every connection and
// drops those whose pongs stopped coming, and the watchdog that starts a
// server found inactive and, with its monitor on, proves that the listener
// still completes a handshake.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/SysUtils.h"
#include "server/kztWebSocket_Server_Indy_Base.h"
#include "server/kztWebSocket_Server_Monitor.h"

namespace kzt {

namespace {

// Whole seconds between two date-times, in either direction.
int64_t WholeSecondsBetween(TDateTime ANow, TDateTime AThen) {
  // The small bias keeps a difference of exactly N seconds from rounding
  // down to N - 1 through the floating-point day fraction.
  return static_cast<int64_t>(std::fabs(ANow - AThen) * 86400.0 + 1e-6);
}

bool IsWildcardHost(const std::string& AHost) {
  return AHost.empty() || AHost == "0.0.0.0" || AHost == "::" || AHost == "0:0:0:0:0:0:0:0";
}

}  // namespace

void TkztWSServer_Indy_Base::HeartBeatTick() {
  // Pings go to a snapshot of the registry, written outside its lock.
  PingAll({});
  StartHeartBeatTimeoutTimer();
}

void TkztWSServer_Indy_Base::CheckHeartBeatTimeouts() {
  if (IsDestroying()) return;
  const int64_t interval = GetHeartBeat().Interval;
  const int64_t timeout = GetHeartBeat().Timeout;
  std::vector<TkztWSConnectionServerRef> connections = SnapshotConnections();
  // The references keep every connection alive; reporting a time-out drops
  // the peer, which must not happen under the registry lock.
  for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
    const TkztWSConnectionServerRef& connection = *it;
    const TwsTransport transport = connection->Transport.load();
    if (transport != trpRFC6455 && transport != trpHixie76 && transport != trpFlash &&
        transport != trpRFC8441)
      continue;
    if (connection->CustomHeartBeat.load() || connection->Disconnected.load()) continue;
    const TDateTime lastPing = connection->LastPing.load();
    const TDateTime lastPong = connection->LastPong.load();
    if (WholeSecondsBetween(lastPong, lastPing) < timeout) {
      connection->FirstPing.store(0);
      continue;
    }
    const TDateTime now = Now();
    bool expired = false;
    // A ping left unanswered for Timeout seconds.
    if (interval >= timeout && WholeSecondsBetween(now, lastPing) >= timeout) expired = true;
    // Pings unanswered since the first of them, Timeout seconds ago.
    if (!expired && timeout >= interval) {
      const TDateTime firstPing = connection->FirstPing.load();
      if (firstPing != 0 && WholeSecondsBetween(now, firstPing) >= timeout) expired = true;
    }
    if (expired) ReportException(connection, "HeartBeat Timeout exceeded.", nullptr);
  }
}

void TkztWSServer_Indy_Base::WatchDogTick() {
  if (IsDestroying()) return;
  const bool active = GetActive();
  const bool monitor = GetWatchDogServer().GetMonitor().Enabled;
  if (!active) {
    Start();  // on a server thread; a start that fails is tried again next tick
  } else if (monitor) {
    WatchDogMonitorCheck();
  }
  TkztWSComponent::WatchDogTick();
}

bool TkztWSServer_Indy_Base::GetMonitorAddress(std::string& AHost, int32_t& APort) {
  TIdSocketHandles& bindings = GetBindings();
  if (bindings.Count() == 0) return false;
  const TIdSocketHandle& binding = bindings[0];
  // After activation the binding holds the port the kernel gave it, also
  // when port 0 was asked for; a wildcard address is reached on loopback.
  if (binding.Port == 0) return false;
  APort = binding.Port;
  if (!IsWildcardHost(binding.IP))
    AHost = binding.IP;
  else
    AHost = binding.IPVersion == Id_IPv6 ? "::1" : "127.0.0.1";
  return true;
}

void TkztWSServer_Indy_Base::WatchDogMonitorCheck() {
  if (GetMonitorSecret().empty() || IsDestroying()) return;
  // The tick may run on the main thread, which the server's own threads may
  // be waiting for: the probe goes to a thread of its own, one at a time.
  bool idle = false;
  if (!FMonitorRunning.compare_exchange_strong(idle, true)) return;
  LaunchServerThread("monitor");
}

bool TkztWSServer_Indy_Base::WatchDogMonitorProbe() {
  const std::string secret = GetMonitorSecret();
  if (secret.empty() || IsDestroying()) return true;
  std::string host;
  int32_t port = 0;
  if (!GetMonitorAddress(host, port)) return false;
  const int32_t timeoutMs = std::max<int32_t>(GetWatchDogServer().GetMonitor().Timeout, 1) * 1000;
  return kztWatchDogMonitorProbe(host, port, GetSSL(), "/" + secret, timeoutMs);
}

void TkztWSServer_Indy_Base::HeartBeatException(const std::exception& E) {
  DispatchExceptionWithoutConnection(E.what(), std::make_exception_ptr(Exception(E.what())));
}

void TkztWSServer_Indy_Base::HeartBeatTimeoutException(const std::exception& E) {
  DispatchExceptionWithoutConnection(E.what(), std::make_exception_ptr(Exception(E.what())));
}

void TkztWSServer_Indy_Base::WatchDogException(const std::exception& E) {
  DispatchExceptionWithoutConnection(E.what(), std::make_exception_ptr(Exception(E.what())));
}

}  // namespace kzt
