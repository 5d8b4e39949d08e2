// threads: the DATA send queue shared by the threads that write to one
// connection while another grants windows.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/kztHTTP2_Frame.h"

namespace kzt {
namespace {

TEST(HTTP2SendQueue, WritersAndWindowUpdatesOnSeveralThreads) {
  TkztHTTP2_Frame E(h2frServerWrite);
  std::mutex M;
  std::map<uint32_t, std::vector<uint8_t>> Received;  // guarded by M
  std::map<uint32_t, bool> Ended;                     // guarded by M
  E.OnWriteBytes = [&](TkztHTTP2_Frame*, const TBytes& B) {
    std::lock_guard<std::mutex> L(M);
    size_t P = 0;
    while (P + 9 <= B.size()) {
      const size_t Len = (size_t(B[P]) << 16) | (size_t(B[P + 1]) << 8) | B[P + 2];
      const uint32_t Id = (uint32_t(B[P + 5]) << 24 | uint32_t(B[P + 6]) << 16 |
                           uint32_t(B[P + 7]) << 8 | B[P + 8]);
      EXPECT_FALSE(Ended[Id]) << "DATA after END_STREAM on " << Id;
      auto& R = Received[Id];
      R.insert(R.end(), B.begin() + P + 9, B.begin() + P + 9 + Len);
      if (B[P + 4] & 1) Ended[Id] = true;
      P += 9 + Len;
    }
  };
  E.SetWriteDataFramesInitialWindowSize(4096);
  constexpr int Writers = 4, Chunks = 40;
  constexpr size_t ChunkSize = 3000;
  std::atomic<int> Finished{0};
  std::vector<std::thread> T;
  for (int w = 0; w < Writers; ++w)
    T.emplace_back([&, w] {
      const int32_t Id = 1 + 2 * w;
      for (int c = 0; c < Chunks; ++c) {
        TkztHTTP2_Frame_Data D(h2frServerWrite);
        D.WriteSink = [&E](const TBytes& B) { E.DoWriteBytes(B); };
        D.QueueSink = [&E](TkztHTTP2_Frame_Data& F) { E.DoWriteDataFrame(F); };
        D.StreamIdentifier = Id;
        D.Data.assign(ChunkSize, static_cast<uint8_t>(c));
        D.EndStream = c == Chunks - 1;
        D.WriteBytes();
      }
      ++Finished;
    });
  // The peer grants windows until every byte has left.
  const size_t Total = size_t(Writers) * Chunks * ChunkSize;
  for (int Round = 0; Round < 1000000; ++Round) {
    size_t Got = 0;
    {
      std::lock_guard<std::mutex> L(M);
      for (auto& [Id, R] : Received) Got += R.size();
    }
    if (Got == Total && Finished == Writers) break;
    // Small grants, and only to windows nearly spent, so they never overflow.
    auto& Q = E.WriteDataFrames();
    if (Q.GetConnectionWindowSize() < 4096) E.SetWriteDataFramesWindowSize(0, 2048);
    for (int w = 0; w < Writers; ++w)
      if (Q.GetStreamWindowSize(1 + 2 * w) < 1024) E.SetWriteDataFramesWindowSize(1 + 2 * w, 512);
    std::this_thread::yield();
  }
  for (auto& Th : T) Th.join();
  EXPECT_EQ(E.WriteDataFrames().Count(), 0);
  std::lock_guard<std::mutex> L(M);
  for (int w = 0; w < Writers; ++w) {
    const auto& R = Received[1 + 2 * w];
    ASSERT_EQ(R.size(), Chunks * ChunkSize) << w;
    for (size_t i = 0; i < R.size(); ++i)  // each stream's chunks in the order written
      ASSERT_EQ(R[i], static_cast<uint8_t>(i / ChunkSize)) << w << " at " << i;
    EXPECT_TRUE(Ended[1 + 2 * w]);
  }
}

}  // namespace
}  // namespace kzt
