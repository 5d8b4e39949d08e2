#include "server/kztWebSocket_Server_Monitor.h"

#include <exception>

#include "client/kztWebSocket_Client.h"

namespace kzt {

bool kztWatchDogMonitorProbe(const std::string& AHost, int32_t APort, bool ATLS,
                             const std::string& APath, int32_t ATimeOutMs) {
  TkztWSClient client;
  client.SetNotifyEvents(neNoSync);
  client.Host = AHost;
  client.Port = APort;
  client.TLS = ATLS;
  client.GetOptions().SetParameters(APath);
  client.ConnectTimeout = ATimeOutMs;
  try {
    return client.Connect(ATimeOutMs);
  } catch (const std::exception&) {
    return false;  // a refused or failed connect is what the probe looks for
  }
}

}  // namespace kzt
