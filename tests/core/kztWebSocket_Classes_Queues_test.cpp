/*
 * Exercises the queue containers single-threaded, partly with fixed sequences and exact expected
 * lists, partly with seeded random operations. The random tests apply each step both to the real
 * containers and to plain vectors searched from the front, then compare results, counts and
 * contents. Items are shared pointers, so an expected match means the very same object, not merely
 * an equal identifier. That is what tells apart several items that carry one identifier.
 */
#include "core/kztWebSocket_Classes_Queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace kzt {
namespace {

struct Item : TkztQueueNameItemBase {
  explicit Item(std::string id, std::string queue = {}, int64_t order = 0) {
    ID = std::move(id);
    Queue = std::move(queue);
    Order = order;
  }
};

std::shared_ptr<Item> MakeItem(std::string id, std::string queue = {}, int64_t order = 0) {
  return std::make_shared<Item>(std::move(id), std::move(queue), order);
}

// Rebuilds the identifiers in index order, so one comparison checks content, order and length.
// Count is read again on each pass and the result of GetItemByIndex is dereferenced unchecked, so
// nothing else may remove items meanwhile.
std::vector<std::string> Ids(TkztQueueBase& q) {
  std::vector<std::string> ids;
  for (int i = 0; i < q.Count(); ++i) ids.push_back(q.GetItemByIndex(i)->GetID());
  return ids;
}

using Model = std::vector<TkztQueueItemRef>;

// Returns the earliest match as the same shared pointer that was added, or null. Callers compare
// it directly with GetItem, which would expose a container that returns a later duplicate.
TkztQueueItemRef ModelFind(const Model& m, const std::string& id) {
  for (const auto& item : m)
    if (item->GetID() == id) return item;
  return nullptr;
}

// Erases at most one item, the earliest match, and keeps the order of the rest. The result says
// whether anything was erased, the same answer the containers' DeleteItem by identifier is held
// to.
bool ModelDelete(Model& m, const std::string& id) {
  auto it = std::find_if(m.begin(), m.end(), [&](const auto& i) { return i->GetID() == id; });
  if (it == m.end()) return false;
  m.erase(it);
  return true;
}

// Identifiers that collide in case only, and that share first characters, so
// exact comparison and bucketing are both exercised.
const char* const kIds[] = {"a", "A", "ab", "aB", "abc", "b1", "B1", "", "c", "cc", "ccc", "d"};

std::string RandomId(std::mt19937& rng) {
  // The distribution includes its upper bound, hence the minus one: 12 names give indexes 0 to 11.
  // So few names over hundreds of steps make duplicates and repeated deletions common.
  return kIds[std::uniform_int_distribution<size_t>(0, std::size(kIds) - 1)(rng)];
}

TEST(Queues, SameIdentifierKeptTwiceFirstWins) {
  TkztQueue q;
  auto first = MakeItem("x"), second = MakeItem("x");
  q.AddItem(first);
  q.AddItem(second);
  EXPECT_EQ(q.Count(), 2);
  EXPECT_EQ(q.GetItem("x"), first);
  EXPECT_EQ(q.GetItem("X"), nullptr);
  EXPECT_TRUE(q.DeleteItem("x"));
  EXPECT_EQ(q.GetItem("x"), second);
  // An integer argument selects deletion by position. One item is left here, so 5 and -1 are both
  // outside and must be refused without a change.
  EXPECT_FALSE(q.DeleteItem(5));
  EXPECT_FALSE(q.DeleteItem(-1));
  EXPECT_EQ(q.GetItemByIndex(1), nullptr);
}

TEST(Queues, FIFODropsOldest) {
  TkztFIFOQueue q;
  q.SetMaxItems(3);
  for (const char* id : {"a", "b", "c", "d"}) q.AddItem(MakeItem(id));
  EXPECT_EQ(Ids(q), (std::vector<std::string>{"b", "c", "d"}));
  q.SetMaxItems(2);  // a lowered limit holds at the next addition
  // The queue still holds b, c and d under the new limit of 2, so this single addition has to drop
  // two items, b and c, to end with d and e.
  q.AddItem(MakeItem("e"));
  EXPECT_EQ(Ids(q), (std::vector<std::string>{"d", "e"}));
}

TEST(Queues, SortByOrder) {
  TkztQueue q;
  // Each identifier is its order number as text, so the list of identifiers shows the sorted order
  // directly. The negative value checks that the order is compared as signed.
  for (int64_t order : {5, -1, 3, 9}) q.AddItem(MakeItem(std::to_string(order), "", order));
  q.SortByOrder(true);
  EXPECT_EQ(Ids(q), (std::vector<std::string>{"-1", "3", "5", "9"}));
  q.SortByOrder(false);
  EXPECT_EQ(Ids(q), (std::vector<std::string>{"9", "5", "3", "-1"}));
}

TEST(Queues, HandedOutItemOutlivesRemoval) {
  TkztCacheQueueList list;
  list.SetCacheSize(2);
  list.AddItem(MakeItem("F00"));
  TkztQueueItemRef held = list.GetItem("F00");
  // A weak reference does not keep the item alive, so it can report later whether any owner is
  // left.
  std::weak_ptr<TkztQueueItemBase> watch = held;
  EXPECT_TRUE(list.DeleteItem("F00"));
  EXPECT_EQ(list.GetItem("F00"), nullptr);  // gone from the cache as well
  EXPECT_EQ(held->GetID(), "F00");
  // This gives up the only reference the test holds. If the bucket or its cache had kept one, the
  // item would survive and the next check would fail.
  held.reset();
  EXPECT_TRUE(watch.expired());
}

// Random operation sequences against a plain vector model: every container
// must answer like a linear list with first-match semantics.
TEST(Queues, RandomOperationsMatchModel) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The three settings cycle with lengths 4, 3 and 5, which share no factor, so the 40 seeds
    // give 40 different combinations. Seed 7, for example, gives cache size 3, group level 1 and a
    // limit of 2.
    const int cacheSize = static_cast<int>(seed % 4);  // 0 switches the cache off
    const int groupLevel = static_cast<int>(seed % 3);
    const int fifoMax = static_cast<int>(seed % 5);

