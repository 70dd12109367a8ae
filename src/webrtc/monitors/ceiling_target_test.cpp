#include "webrtc/monitors/ceiling_target.h"

#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "testing/wait_until.h"
#include "webrtc/icepolicy/ceiling_targets.h"
#include "webrtc/monitors/monitors_testing.h"

namespace qv::webrtc {
namespace {

using testing::ByteEncoder;
using testing::Monitor;
using testing::Rig;

class MonitorCeilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.SetMonitors({Monitor(0, 800, 600, true), Monitor(1, 640, 480), Monitor(2, 1920, 1080)});
    MonitorsEnv env = rig_.Env(&clock_);
    env.path_ceiling = [this] { return ceiling_ ? ceiling_->Bps() : 0; };
    svc_ = std::make_unique<MonitorService>(std::move(env));
    svc_->HandleGetMonitors();
    svc_->HandleEnableMonitor(1);
    svc_->HandleEnableMonitor(2);
    // The encoders started at their configured rate.
    for (int id : {1, 2}) {
      auto s = svc_->Stream(id);
      std::lock_guard lock(s->mu);
      dynamic_cast<ByteEncoder&>(*s->encoder).bitrate = s->quality.bitrate;
    }
    ceiling_ = std::make_unique<icepolicy::PathCeiling>(icepolicy::PathCeiling::Options{
        .clock = &clock_,
        .generation = 1,
        .on_applied = nullptr,
        .targets = std::make_shared<icepolicy::SessionCeilingTargets>(
            icepolicy::SessionCeilingTargets::Parts{
                .primary = nullptr,
                .monitors = std::make_shared<MonitorCeilingTarget>(*svc_),
                .reapplied = nullptr})});
  }
  void TearDown() override {
    ceiling_->Close();
    svc_->Close();
  }
  // The stream's applied rate, its encoder's and its request.
  struct Rates {
    std::int64_t bps = 0, encoder = 0, requested = 0;
    bool operator==(const Rates&) const = default;
  };
  Rates RatesOf(int id) {
    auto s = svc_->Stream(id);
    std::lock_guard lock(s->mu);
    return {s->quality.bitrate, dynamic_cast<ByteEncoder&>(*s->encoder).bitrate.load(),
            s->path_requested_bps};
  }

  FakeClock clock_;
  Rig rig_;
  std::unique_ptr<MonitorService> svc_;
  std::unique_ptr<icepolicy::PathCeiling> ceiling_;
};

TEST_F(MonitorCeilingTest, EveryActiveStreamFollowsTheCeilingAndKeepsItsRequest) {
  constexpr std::int64_t kSmall = 1'843'200;  // 640x480 at its start rate
  constexpr std::int64_t kLarge = 12'441'600;
  ASSERT_EQ(RatesOf(1).requested, kSmall);
  ASSERT_EQ(RatesOf(2).requested, kLarge);
  const struct {
    const char* name;
    std::function<void(icepolicy::PathCeiling&)> change;
    std::int64_t want1, want2;
  } kSteps[] = {
      {"relayed 2000: only the large stream is above",
       [](auto& c) {
         c.SetPathPolicy({1, 2000, 0});
       },
       kSmall, 2'000'000},
      {"relayed 1000: both capped",
       [](auto& c) {
         c.SetPathPolicy({2, 1000, 0});
       },
       1'000'000, 1'000'000},
      {"direct: no ceiling", [](auto& c) { c.NotePathSelected(false); }, kSmall, kLarge},
      {"direct 5000",
       [](auto& c) {
         c.SetPathPolicy({3, 1000, 5000});
       },
       kSmall, 5'000'000},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    s.change(*ceiling_);
    const Rates want1{s.want1, s.want1, kSmall}, want2{s.want2, s.want2, kLarge};
    EXPECT_TRUE(test::WaitUntil([&] { return RatesOf(1) == want1 && RatesOf(2) == want2; }))
        << RatesOf(1).bps << " " << RatesOf(2).bps;
  }
}

TEST_F(MonitorCeilingTest, InactiveOrUnknownStreamsAreLeftOut) {
  svc_->HandleDisableMonitor(1);
  MonitorCeilingTarget t(*svc_);
  const auto listed = t.Monitors();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, 2);
  EXPECT_EQ(listed[0].second.requested_bps, 12'441'600);
  EXPECT_EQ(t.ApplyMonitor(9, 1'000'000).error().Text(), "no stream");
}

}  // namespace
}  // namespace qv::webrtc
