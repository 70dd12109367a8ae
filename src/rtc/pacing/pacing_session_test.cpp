#include "rtc/pacing/pacing_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/fake_clock.h"
#include "rtc/pacing/test_packets.h"

namespace qv::rtc::pacing {
namespace {

using namespace std::chrono_literals;

// The pacer pads up to the estimate only while padding is wanted, in
// whatever order the source, the pacer and the wish arrive; the
// estimator's probe clusters are padded whether it is wanted or not.
TEST(PacingSessionPaddingTest, TheSourceIsAskedWhilePaddingIsWantedOrAClusterRuns) {
  enum class Op { kSource, kStart, kWant, kUnwant, kDetach, kProbe };
  struct Phase {
    std::vector<Op> ops;
    bool want_asked;  // over the ticks that follow
  };
  struct Case {
    const char* name;
    std::vector<Phase> phases;
  };
  const std::vector<Case> cases = {
      {"never wanted", {{{Op::kSource, Op::kStart}, false}}},
      {"wanted after the start", {{{Op::kSource, Op::kStart}, false}, {{Op::kWant}, true}}},
      {"wanted before the start", {{{Op::kWant, Op::kSource, Op::kStart}, true}}},
      {"the source after the wish", {{{Op::kStart, Op::kWant}, false}, {{Op::kSource}, true}}},
      {"no longer wanted",
       {{{Op::kSource, Op::kStart, Op::kWant}, true}, {{Op::kUnwant}, false}, {{Op::kWant}, true}}},
      {"the source detached while wanted",
       {{{Op::kSource, Op::kStart, Op::kWant}, true}, {{Op::kDetach}, false}}},
      {"a cluster while padding is not wanted",
       {{{Op::kSource, Op::kStart}, false}, {{Op::kProbe}, true}}},
      {"a cluster before the source", {{{Op::kStart, Op::kProbe}, false}, {{Op::kSource}, true}}},
      {"a cluster after the source detached",
       {{{Op::kSource, Op::kStart, Op::kDetach, Op::kProbe}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto wrapper = std::make_shared<PacerWrapper>(
        PacerWrapperOptions{
            .clock = &clock,
            .initial_bps = 2'000'000,
            .encoder_target = std::make_shared<std::atomic<std::int64_t>>(1'000'000),
            .manual_target = nullptr,
            .leaky_bucket = false,
            .rtx_priority = true,
            .log = [](std::string_view) {}},
        [](std::vector<std::uint8_t>, int) {});
    PacingSessionOptions options;
    options.clock = &clock;
    PacingSession session(options);
    std::int64_t asked = 0;
    std::uint16_t seq = 0;
    for (std::size_t k = 0; k < c.phases.size(); ++k) {
      for (Op op : c.phases[k].ops) {
        switch (op) {
          case Op::kSource:
            session.SetPaddingSource([&](std::int64_t bytes) { asked += bytes; });
            break;
          case Op::kStart:
            session.Start(wrapper);
            break;
          case Op::kWant:
            session.SetPaddingWanted(true);
            break;
          case Op::kUnwant:
            session.SetPaddingWanted(false);
            break;
          case Op::kDetach:
            session.SetPaddingSource(nullptr);
            break;
          case Op::kProbe:
            // 15 ms at 2 Mb/s: far more than the frame below.
            wrapper->CreateProbeCluster(
                {.id = 1, .bps = 2'000'000, .min_packets = 5, .min_bytes = 3750});
            break;
        }
      }
      const std::int64_t before = asked;
      // Padding follows media: a frame, then ticks of a still screen.
      ASSERT_TRUE(wrapper->Enqueue(test::RtpBytes(1, seq++, k, 100, true)));
      for (int tick = 0; tick < 4; ++tick) {
        clock.Advance(5ms);
        wrapper->token_bucket()->Tick(clock.Monotonic());
      }
      EXPECT_EQ(asked > before, c.phases[k].want_asked) << "phase " << k;
    }
    session.Close();
    wrapper->Close();
  }
}

// The keyframe policy the peer passes reaches the limiter: under the legacy
// policy a second request within the window is served at once, otherwise it
// waits for the window; no policy given is the default one.
TEST(PacingSessionKeyframeTest, TheLegacyPolicyGivenReachesTheLimiter) {
  struct Source final : PrimaryKeyframeSource {
    std::optional<KeyframeEncoder> PrimaryEncoder() override { return 7; }
    bool ForceKeyframeForRepair(KeyframeEncoder, bool) override {
      ++forced;
      return true;
    }
    int forced = 0;
  };
  const struct {
    const char* name;
    std::function<bool()> legacy;
    bool second_coalesced;
  } kCases[] = {
      {"legacy", [] { return true; }, false},
      {"default", [] { return false; }, true},
      {"none given", nullptr, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    PacingSessionOptions options;
    options.clock = &clock;
    options.legacy_keyframes = c.legacy;
    PacingSession session(options);
    auto source = std::make_shared<Source>();
    session.SetKeyframeSource(source);
    EXPECT_TRUE(session.RequestKeyframe().issued);
    const auto second = session.RequestKeyframe();
    EXPECT_EQ(second.coalesced, c.second_coalesced);
    EXPECT_EQ(second.issued, !c.second_coalesced);
    EXPECT_EQ(source->forced, c.second_coalesced ? 1 : 2);
    session.Close();
  }
}

}  // namespace
}  // namespace qv::rtc::pacing