    TkztQueue queue;
    TkztFIFOQueue fifo;
    fifo.SetMaxItems(fifoMax);
    TkztCacheQueue cached;
    cached.SetCacheSize(cacheSize);
    TkztCacheQueueList buckets;
    buckets.SetCacheSize(cacheSize);
    buckets.SetGroupLevel(groupLevel);
    Model mQueue, mFifo, mCached, mBuckets;
    // Holds each bucket key ever used by an addition. It is not reduced on deletion, because a
    // bucket stays even when its last item is gone.
    std::set<std::string> keys;

    for (int step = 0; step < 400; ++step) {
      std::string id = RandomId(rng);
      int op = std::uniform_int_distribution<int>(0, 9)(rng);
      // Additions take four of the ten values and deletions by identifier two, so the containers
      // tend to grow. Value 6 deletes by index, and falls through to the lookups when the queue is
      // empty.
      if (op <= 3) {
        auto item = MakeItem(id);
        queue.AddItem(item);
        mQueue.push_back(item);
        fifo.AddItem(item);
        mFifo.push_back(item);
        // A limit of 0 means unlimited. The limit is fixed for the whole run, so the model is at
        // most one item over and a single erase is enough.
        if (fifoMax > 0 && mFifo.size() > static_cast<size_t>(fifoMax)) mFifo.erase(mFifo.begin());
        cached.AddItem(item);
        mCached.push_back(item);
        buckets.AddItem(item);
        mBuckets.push_back(item);
        // The key is the first groupLevel characters, or one common key at level 0. With level 2,
        // \"abc\" and \"ab\" share the key \"ab\", while \"a\" is shorter than the level and is
        // its own key.
        keys.insert(groupLevel <= 0 ? "" : id.substr(0, groupLevel));
      } else if (op <= 5) {
        EXPECT_EQ(queue.DeleteItem(id), ModelDelete(mQueue, id));
        EXPECT_EQ(fifo.DeleteItem(id), ModelDelete(mFifo, id));
        EXPECT_EQ(cached.DeleteItem(id), ModelDelete(mCached, id));
        EXPECT_EQ(buckets.DeleteItem(id), ModelDelete(mBuckets, id));
      } else if (op == 6 && !mQueue.empty()) {
        // The upper bound is the size itself, so the index is sometimes one past the end, which
        // must be refused.
        int index = std::uniform_int_distribution<int>(0, static_cast<int>(mQueue.size()))(rng);
        bool inRange = index < static_cast<int>(mQueue.size());
        EXPECT_EQ(queue.DeleteItem(index), inRange);
        if (inRange) mQueue.erase(mQueue.begin() + index);
      } else {
        EXPECT_EQ(queue.GetItem(id), ModelFind(mQueue, id));
        EXPECT_EQ(fifo.GetItem(id), ModelFind(mFifo, id));
        EXPECT_EQ(cached.GetItem(id), ModelFind(mCached, id));
        EXPECT_EQ(buckets.GetItem(id), ModelFind(mBuckets, id));
      }
      // Checked after each step with assertions that end the test, so a failure points to the step
      // that caused it and not to its later consequences.
      ASSERT_EQ(queue.Count(), static_cast<int>(mQueue.size()));
      ASSERT_EQ(fifo.Count(), static_cast<int>(mFifo.size()));
      ASSERT_EQ(cached.Count(), static_cast<int>(mCached.size()));
      ASSERT_EQ(buckets.GetCount(), static_cast<int>(mBuckets.size()));
      // Only additions make buckets.
      ASSERT_EQ(buckets.BucketCount(), static_cast<int>(keys.size()));
      for (size_t i = 0; i < mQueue.size(); ++i) ASSERT_EQ(queue.GetItemByIndex(int(i)), mQueue[i]);
      for (size_t i = 0; i < mCached.size(); ++i)
        ASSERT_EQ(cached.GetItemByIndex(int(i)), mCached[i]);
    }
    cached.Clear();
    EXPECT_EQ(cached.Count(), 0);
    // The cache must be emptied with the queue, otherwise a recently found item could still be
    // returned here.
    EXPECT_EQ(cached.GetItem("a"), nullptr);
  }
}

