// What the channel's units share inside the library: the function table a
// channel started with, the module's "MY" store, the socket calls that move
// tokens and records, and the credentials call.
#pragma once

#include <cstdint>

#include "io/kztSSL_SChannel.h"

namespace kzt::schannel {

// The function table the channel started with: it stays valid for the
// channel's life even when SSPI is stopped meanwhile.
inline SecurityFunctionTableW& T(TSSLInfo* AInfo) {
  return *AInfo->Table;
}

// A reference of its own on the module's "MY" store, so a stop meanwhile
// does not pull it away.
HCERTSTORE MyStore();

// Receives into the channel's buffer: the count, 0 when the peer closed,
// kztSSLWouldBlock when AMayWait is false and nothing is there, below 0 on a
// failure (with the thread's error values set).
int kztSSLReceive(TSSLInfo* AInfo, bool AMayWait = true);
// Sends all of ABuffer: the count, or the failed send's result.
int kztSSLSendData(TSSLInfo* AInfo, const uint8_t* ABuffer, int32_t ALength);
// Sends a handshake token and frees it; false when the send failed.
bool kztSSLSendToken(TSSLInfo* AInfo, SecBuffer& AOut);
SECURITY_STATUS AcquireCredentials(TSSLInfo* AInfo, CredHandle& AHandle);

}  // namespace kzt::schannel
