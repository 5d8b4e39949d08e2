// Socket options the library sets on its sockets, and the process-wide
// linger value that decides how every socket of the process is closed.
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

// The process-wide linger value: below 0 (the default) sockets close with a
// send shutdown and then close; 0 or more sets SO_LINGER on with the low 16
// bits of the value as seconds before the close. Last writer wins.
void IdSetLingerState(int32_t AValue);
int32_t IdGetLingerState();

// Closes a descriptor the way the process-wide linger value says.
void IdCloseSocketHandle(int AHandle);

}  // namespace kzt
