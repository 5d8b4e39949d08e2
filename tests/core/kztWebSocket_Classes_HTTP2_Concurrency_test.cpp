// threads: answers and PINGs written to one HTTP/2 connection from several
// threads at once leave as whole frames, and the header blocks decode in
// wire order (the encoder's table changes as they are written).
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/kztWebSocket_Classes_HTTP2.h"
#include "tests/core/kztH2Peer.h"

namespace kzt {
namespace {

using namespace h2test;

TEST(HTTP2ConnectionThreads, ConcurrentWritersNeverInterleaveFrames) {
  TH2Connection Conn;
  TH2Peer Peer(Conn);
  Conn.DoHTTP2Start();
  Peer.Settings();
  Conn.Read();
  Peer.Take();

  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T) {
    Threads.emplace_back([&Conn, T] {
      for (int i = 0; i < kEach; ++i) {
        const int32_t Stream = 1 + 2 * (T * kEach + i);
        TStringList Custom;
        Custom.Add("x-writer: w" + std::to_string(T) + "-" + std::to_string(i));
        Conn.DoHTTP2WriteResponseText(std::string(900, char('a' + T)), "text/plain", &Custom,
                                      Stream);
        Conn.SendPing("t" + std::to_string(T));
      }
    });
  }
  for (std::thread& T : Threads) T.join();

  auto Out = Peer.Take();
  EXPECT_EQ(Peer.Leftover(), 0u);
  std::map<uint32_t, std::string> Writer, Body;
  int Pings = 0;
  for (const TFrame& F : Out) {
    if (F.Type == HEADERS) Writer[F.Stream] = F.Headers.Values("x-writer");
    if (F.Type == DATA) Body[F.Stream].append(F.Payload.begin(), F.Payload.end());
    if (F.Type == PING) ++Pings;
  }
  EXPECT_EQ(Pings, kThreads * kEach);
  ASSERT_EQ(Writer.size(), size_t(kThreads * kEach));
  for (int T = 0; T < kThreads; ++T) {
    for (int i = 0; i < kEach; ++i) {
      const uint32_t Stream = 1 + 2 * (T * kEach + i);
      EXPECT_EQ(Writer[Stream], "w" + std::to_string(T) + "-" + std::to_string(i));
      EXPECT_EQ(Body[Stream], std::string(900, char('a' + T)));
    }
  }
}

}  // namespace
}  // namespace kzt