TEST(Queues, UnknownKeysMakeNoBucket) {
  TkztCacheQueueList list;
  list.SetCacheSize(100);
  list.AddItem(MakeItem("A1"));
  EXPECT_EQ(list.GetItem("B1"), nullptr);
  EXPECT_FALSE(list.DeleteItem("C1"));
  EXPECT_EQ(list.BucketCount(), 1);
  EXPECT_EQ(list.GetCount(), 1);

  TkztCacheQueueList single;
  single.SetGroupLevel(0);
  for (const char* id : {"A1", "B2", "C3"}) single.AddItem(MakeItem(id));
  // At group level 0 the first characters no longer matter: three identifiers with different
  // initials share one bucket.
  EXPECT_EQ(single.BucketCount(), 1);
  EXPECT_EQ(single.GetCount(), 3);
  EXPECT_NE(single.GetItem("B2"), nullptr);
}

TEST(Queues, ChannelList) {
  TkztQueueNameListBase channels;
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "");
  EXPECT_TRUE(channels.AddItem(MakeItem("c1", "news")));
  EXPECT_TRUE(channels.AddItem(MakeItem("c2", "news")));
  EXPECT_FALSE(channels.AddItem(MakeItem("c1", "news")));  // same id, same channel
  EXPECT_TRUE(channels.AddItem(MakeItem("c1", "sports")));
  EXPECT_TRUE(channels.AddItem(MakeItem("C1", "sports")));  // exact comparison
  EXPECT_TRUE(channels.AddItem(MakeItem("c3", "sports")));
  EXPECT_EQ(channels.Count(), 5);
  // Names come out with the newest channel first: news was made before sports.
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "sports,news");

  EXPECT_EQ(channels.GetQueueByName("weather"), nullptr);  // asking makes nothing
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "sports,news");
  // The result tells whether the channel exists, not whether the item was found in it.
  EXPECT_TRUE(channels.DeleteItem("news", "unknown"));
  EXPECT_FALSE(channels.DeleteItem("weather", "c1"));
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "sports,news");

  channels.DeleteItem("c1");  // from every channel
  // Five items were held and c1 was in both channels, which leaves c2 in news, and C1 and c3 in
  // sports.
  EXPECT_EQ(channels.Count(), 3);
  EXPECT_EQ(channels.GetQueueByName("news")->Count(), 1);
  EXPECT_TRUE(channels.DeleteItem("sports", "C1"));
  EXPECT_EQ(channels.GetQueueByName("sports")->Count(), 1);

  EXPECT_TRUE(channels.AddItem(MakeItem("x", "two words")));
  EXPECT_TRUE(channels.AddItem(MakeItem("x", "say \"hi\",x")));
  EXPECT_TRUE(channels.AddItem(MakeItem("x", "")));
  // A name with a space, comma or quote is wrapped in quotes and its inner quotes are doubled;
  // plain names stay bare.
  EXPECT_EQ(channels.GetQueuesDelimitedText(),
            "\"\",\"say \"\"hi\"\",x\",\"two words\",sports,news");
}

