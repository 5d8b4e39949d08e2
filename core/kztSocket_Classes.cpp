#include "core/kztSocket_Classes.h"

#include <memory>
#include <utility>

#include "core/kztBase_Helpers.h"
#include "platform/MainThread.h"

namespace kzt {

// --- TkztSocketConnection_Base ---

TkztSocketConnection_Base::~TkztSocketConnection_Base() {
  for (auto& lock : FCSArray) delete lock.load(std::memory_order_acquire);
}

TkztCriticalSection& TkztSocketConnection_Base::IndexedLock(int AIndex) {
  return kztMadeOnFirstUse(FCSArray[AIndex],
                           [] { return std::make_unique<TkztCriticalSection>(); });
}

KZT_HOT_PATH void TkztSocketConnection_Base::EnterLock() {
  FCS.Acquire();
}

bool TkztSocketConnection_Base::EnterLockFor(int AMilliseconds) {
  return FCS.TryAcquireFor(AMilliseconds);
}

void TkztSocketConnection_Base::EnterLock(int AIndex) {
  if (AIndex >= 0 && AIndex < kztIndexedLockCount) IndexedLock(AIndex).Acquire();
}

KZT_HOT_PATH void TkztSocketConnection_Base::LeaveLock() {
  FCS.Release();
}

void TkztSocketConnection_Base::LeaveLock(int AIndex) {
  // A lock never made is held by nobody: there is nothing to release.
  if (AIndex < 0 || AIndex >= kztIndexedLockCount) return;
  if (TkztCriticalSection* lock = FCSArray[AIndex].load(std::memory_order_acquire)) lock->Release();
}

std::string TkztSocketConnection_Base::GetGuid() {
  // The first read may come from any thread (the registry, a cache, a
  // writer), so it is assigned exactly once.
  std::call_once(FGuidOnce, [this] { FGuid = kztNewGuid(); });
  return FGuid;
}

std::shared_ptr<void> TkztSocketConnection_Base::GetData() const {
  std::lock_guard<std::mutex> guard(FDataLock);
  return FData;
}

void TkztSocketConnection_Base::SetData(std::shared_ptr<void> AData) {
  std::shared_ptr<void> old;
  std::lock_guard<std::mutex> guard(FDataLock);
  old = std::exchange(FData, std::move(AData));
}

// --- TkztSocketComponent_Base ---

TkztSocketComponent_Base::TkztSocketComponent_Base()
    : FNotifyEvents(MainThread::Installed() ? neAsynchronous : neNoSync) {}

void TkztSocketComponent_Base::EnterLock() {
  FCS.Acquire();
}

void TkztSocketComponent_Base::EnterLock(int AIndex) {
  if (AIndex >= 0 && AIndex < kztIndexedLockCount) FCSArray[AIndex].Acquire();
}

void TkztSocketComponent_Base::LeaveLock() {
  FCS.Release();
}

void TkztSocketComponent_Base::LeaveLock(int AIndex) {
  if (AIndex >= 0 && AIndex < kztIndexedLockCount) FCSArray[AIndex].Release();
}

void TkztSocketComponent_Base::FreeConnection(
    std::shared_ptr<TkztSocketConnection_Base> AConnection) {
  if (AConnection) AConnection->MarkFreed();
}

// --- Option groups ---

void TkztSocketKeepAlive::Assign(const TkztSocketKeepAlive& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztSocketLogFile::Assign(const TkztSocketLogFile& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztSocketThrottle::Assign(const TkztSocketThrottle& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztSocketOpenSSL_Options::Assign(const TkztSocketOpenSSL_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztSocketSChannel_Options::Assign(const TkztSocketSChannel_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztSocketTLS_Options_Base::Assign(const TkztSocketTLS_Options_Base& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

TkztSocketTLS_Options::TkztSocketTLS_Options()
    : FALPNProtocols(std::make_unique<TStringList>()),
      FOpenSSL_Options(std::make_unique<TkztOpenSSLClient_Options>()),
      FSChannel_Options(std::make_unique<TkztSChannelClient_Options>()) {}

void TkztSocketTLS_Options::Assign(const TkztSocketTLS_Options_Base& ASource) {
  if (&ASource == this) return;
  TkztSocketTLS_Options_Base::Assign(ASource);
  if (auto* source = dynamic_cast<const TkztSocketTLS_Options*>(&ASource)) {
    IOHandler = source->IOHandler;
    FALPNProtocols->Assign(*source->FALPNProtocols);
    FOpenSSL_Options->Assign(*source->FOpenSSL_Options);
    FSChannel_Options->Assign(*source->FSChannel_Options);
  }
}

void TkztSocketProxy_Options::Assign(const TkztSocketProxy_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztSSL_Verify_Certificate_Options::Assign(const TkztSSL_Verify_Certificate_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

}  // namespace kzt
