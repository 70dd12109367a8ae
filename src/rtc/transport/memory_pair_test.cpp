#include "rtc/transport/memory_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace qv::rtc {
namespace {

using namespace std::chrono_literals;

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> packets;

  PacketReceiver Receiver() {
    return [this](std::span<const uint8_t> p) {
      std::lock_guard lock(mu);
      packets.emplace_back(p.begin(), p.end());
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return packets.size() >= n; });
  }
};

TEST(MemoryPairTest, DeliversInOrderBothWaysAndHonoursDrops) {
  auto [a, b] = MakeMemoryPair();
  Inbox at_a, at_b;
  a->SetReceiver(at_a.Receiver());
  b->SetReceiver(at_b.Receiver());
  a->SetDropFilter([](std::span<const uint8_t> p) { return p.size() == 2; });
  for (uint8_t i = 1; i <= 4; ++i) {
    std::vector<uint8_t> packet(i, i);
    ASSERT_TRUE(a->Send(packet));
  }
  ASSERT_TRUE(b->Send(std::vector<uint8_t>{9}));
  ASSERT_TRUE(at_b.WaitFor(3));
  ASSERT_TRUE(at_a.WaitFor(1));
  std::lock_guard lock(at_b.mu);
  ASSERT_EQ(at_b.packets.size(), 3u);  // the 2-byte datagram was dropped
  EXPECT_EQ(at_b.packets[0], std::vector<uint8_t>{1});
  EXPECT_EQ(at_b.packets[1], std::vector<uint8_t>(3, 3));
  EXPECT_EQ(at_b.packets[2], std::vector<uint8_t>(4, 4));
  EXPECT_EQ(at_a.packets[0], std::vector<uint8_t>{9});
}

TEST(MemoryPairTest, DelayHoldsEachDatagramInOrderAndCloseDoesNotWaitForIt) {
  auto [a, b] = MakeMemoryPair();
  std::mutex mu;
  std::vector<std::pair<uint8_t, std::chrono::steady_clock::time_point>> arrivals;
  Inbox at_b;
  b->SetReceiver([&](std::span<const uint8_t> p) {
    {
      std::lock_guard lock(mu);
      arrivals.emplace_back(p[0], std::chrono::steady_clock::now());
    }
    at_b.Receiver()(p);
  });
  constexpr auto kDelay = 30ms;
  a->SetDelay(kDelay);
  std::vector<std::chrono::steady_clock::time_point> sent;
  for (uint8_t i = 1; i <= 3; ++i) {
    sent.push_back(std::chrono::steady_clock::now());
    ASSERT_TRUE(a->Send(std::vector<uint8_t>{i}));
  }
  ASSERT_TRUE(at_b.WaitFor(3));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(arrivals.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(arrivals[i].first, i + 1);
      EXPECT_GE(arrivals[i].second - sent[i], kDelay) << "datagram " << i;
    }
  }
  // A datagram still held when the pair closes is dropped, not waited for.
  a->SetDelay(std::chrono::hours(1));
  ASSERT_TRUE(a->Send(std::vector<uint8_t>{4}));
  a->Close();
  b->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(arrivals.size(), 3u);
}

TEST(MemoryPairTest, ReceiverMaySendAndCloseFromItsOwnThread) {
  auto [a, b] = MakeMemoryPair();
  Inbox at_a;
  a->SetReceiver(at_a.Receiver());
  MemoryEndpoint* b_raw = b.get();
  std::promise<void> closed;
  b->SetReceiver([b_raw, &closed](std::span<const uint8_t> p) {
    b_raw->Send(p);  // echo
    b_raw->Close();
    closed.set_value();
  });
  ASSERT_TRUE(a->Send(std::vector<uint8_t>{7, 7}));
  ASSERT_TRUE(at_a.WaitFor(1));
  // The echo can reach us before the receiver's Close has run; wait for it.
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(a->Send(std::vector<uint8_t>{1}));  // the pair is closed now
}

}  // namespace
}  // namespace qv::rtc
