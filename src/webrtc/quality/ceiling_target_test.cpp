#include "webrtc/quality/ceiling_target.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "testing/wait_until.h"
#include "webrtc/icepolicy/ceiling_targets.h"
#include "webrtc/icepolicy/path_policy.h"
#include "webrtc/quality/quality_test_rig.h"

namespace qv::webrtc {
namespace {

using icepolicy::PathPolicy;

// The primary stream's ceiling is the peer's path ceiling, as in a session;
// a new encoder can be held so that a manual change stays in progress while
// the ceiling moves.
class QualityCeilingTest : public ::testing::Test, public quality_test::QualityRig {
 protected:
  QualityCeilingTest() : QualityRig({.initial = {4'000'000, 30, 1.0}, .inline_worker = false}) {
    media_.native = {1280, 720};
    media_.encoder = std::make_shared<quality_test::FakeEncoder>(4'000'000);
    ceiling_ = std::make_unique<icepolicy::PathCeiling>(icepolicy::PathCeiling::Options{
        .clock = &clock_,
        .generation = 1,
        .on_applied = nullptr,
        .targets = std::make_shared<icepolicy::SessionCeilingTargets>(
            icepolicy::SessionCeilingTargets::Parts{
                .primary = std::make_shared<QualityCeilingTarget>(controller_, media_),
                .monitors = nullptr,
                .reapplied = [this] { ++reapplied_; }})});
    media_.ceiling_source = [c = ceiling_.get()] { return c->Bps(); };
  }
  ~QualityCeilingTest() override {
    media_.Release();
    ceiling_->Close();
    controller_.Close();
  }

  // The encoder runs at `bps` (the re-apply loop is on its own thread) and
  // quality control records it, with the request kept apart.
  void ExpectRate(std::int64_t bps, std::int64_t requested) {
    EXPECT_TRUE(test::WaitUntil([&] { return media_.EncoderBps() == bps; }))
        << "encoder at " << media_.EncoderBps();
    EXPECT_TRUE(test::WaitUntil([&] { return controller_.quality().bitrate == bps; }));
    EXPECT_EQ(controller_.path_requested_bps(), requested);
  }

  std::unique_ptr<icepolicy::PathCeiling> ceiling_;
  std::atomic<int> reapplied_{0};
};

TEST_F(QualityCeilingTest, PrimaryFollowsThePolicyAndThePathAndKeepsItsRequest) {
  // The initial policy lowers the start at once (the path is unknown, so
  // the relayed figure holds).
  ceiling_->Init(PathPolicy{1, 2000, 0});
  EXPECT_EQ(media_.EncoderBps(), 2'000'000);
  ExpectRate(2'000'000, 4'000'000);

  const struct {
    const char* name;
    std::function<void(icepolicy::PathCeiling&)> change;
    std::int64_t want_bps;
  } kSteps[] = {
      {"direct path: no ceiling", [](auto& c) { c.NotePathSelected(false); }, 4'000'000},
      {"relayed again", [](auto& c) { c.NotePathSelected(true); }, 2'000'000},
      {"a relayed figure above the request",
       [](auto& c) {
         c.SetPathPolicy({2, 6000, 0});
       },
       4'000'000},
      {"an older version changes nothing",
       [](auto& c) {
         c.SetPathPolicy({1, 500, 500});
       },
       4'000'000},
      {"below the floor: 100 kbps",
       [](auto& c) {
         c.SetPathPolicy({3, 50, 0});
       },
       100'000},
      // The relayed floor does not follow the stream onto a direct path.
      {"direct without a figure of its own: no ceiling", [](auto& c) { c.NotePathSelected(false); },
       4'000'000},
      {"a direct figure",
       [](auto& c) {
         c.SetPathPolicy({4, 50, 3000});
       },
       3'000'000},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    s.change(*ceiling_);
    ExpectRate(s.want_bps, 4'000'000);
  }
  EXPECT_GT(reapplied_.load(), 0);
  EXPECT_EQ(media_.pacer_target, 3'000'000);
}

// The viewer's manual bitrate is what the ceiling caps and what comes back
// when the ceiling goes.
TEST_F(QualityCeilingTest, ManualRequestIsCappedAndRestored) {
  ceiling_->Init(PathPolicy{1, 2000, 0});
  Request(R"("mode":"manual","bitrate":8000)");
  ExpectRate(2'000'000, 8'000'000);
  ceiling_->NotePathSelected(false);
  ExpectRate(8'000'000, 8'000'000);
  ceiling_->NotePathSelected(true);
  ExpectRate(2'000'000, 8'000'000);
}

// A ceiling that arrives while a manual change builds a new encoder waits
// for it, then caps the encoder that change installed.
TEST_F(QualityCeilingTest, ManualChangeInProgressDefersTheCeiling) {
  ceiling_->Init(PathPolicy{1, 0, 0});
  media_.hold_create = true;
  std::thread manual([this] { Request(R"("mode":"manual","fps":15)"); });
  media_.entered.wait();
  ASSERT_TRUE(controller_.manual_owned());
  auto* before = media_.encoder.get();
  ceiling_->SetPathPolicy({2, 1500, 0});
  // The loop meets the manual change and retries on the clock.
  for (int i = 0; i < 4; ++i) clock_.Advance(std::chrono::milliseconds(250));
  EXPECT_EQ(dynamic_cast<quality_test::FakeEncoder&>(*before).sets.load(), 0);
  media_.Release();
  manual.join();
  EXPECT_NE(media_.encoder.get(), before);
  EXPECT_TRUE(test::WaitUntil([&] {
    clock_.Advance(std::chrono::milliseconds(250));
    return media_.EncoderBps() == 1'500'000;
  })) << "encoder at "
      << media_.EncoderBps();
  EXPECT_EQ(controller_.quality().fps, 15);
  EXPECT_EQ(controller_.path_requested_bps(), 4'000'000);
}

TEST_F(QualityCeilingTest, NoEncoderNoRate) {
  {
    std::lock_guard lock(media_.mu);
    media_.encoder.reset();
  }
  QualityCeilingTarget t(controller_, media_);
  EXPECT_FALSE(t.Primary().has_value());
  EXPECT_FALSE(t.ApplyPrimary(1'000'000).has_value());
  controller_.Close();
  EXPECT_EQ(t.ApplyPrimary(1'000'000).error().Text(), "peer closed");
}

}  // namespace
}  // namespace qv::webrtc
