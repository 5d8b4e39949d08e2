/*
 * Puts a per-connection lock under the OpenSSL IO handler and turns the library's TLS options into
 * that handler's settings. The server side creates the same locking handler for its clients, so
 * both directions follow one rule. Reads and readiness checks first make sure a TLS socket exists,
 * then go on to the base class.
 */
#include "io/kztTCP_Classes_Indy.h"

#include "core/kztBase_Helpers.h"
#include "platform/net/kztIdSSLOpenSSLHeaders.h"

namespace kzt {

TkztIdSSLIOHandlerSocketOpenSSL::TkztIdSSLIOHandlerSocketOpenSSL() = default;

// FCS is destroyed before the base class's members, so the socket must be released here, while
// Lock and Unlock still reach a living lock.
TkztIdSSLIOHandlerSocketOpenSSL::~TkztIdSSLIOHandlerSocketOpenSSL() {
  // The TLS socket locks through this object while it goes.
  FSSLSocket.reset();
}

ptrdiff_t TkztIdSSLIOHandlerSocketOpenSSL::ReceiveDecrypted(uint8_t* ABuffer, size_t ALength) {
  if (!SSLSocket()) return -1;
  return TIdSSLIOHandlerSocketOpenSSL::ReceiveDecrypted(ABuffer, ALength);
}

void TkztIdSSLIOHandlerSocketOpenSSL::SendEncrypted(const uint8_t* AData, size_t ALength) {
  TIdSSLIOHandlerSocketOpenSSL::SendEncrypted(AData, ALength);
}

bool TkztIdSSLIOHandlerSocketOpenSSL::Readable(int ATimeoutMS) {
  if (PlainTransport() || SSLSocket()) return TIdSSLIOHandlerSocketOpenSSL::Readable(ATimeoutMS);
  return false;
}

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL>
TkztIdServerIOHandlerSSLOpenSSL::NewClientIOHandler() {
  return std::make_shared<TkztIdSSLIOHandlerSocketOpenSSL>();
}

TIdSSLVersion kztSSLMethodOf(TwsTLSVersions AVersion) {
  switch (AVersion) {
    case tls1_0:
      return sslvTLSv1;
    case tls1_1:
      return sslvTLSv1_1;
    case tls1_2:
      return sslvTLSv1_2;
    case tls1_3:
      return sslvTLSv1_3;
    default:
      return sslvSSLv23;  // any version
  }
}

void kztApplyOpenSSLLibraryOptions(const TkztSocketOpenSSL_Options& AOptions) {
  kztRequestOpenSSLAPIVersion(static_cast<uint8_t>(AOptions.APIVersion));
  switch (AOptions.LibPath) {
    case oslpDefaultFolder:
      kztSetOpenSSLFolder(kztProgramFolder());
      break;
    case oslpCustomPath:
      kztSetOpenSSLFolder(AOptions.LibPathCustom);
      break;
    // Leaves the folder as it was set before.
    case oslpNone:
      break;
  }
}

}  // namespace kzt
