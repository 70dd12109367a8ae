#include "webrtc/pacing/pacing_session.h"

#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "webrtc/pacing/test_packets.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

// The padding source reaches the stack's pacer only while padding is
// wanted, in whatever order the source, the pacer and the wish arrive.
TEST(PacingSessionPaddingTest, TheSourceIsAskedOnlyWhilePaddingIsWanted) {
  enum class Op { kSource, kStart, kWant, kUnwant, kDetach };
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

}  // namespace
}  // namespace qv::webrtc
