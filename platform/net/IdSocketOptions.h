// Socket options the library sets on its sockets, and the close that a
// socket's linger value decides.
#pragma once

#include <cstdint>

namespace kzt {

// SO_SNDTIMEO in milliseconds; 0 or less switches the time-out off.
void IdSetSendTimeout(int AHandle, int AMilliseconds);
// SO_KEEPALIVE with TCP_KEEPIDLE and TCP_KEEPINTVL. Linux takes whole
// seconds: milliseconds / 1000, at least 1.
void IdSetKeepAlive(int AHandle, bool AEnabled, int ATimeMS, int AIntervalMS);
// Nagle on means TCP_NODELAY off.
void IdSetNagle(int AHandle, bool AUseNagle);

// Closes a descriptor by a linger value: below 0 (the default) with a send
// shutdown and then a close; 0 or more sets SO_LINGER on with the low 16 bits
// of the value as seconds before the close. The value is the socket's own
// (its component's setting): another component's sockets never follow it.
void IdCloseSocketHandle(int AHandle, int32_t ALingerState = -1);

}  // namespace kzt
