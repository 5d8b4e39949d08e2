// What the engine's deadlines add to a connection: a head deadline set at
// accept and cancelled when the head arrives, with many other connections'
// deadlines listed, next to the baseline measured in the same run: one
// re-arming of a socket in an epoll set, which every connection pays on
// every pass anyway. The ratio to the baseline is the figure to watch.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "io/kztIndy_IOHandler_IO_IOCP.h"
#include "io/kztIndy_IO_Timers.h"

using namespace kzt;

namespace {

// The baseline: a one-shot epoll re-arm of a socket.
void BM_EpollRearm(benchmark::State& state) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  epoll_ctl(epoll, EPOLL_CTL_ADD, pair[0], &ev);
  for (auto _ : state) benchmark::DoNotOptimize(epoll_ctl(epoll, EPOLL_CTL_MOD, pair[0], &ev));
  close(epoll);
  close(pair[0]);
  close(pair[1]);
}

// range(0) connections hold a deadline each; per iteration the oldest one's
// head arrives (its deadline, the earliest, is cancelled) and it is set again
// as a new connection's: the nearest deadline changes every time, the worst
// case for the timer's arming.
void BM_HeadDeadlineSetAndCancel(benchmark::State& state) {
  auto timers = std::make_shared<TkztIndy_IO_Timers>();
  std::vector<std::shared_ptr<TkztIndy_IOHandler_IO>> handlers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    handlers.push_back(std::make_shared<TkztIndy_IOHandler_IO_IOCP>(nullptr));
    handlers.back()->TimerLink.Timers = timers;
    handlers.back()->TimerLink.Self = handlers.back();
    handlers.back()->SetDeadline(itkHead, 10000);
  }
  size_t next = 0;
  for (auto _ : state) {
    TkztIndy_IOHandler_IO& h = *handlers[next];
    h.CancelDeadline(itkHead);
    h.SetDeadline(itkHead, 10000);
    next = (next + 1) % handlers.size();
  }
}

// A cancel where nothing is set: what every further request of a kept-alive
// connection pays.
void BM_CancelNothingSet(benchmark::State& state) {
  auto timers = std::make_shared<TkztIndy_IO_Timers>();
  auto handler = std::make_shared<TkztIndy_IOHandler_IO_IOCP>(nullptr);
  handler->TimerLink.Timers = timers;
  handler->TimerLink.Self = handler;
  for (auto _ : state) handler->CancelDeadline(itkHead);
}

}  // namespace

BENCHMARK(BM_EpollRearm);
BENCHMARK(BM_HeadDeadlineSetAndCancel)->Arg(1)->Arg(1000)->Arg(10000);
BENCHMARK(BM_CancelNothingSet);
