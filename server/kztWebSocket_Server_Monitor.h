// The watchdog monitor's probe: a WebSocket client that connects to the
// server's own listener. Kept apart from the server's header, whose event
// type names overlap with the client's.
#pragma once

#include <cstdint>
#include <string>

namespace kzt {

// Connects a client (events delivered at once, on its own threads) to
// AHost:APort with APath and waits up to ATimeOutMs for the handshake. True
// when it completed. The client is freed before returning, which closes the
// probe's connection; connect failures return False.
bool kztWatchDogMonitorProbe(const std::string& AHost, int32_t APort, bool ATLS,
                             const std::string& APath, int32_t ATimeOutMs);

}  // namespace kzt
