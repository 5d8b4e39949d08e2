// threads
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/kztWebSocket_Classes_Queues.h"

namespace kzt {
namespace {

struct Entry : TkztQueueItemBase {
  explicit Entry(std::string id) : Payload(id + "-payload") { ID = std::move(id); }
  ~Entry() override { Payload.assign(Payload.size(), 'X'); }
  std::string Payload;
};

std::string IdFor(int thread, int n) {
  // Hexadecimal first characters, as connection GUIDs have, shared by all threads.
  static const char kHex[] = "0123456789ABCDEF";
  return std::string(1, kHex[n % 16]) + "-" + std::to_string(thread) + "-" + std::to_string(n);
}

// Each thread adds and removes its own identifiers (so it knows exactly what
// must be found) while looking up everybody's; all share the buckets and their
// caches. ThreadSanitizer watches the locking; AddressSanitizer and the
// payload check watch items handed out while another thread removes them.
TEST(QueuesConcurrency, CacheListUnderMixedLoad) {
  TkztCacheQueueList list;
  list.SetCacheSize(4);
  list.SetGroupLevel(1);
  constexpr int kThreads = 4, kIdsPerThread = 48, kSteps = 6000;
  std::atomic<int> failures{0};

  auto worker = [&](int self) {
    std::mt19937 rng(1000 + self);
    std::vector<int> present(kIdsPerThread, 0);
    for (int step = 0; step < kSteps; ++step) {
      int n = static_cast<int>(rng() % kIdsPerThread);
      std::string id = IdFor(self, n);
      switch (rng() % 4) {
        case 0:
          list.AddItem(std::make_shared<Entry>(id));
          ++present[n];
          break;
        case 1:
          if (list.DeleteItem(id) != (present[n] > 0)) ++failures;
          if (present[n] > 0) --present[n];
          break;
        case 2: {
          auto item = std::dynamic_pointer_cast<Entry>(list.GetItem(id));
          if ((item != nullptr) != (present[n] > 0)) ++failures;
          if (item && item->Payload != id + "-payload") ++failures;
          break;
        }
        default: {
          std::string other = IdFor(static_cast<int>(rng() % kThreads), n);
          auto item = std::dynamic_pointer_cast<Entry>(list.GetItem(other));
          // Another thread may remove it now; our reference keeps it whole.
          std::this_thread::yield();
          if (item && (item->GetID() != other || item->Payload != other + "-payload")) ++failures;
        }
      }
    }
    for (int n = 0; n < kIdsPerThread; ++n)
      while (present[n]-- > 0)
        if (!list.DeleteItem(IdFor(self, n))) ++failures;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_LE(list.BucketCount(), 16);
}

TEST(QueuesConcurrency, FIFONeverExceedsLimit) {
  TkztFIFOQueue fifo;
  fifo.SetMaxItems(5);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        fifo.AddItem(std::make_shared<Entry>(std::to_string(t * 10000 + i)));
        if (fifo.Count() > 5) over = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(fifo.Count(), 5);
}

}  // namespace
}  // namespace kzt
