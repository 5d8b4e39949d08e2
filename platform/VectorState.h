// The thread's wide vector registers before it sleeps.
//
// A context switch saves and restores every register set the thread has in
// use. Once a thread has touched the AVX-512 registers (the C library's
// memcpy, memset and string functions do, on processors that have them),
// that is about 1.6 KiB more per switch, for as long as the thread lives,
// whether or not it ever uses them again. A thread-per-connection server
// switches threads on every message; putting those registers back into their
// initial state before each sleep takes that cost off every switch.
#pragma once

namespace kzt {

// Puts the calling thread's AVX-512 registers (opmasks, the upper halves of
// zmm0-15 and zmm16-31) back into their initial state when they are in use.
// The registers it clears are all caller-saved, so any point that calls it
// may. Does nothing where the processor or the system does not report which
// register sets are in use.
void ShedWideVectorState() noexcept;

// Whether ShedWideVectorState can do anything here (for tests).
bool WideVectorStateShedable() noexcept;

}  // namespace kzt
