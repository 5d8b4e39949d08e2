// Classifiers of the library's own kinds of request: WebSocket upgrades, the
// HTTP/2 preface, the fallbacks and the reserved "/kzt/" paths, and the
// load-balancer address form. None of them allocates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/kztHTTP_Helpers.h"

namespace kzt {

// An HTTP/1 GET whose "Upgrade" header lists "websocket" (any case).
bool kztIsWebSocketRequest(TkztHeaderLines lines);
// `text` begins with the 24-byte HTTP/2 client connection preface.
bool kztIsHTTP2Preface(std::string_view text);
bool kztIsFlashPolicyRequest(TkztHeaderLines lines);
// The "Accept" header is exactly "text/event-stream" (any case).
bool kztIsEventStreamRequest(TkztHeaderLines lines);
bool kztIsXHRRequest(TkztHeaderLines lines);
bool kztIsProtocolRequest(TkztHeaderLines lines);
// The request line holds "/" followed by `segment` (any case, taken literally).
bool kztRequestLineHasPath(TkztHeaderLines lines, std::string_view segment);
bool kztIsRequestAuthSession(TkztHeaderLines lines);
bool kztIsAuthURL(TkztHeaderLines lines);
bool kztIsAuthSession(TkztHeaderLines lines);

// "scheme:host:port" (as in "wss://host:443"): exactly three parts split at ":",
// else False and the outputs untouched. The host loses every "/"; TLS is on for
// the scheme WSS in any case. A port that is not a number from 0 to 65535 raises
// EConvertError.
bool kztParseWSAddress(std::string_view value, std::string& host, int32_t& port, bool& tls);

}  // namespace kzt
