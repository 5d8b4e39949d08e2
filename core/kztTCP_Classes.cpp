/*
 * Keeps the last binary message of a connection behind a mutex, so that one thread can replace or
 * free it while another copies it out.
 */
#include "core/kztTCP_Classes.h"

namespace kzt {

TBytes TkztTCPConnection_Base::GetMsgBinaryReceived() const {
  std::lock_guard<std::mutex> lock(FMsgBinaryLock);
  if (!FMsgBinaryReceived) return {};
  const uint8_t* bytes = FMsgBinaryReceived->Memory();
  return TBytes(bytes, bytes + FMsgBinaryReceived->GetSize());
}

void TkztTCPConnection_Base::KeepMsgBinaryReceived(TMemoryStream& AStream) {
  auto kept = std::make_unique<TMemoryStream>();
  kept->TakeFrom(AStream);
  std::lock_guard<std::mutex> lock(FMsgBinaryLock);
  FMsgBinaryReceived.swap(kept);
  // The previous message goes with `kept`, after the lock.
}

void TkztTCPConnection_Base::ReleaseMsgBinaryReceived() {
  // Declared before the lock and so destroyed after it: the old buffer is freed once the mutex is
  // released.
  std::unique_ptr<TMemoryStream> released;
  std::lock_guard<std::mutex> lock(FMsgBinaryLock);
  FMsgBinaryReceived.swap(released);
}

void TkztTCPWatchDog_Options::Assign(const TkztTCPWatchDog_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

}  // namespace kzt
