#include "core/latest_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr auto kSlotBound = 10s;

TEST(LatestSlotTest, KeepsOnlyTheNewestValue) {
  LatestSlot<int> slot;
  EXPECT_EQ(slot.TryTake(), std::nullopt);
  EXPECT_FALSE(slot.Offer(1));  // nothing to replace
  EXPECT_TRUE(slot.Offer(2));   // 1 was never taken
  EXPECT_TRUE(slot.Offer(3));
  EXPECT_EQ(slot.TryTake(), 3);
  EXPECT_EQ(slot.TryTake(), std::nullopt);
  EXPECT_FALSE(slot.Offer(4));  // 3 was taken: nothing replaced
  EXPECT_EQ(slot.Take(), 4);
}

TEST(LatestSlotTest, CloseDeliversThePendingValueThenEnds) {
  LatestSlot<std::unique_ptr<int>> slot;  // move-only values work
  slot.Offer(std::make_unique<int>(5));
  slot.Close();
  EXPECT_TRUE(slot.IsClosed());
  EXPECT_FALSE(slot.Offer(std::make_unique<int>(6)));  // dropped
  std::optional<std::unique_ptr<int>> got = slot.Take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 5);
  EXPECT_EQ(slot.Take(), std::nullopt);  // closed and empty: does not block
}

TEST(LatestSlotTest, TakeWaitsForAnOfferACloseOrAStop) {
  LatestSlot<int> slot;
  auto taker = std::async(std::launch::async, [&] { return slot.Take(); });
  slot.Offer(9);
  ASSERT_EQ(taker.wait_for(kSlotBound), std::future_status::ready);
  EXPECT_EQ(taker.get(), 9);

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return slot.Take(stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kSlotBound), std::future_status::ready);
  EXPECT_EQ(stopped.get(), std::nullopt);

  auto closed = std::async(std::launch::async, [&] { return slot.Take(); });
  slot.Close();
  ASSERT_EQ(closed.wait_for(kSlotBound), std::future_status::ready);
  EXPECT_EQ(closed.get(), std::nullopt);
}

TEST(LatestSlotTest, TakeForGivesUpOnTheFakeClock) {
  FakeClock clock;
  LatestSlot<int> slot;
  auto taker = std::async(std::launch::async, [&] { return slot.TakeFor(clock, 1s); });
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  clock.Advance(1s);
  ASSERT_EQ(taker.wait_for(kSlotBound), std::future_status::ready);
  EXPECT_EQ(taker.get(), std::nullopt);
  slot.Offer(3);
  EXPECT_EQ(slot.TakeFor(clock, 1s), 3);
}

// Several producers race one consumer. Whatever interleaving happens, every
// value is either taken or reported replaced, the consumer sees each
// producer's values in that producer's order, and the newest value is never
// the one lost.
TEST(LatestSlotTest, ManyProducersOneConsumer) {
  struct Item {
    int producer;
    int seq;
  };
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  LatestSlot<Item> slot;

  std::atomic<int> replaced{0};
  std::mutex last_mu;
  std::optional<Item> last_offered;  // guarded by last_mu
  std::atomic<int> still_running{kProducers};

  auto consumer = std::async(std::launch::async, [&] {
    std::vector<Item> seen;
    while (std::optional<Item> item = slot.Take()) seen.push_back(*item);
    return seen;
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach - 1; ++i) {
          if (slot.Offer({p, i})) ++replaced;
        }
        // Each producer's final offer goes through one test lock, so the last
        // to take it is the last offer of all.
        std::lock_guard lock(last_mu);
        if (slot.Offer({p, kEach - 1})) ++replaced;
        last_offered = Item{p, kEach - 1};
        --still_running;
      });
    }
  }
  ASSERT_EQ(still_running.load(), 0);
  slot.Close();
  ASSERT_EQ(consumer.wait_for(kSlotBound), std::future_status::ready);
  const std::vector<Item> seen = consumer.get();

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(static_cast<int>(seen.size()) + replaced.load(), kProducers * kEach);
  ASSERT_TRUE(last_offered.has_value());
  EXPECT_EQ(seen.back().producer, last_offered->producer);
  EXPECT_EQ(seen.back().seq, last_offered->seq);
  std::vector<int> next_at_least(kProducers, 0);
  for (const Item& item : seen) {
    ASSERT_GE(item.seq, next_at_least[item.producer]) << "producer " << item.producer;
    next_at_least[item.producer] = item.seq + 1;
  }
}

}  // namespace
}  // namespace qv
