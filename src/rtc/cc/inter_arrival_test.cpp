#include "rtc/cc/inter_arrival.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qv::rtc::cc {
namespace {

using Micros = std::chrono::microseconds;
using std::chrono::milliseconds;

struct ArrivalPacket {
  int send_ms;
  int arrival_ms;
  int size = 100;
};

struct Want {
  int send_ms;
  int arrival_ms;
  int size;
};

std::vector<Want> FeedArrivals(const std::vector<ArrivalPacket>& packets) {
  InterArrival ia;
  std::vector<Want> out;
  for (const ArrivalPacket& p : packets) {
    // A large offset between the two clocks: only differences matter.
    if (auto d =
            ia.OnPacket(milliseconds(p.send_ms), milliseconds(p.arrival_ms + 7'000'000), p.size)) {
      out.push_back({static_cast<int>(std::chrono::duration_cast<milliseconds>(d->send).count()),
                     static_cast<int>(std::chrono::duration_cast<milliseconds>(d->arrival).count()),
                     static_cast<int>(d->size_bytes)});
    }
  }
  return out;
}

// A queue flushed slowly: packets sent 10 ms apart arriving 4 ms apart from
// `first_arrival_ms`, `n` of them, then one more sent 10 ms later arriving
// 10 ms later (after the burst).
std::vector<ArrivalPacket> LongBurst(int n, int first_arrival_ms) {
  std::vector<ArrivalPacket> out;
  for (int k = 0; k < n; ++k) out.push_back({10 * k, first_arrival_ms + 4 * k});
  out.push_back({10 * n, first_arrival_ms + 4 * (n - 1) + 10});
  return out;
}

TEST(InterArrivalTest, GroupsAndDeltas) {
  const struct {
    const char* name;
    std::vector<ArrivalPacket> packets;
    std::vector<Want> want;
  } kCases[] = {
      {"one group yields nothing", {{0, 50}, {2, 52}, {4, 54}}, {}},
      {"two groups yield nothing until a third starts", {{0, 50}, {10, 60}}, {}},
      // Groups {0,2,4} {10,12} {20}: the delta compares the last packet of
      // each group, sent at 12 and 4, arriving at 64 and 54.
      {"packets within 5 ms of a group's first join it",
       {{0, 50}, {2, 52}, {4, 54}, {10, 60}, {12, 64}, {20, 70}},
       {{8, 10, -100}}},
      {"growing queue shows as arrival spacing above send spacing",
       {{0, 50}, {10, 62}, {20, 74}, {30, 86}},
       {{10, 12, 0}, {10, 12, 0}}},
      // Sent 10 ms apart but arriving within a millisecond (a queue flushed at
      // once): one group, so no delta until a packet after the burst.
      {"a burst on arrival stays one group",
       {{0, 50}, {10, 80}, {20, 80}, {30, 81}, {40, 100}, {50, 110}},
       {{30, 31, 200}, {10, 19, -200}}},
      // A burst lasts at most 100 ms from its group's first arrival: the
      // packet arriving at 150 starts a group of its own, closed by the next.
      {"a burst longer than 100 ms is cut at 100 ms", LongBurst(26, 50), {{10, 4, -2400}}},
      {"a burst shorter than 100 ms stays one group", LongBurst(25, 50), {}},
      {"a packet sent before the current group is ignored",
       {{0, 50}, {10, 60}, {8, 61}, {20, 70}, {30, 80}},
       {{10, 10, 0}, {10, 10, 0}}},
      // A jump of the remote clock by far more than the send spacing resets
      // the grouping: the next delta needs two new complete groups.
      {"a remote clock jump resets",
       {{0, 50}, {10, 60}, {20, 5060}, {30, 5070}, {40, 5080}, {50, 5090}},
       {{10, 10, 0}}},
      // The group sent at 20 and 22 completes (58) before the one sent at 10
      // (60): no delta while that lasts, and the third such packet resets.
      {"a group completing before its predecessor gives no delta",
       {{0, 50},
        {10, 60},
        {20, 70},
        {22, 58, 0},
        {30, 80},
        {40, 90},
        {50, 100},
        {60, 110},
        {70, 120},
        {80, 130}},
       {{10, 10, 0}, {10, 10, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Want> got = FeedArrivals(c.packets);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].send_ms, c.want[i].send_ms);
      EXPECT_EQ(got[i].arrival_ms, c.want[i].arrival_ms);
      EXPECT_EQ(got[i].size, c.want[i].size);
    }
  }
}

}  // namespace
}  // namespace qv::rtc::cc
