// A wake-up descriptor (an eventfd): one thread sleeps on it beside its
// socket, any other thread wakes it.
#pragma once

namespace kzt {

class TIdWakeEvent {
 public:
  TIdWakeEvent();  // raises EIdSocketError when no descriptor can be had
  ~TIdWakeEvent();
  TIdWakeEvent(const TIdWakeEvent&) = delete;
  TIdWakeEvent& operator=(const TIdWakeEvent&) = delete;

  int Handle() const { return FHandle; }
  // Makes the descriptor readable until the next Drain. Any thread.
  void Signal();
  // Takes the pending wake-ups, if any, without waiting. The sleeper's thread.
  void Drain();

 private:
  int FHandle = -1;
};

}  // namespace kzt
