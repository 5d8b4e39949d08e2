// Shared names of the socket layer: IP versions, byte arrays, status codes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/SysUtils.h"

namespace kzt {

enum TIdIPVersion { Id_IPv4, Id_IPv6 };

using TIdBytes = TBytes;
using TIdPort = uint16_t;

// Status reports of a connection (OnStatus).
enum TIdStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText
};

using TIdStatusEvent = std::function<void(TIdStatus AStatus, const std::string& AStatusText)>;
using TIdNotifyEvent = std::function<void()>;

// Time-out values of the read calls.
constexpr int IdTimeoutDefault = -1;   // use the handler's ReadTimeout
constexpr int IdTimeoutInfinite = -2;  // wait for ever
constexpr int IdMaxLineLengthDefault = 16 * 1024;

}  // namespace kzt
