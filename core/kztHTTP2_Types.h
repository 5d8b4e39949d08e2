// The vocabulary of the HTTP/2 layer: frame types, error codes, engine roles,
// stream states and request methods. Ordinals that travel on the wire equal
// their wire codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace kzt {

// h2ftUNKNOWN stands for any other type byte and for "no frame yet".
enum Th2FrameType : uint8_t {
  h2ftDATA,
  h2ftHEADERS,
  h2ftPRIORITY,
  h2ftRST_STREAM,
  h2ftSETTINGS,
  h2ftPUSH_PROMISE,
  h2ftPING,
  h2ftGOAWAY,
  h2ftWINDOW_UPDATE,
  h2ftCONTINUATION,
  h2ftUNKNOWN
};

enum Th2ErrorCodes : uint8_t {
  h2erNO_ERROR,
  h2erPROTOCOL_ERROR,
  h2erINTERNAL_ERROR,
  h2erFLOW_CONTROL_ERROR,
  h2erSETTINGS_TIMEOUT,
  h2erSTREAM_CLOSED,
  h2erFRAME_SIZE_ERROR,
  h2erREFUSED_STREAM,
  h2erCANCEL,
  h2erCOMPRESSION_ERROR,
  h2erCONNECT_ERROR,
  h2erENHANCE_YOUR_CALM,
  h2erINADEQUATE_SECURITY,
  h2erHTTP_1_1_REQUIRED
};

// How a violation is answered: GOAWAY and disconnect, or RST_STREAM on one stream.
enum Th2ErrorResponse : uint8_t { h2errGO_AWAY, h2errRST_STREAM };

// Which side and direction a framing engine serves.
enum Th2FrameRole : uint8_t { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };

enum Th2StreamState : uint8_t {
  h2ssIdle,
  h2ssReservedLocal,
  h2ssReservedRemote,
  h2ssOpen,
  h2ssHalfClosedLocal,
  h2ssHalfClosedRemote,
  h2ssClosed
};

enum Th2Methods : uint8_t {
  h2meHead,
  h2meGet,
  h2mePost,
  h2meOptions,
  h2meTrace,
  h2mePut,
  h2meDelete,
  h2meConnect,
  h2mePatch
};

// How a received request body is delivered: only whole, only fragment by
// fragment, or both.
enum Th2FragmentedData : uint8_t { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

// The method texts in the order of Th2Methods (upper case, compared exactly).
inline constexpr std::string_view kztHTTP2MethodTexts[] = {
    "HEAD", "GET", "POST", "OPTIONS", "TRACE", "PUT", "DELETE", "CONNECT", "PATCH"};

// The largest value of a 31-bit field (window sizes, stream identifiers).
inline constexpr int32_t kztHTTP2MaxInt31 = 0x7FFFFFFF;

}  // namespace kzt
