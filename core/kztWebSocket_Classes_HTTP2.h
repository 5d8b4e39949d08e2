// The HTTP/2 rung of the connection chain. It sits between the transport
// operations and the WebSocket codec so that one connection object can speak
// either protocol; the HTTP/2 engine fills it.
#pragma once

#include "core/kztWebSocket_Classes.h"

namespace kzt {

class TkztWSConnection_Base_HTTP2 : public TkztWSConnection_Abstract {};

}  // namespace kzt
