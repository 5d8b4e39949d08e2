#include "core/kztTCP_Classes.h"

namespace kzt {

TMemoryStream& TkztTCPConnection_Base::GetMsgBinaryReceived() {
  if (!FMsgBinaryReceived) FMsgBinaryReceived = std::make_unique<TMemoryStream>();
  return *FMsgBinaryReceived;
}

void TkztTCPWatchDog_Options::Assign(const TkztTCPWatchDog_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

}  // namespace kzt
