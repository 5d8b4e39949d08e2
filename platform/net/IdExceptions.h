// Exception classes of the socket layer. A silent exception ends a
// connection without a report; EIdConnClosedGracefully is the peer's close.
#pragma once

#include <cstring>
#include <string>

#include "platform/SysUtils.h"

namespace kzt {

KZT_DECLARE_EXCEPTION(EIdException, Exception);
KZT_DECLARE_EXCEPTION(EIdSilentException, EIdException);
KZT_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);
KZT_DECLARE_EXCEPTION(EIdClosedSocket, EIdException);
KZT_DECLARE_EXCEPTION(EIdNotConnected, EIdException);
KZT_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);
KZT_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);
KZT_DECLARE_EXCEPTION(EIdConnectTimeout, EIdException);
KZT_DECLARE_EXCEPTION(EIdSocketHandleError, EIdException);
KZT_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError);
KZT_DECLARE_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError);
KZT_DECLARE_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError);
KZT_DECLARE_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdException);
KZT_DECLARE_EXCEPTION(EIdAlreadyConnected, EIdException);
KZT_DECLARE_EXCEPTION(EIdSchedulerMaxThreadsExceeded, EIdException);
KZT_DECLARE_EXCEPTION(EIdTCPServerError, EIdException);
KZT_DECLARE_EXCEPTION(EIdHTTPUnsupportedAuthorisationScheme, EIdException);

// A failed system call on a socket; LastError is the errno value.
class EIdSocketError final : public EIdException {
 public:
  explicit EIdSocketError(int AErrorCode)
      : EIdException("Socket Error # " + std::to_string(AErrorCode) + "\r\n" +
                     std::strerror(AErrorCode)),
        LastError(AErrorCode) {}
  EIdSocketError(int AErrorCode, std::string AMessage)
      : EIdException(std::move(AMessage)), LastError(AErrorCode) {}
  const char* ClassName() const noexcept override { return "EIdSocketError"; }

  int LastError;
};

}  // namespace kzt