TEST(Queues, ChannelListAgainstModel) {
  std::mt19937 rng(7);
  const char* names[] = {"news", "News", "sports", ""};
  TkztQueueNameListBase channels;
  std::vector<std::pair<std::string, Model>> model;  // in creation order
  // The returned pointer points into the model vector and is valid only until a channel is
  // appended, since growth may move the entries.
  auto channel = [&](const std::string& name) -> Model* {
    for (auto& [n, items] : model)
      if (n == name) return &items;
    return nullptr;
  };
  for (int step = 0; step < 2000; ++step) {
    std::string id = RandomId(rng), name = names[rng() % std::size(names)];
    switch (rng() % 4) {
      case 0:
      case 1: {
        Model* items = channel(name);
        // An addition is refused only when that channel already holds the identifier. This must be
        // worked out before the model changes.
        bool expected = !items || !ModelFind(*items, id);
        auto item = MakeItem(id, name);
        ASSERT_EQ(channels.AddItem(item), expected);
        // The pointer is taken again after the append, because it was null for a new channel.
        if (!items) model.emplace_back(name, Model{}), items = &model.back().second;
        if (expected) items->push_back(item);
        break;
      }
      case 2: {
        Model* items = channel(name);
        ASSERT_EQ(channels.DeleteItem(name, id), items != nullptr);
        if (items) ModelDelete(*items, id);
        break;
      }
      default:
        channels.DeleteItem(id);
        // Refused duplicates leave at most one match per channel, so one deletion in each is
        // complete. Emptied channels stay in the model and must still be found by name below.
        for (auto& entry : model) ModelDelete(entry.second, id);
    }
    size_t total = 0;
    for (auto& [n, items] : model) {
      total += items.size();
      auto queue = channels.GetQueueByName(n);
      ASSERT_NE(queue, nullptr);
      ASSERT_EQ(queue->Count(), static_cast<int>(items.size()));
      for (size_t i = 0; i < items.size(); ++i) ASSERT_EQ(queue->GetItemByIndex(int(i)), items[i]);
    }
    ASSERT_EQ(channels.Count(), static_cast<int>(total));
  }
}

}  // namespace
}  // namespace kzt
