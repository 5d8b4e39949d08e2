// What the HTTP/2 framing units share inside the library: the errors they
// raise and the texts of the stream-state refusals.
#pragma once

#include <cstdint>
#include <string>

#include "core/kztHTTP2_Classes.h"

namespace kzt::h2frame {

// Raises framing errors as exceptions at one of two scopes: StreamError asks for RST_STREAM on a
// single stream, while the other helpers leave that scope out. None of them returns, so code after
// a failed check never runs.
[[noreturn]] inline void FrameSizeError(int32_t AStream = 0) {
  kztRaiseHTTP2Exception(h2erFRAME_SIZE_ERROR, "Frame Size Error.", h2errGO_AWAY, AStream);
}
[[noreturn]] inline void ProtocolError(const std::string& AMsg) {
  kztRaiseHTTP2Exception(h2erPROTOCOL_ERROR, AMsg);
}
// AStream travels with the exception so the owner knows which stream to reset. DoWindowUpdate
// raises it before adding, so a window of 2147483647 given an increment of 1 stays unchanged.
[[noreturn]] inline void StreamError(Th2ErrorCodes ACode, const std::string& AMsg,
                                     int32_t AStream) {
  kztRaiseHTTP2Exception(ACode, AMsg, h2errRST_STREAM, AStream);
}
[[noreturn]] inline void CalmError(const std::string& AMsg) {
  kztRaiseHTTP2Exception(h2erENHANCE_YOUR_CALM, AMsg);
}

inline constexpr const char* kIdleMsg = "Idle Stream only accepts HEADERS or PUSHPROMISE frames.";
inline constexpr const char* kHalfClosedRemoteMsg =
    "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
inline constexpr const char* kClosedMsg = "Half Closed Remote Stream only accepts PRIORITY Frames.";
// Here the pushed response is ours to send, so HEADERS from the peer is refused; on a reserved
// remote stream HEADERS brings that response.
inline constexpr const char* kReservedLocalMsg =
    "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
inline constexpr const char* kReservedRemoteMsg =
    "Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";

}  // namespace kzt::h2frame
