/*
 * Provides a recursive lock on top of a timed mutex, and two containers that guard their
 * operations with it. The lock keeps the owning thread and a nesting count beside the mutex, so a
 * thread that already holds it only raises the count, and the last matching Release frees the
 * mutex. The list operations lock per call, so a sequence such as find-then-delete needs the lock
 * held across it, which TkztThreadList offers through LockList and UnlockList.
 */
#include "core/kztWebSocket_Classes_SyncObjs.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>

namespace kzt {

KZT_HOT_PATH void TkztCriticalSection::Acquire() noexcept {
  const auto self = std::this_thread::get_id();
  // A thread can read its own id here only if it stored it itself; a stale value is another id or
  // none, and leads to the mutex. Relaxed order is therefore enough.
  if (FOwner.load(std::memory_order_relaxed) == self) {
    ++FCount;
    return;
  }
  try {
    FSection.lock();
  } catch (...) {
    return;  // never raises (the system refused the lock)
  }
  FOwner.store(self, std::memory_order_relaxed);
  FCount = 1;
}

KZT_HOT_PATH void TkztCriticalSection::Release() noexcept {
  // A thread that does not hold the lock cannot release it.
  if (FOwner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  // After two Acquires the first Release lowers the count to 1 and keeps the mutex; the second
  // reaches 0 and unlocks.
  if (--FCount > 0) return;
  // Cleared while the mutex is still held: after the unlock, this store could wipe out the next
  // owner's id.
  FOwner.store(std::thread::id{}, std::memory_order_relaxed);
  FSection.unlock();
}

KZT_HOT_PATH bool TkztCriticalSection::TryAcquireFor(int AMilliseconds) noexcept {
  const auto self = std::this_thread::get_id();
  if (FOwner.load(std::memory_order_relaxed) == self) {
    ++FCount;
    return true;
  }
  // Free, as it nearly always is: taken without reading a clock.
  // Otherwise against the system clock: that wait is pthread_mutex_timedlock,
  // which the thread sanitizer follows (the steady-clock wait is a call it
  // does not see). A clock step only stretches or shortens this one bound.
  if (!FSection.try_lock() && !FSection.try_lock_until(std::chrono::system_clock::now() +
                                                       std::chrono::milliseconds(AMilliseconds)))
    return false;
  FOwner.store(self, std::memory_order_relaxed);
  FCount = 1;
  return true;
}

bool TkztCriticalSection::TryAcquire() noexcept {
  const auto self = std::this_thread::get_id();
  if (FOwner.load(std::memory_order_relaxed) == self) {
    ++FCount;
    return true;
  }
  if (!FSection.try_lock()) return false;
  FOwner.store(self, std::memory_order_relaxed);
  FCount = 1;
  return true;
}

int TkztThreadSafeStringList::Add(const std::string& S) {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  return TStringList::Add(S);
}

void TkztThreadSafeStringList::Clear() {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  TStringList::Clear();
}

void TkztThreadSafeStringList::Delete(int AIndex) {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  TStringList::Delete(AIndex);
}

int TkztThreadSafeStringList::IndexOf(const std::string& S) const {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  return TStringList::IndexOf(S);
}

int TkztThreadSafeStringList::IndexOfName(const std::string& AName) const {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  return TStringList::IndexOfName(AName);
}

namespace {

[[noreturn]] void RaiseIndexError(int AIndex) {
  throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
}

}  // namespace

TkztThreadList::TItems& TkztThreadList::LockList() {
  FLock.Acquire();
  return FList;
}

void TkztThreadList::UnlockList() {
  FLock.Release();
}

void TkztThreadList::Add(void* AItem) {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  // dupAccept skips the linear search. With neither dupAccept nor dupError, a duplicate is left
  // out silently.
  if (FDuplicates == dupAccept || std::find(FList.begin(), FList.end(), AItem) == FList.end()) {
    FList.push_back(AItem);
  } else if (FDuplicates == dupError) {
    char text[64];
    // An item at address AB12 reads as $0AB12; with a full 64-bit address the text has 51
    // characters, which fits the buffer.
    std::snprintf(text, sizeof text, "List does not allow duplicates ($0%jX)",
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(AItem)));
    throw EListError(text);
  }
}

void TkztThreadList::AddKey(void* AItem, void*) {
  Add(AItem);
}

void TkztThreadList::DeleteKey(int AIndex, void*) {
  Delete(AIndex);
}

void* TkztThreadList::GetValue(void*) const {
  return nullptr;
}

void TkztThreadList::Delete(int AIndex) {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FList.size()) RaiseIndexError(AIndex);
  FList.erase(FList.begin() + AIndex);
}

void TkztThreadList::RemoveItem(void* AItem, TDirection ADirection) {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  if (ADirection == FromEnd) {
    auto it = std::find(FList.rbegin(), FList.rend(), AItem);
    // A reverse iterator's base is one place past its element, hence the step: in A, B, A the
    // search from the end erases the last A and leaves A, B.
    if (it != FList.rend()) FList.erase(std::next(it).base());
  } else {
    auto it = std::find(FList.begin(), FList.end(), AItem);
    if (it != FList.end()) FList.erase(it);
  }
}

// Only the pointers go; the objects they point to are not freed here.
void TkztThreadList::Clear() {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  FList.clear();
}

bool TkztThreadList::IsEmpty() {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  return FList.empty();
}

TDuplicates TkztThreadList::GetDuplicates() {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  return FDuplicates;
}

void TkztThreadList::SetDuplicates(TDuplicates AValue) {
  std::lock_guard<TkztCriticalSection> lock(FLock);
  FDuplicates = AValue;
}

}  // namespace kzt
