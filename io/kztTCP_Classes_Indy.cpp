#include "io/kztTCP_Classes_Indy.h"

namespace kzt {

TkztIdSSLIOHandlerSocketOpenSSL::TkztIdSSLIOHandlerSocketOpenSSL() = default;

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
  if (GetPassThrough() || SSLSocket()) return TIdSSLIOHandlerSocketOpenSSL::Readable(ATimeoutMS);
  return false;
}

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL>
TkztIdServerIOHandlerSSLOpenSSL::NewClientIOHandler() {
  return std::make_shared<TkztIdSSLIOHandlerSocketOpenSSL>();
}

}  // namespace kzt
