#include "webrtc/codec/selection_deadline.h"

#include <gtest/gtest.h>

#include <future>

#include "core/fake_clock.h"
#include "video/contracts/errors.h"
#include "webrtc/codec/testing_encoders.h"

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace selection_deadline_test {

using namespace std::chrono_literals;

// A factory whose starts block until the test releases them.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<testing::EncoderLog> log = std::make_shared<testing::EncoderLog>();
  std::atomic<int> calls{0};
  std::optional<Error> fail;
  EncoderFactory Factory() {
    return [this](std::string_view codec, const video::EncoderConfig&) -> video::EncoderResult {
      ++calls;
      released.wait();
      if (fail) return Fail(*fail);
      return std::unique_ptr<video::Encoder>(
          std::make_unique<testing::ScriptedEncoder>(std::string(codec), log));
    };
  }
};

template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(SelectionDeadlineTest, AHungHardwareStartIsAbandonedAndClosedLate) {
  testing::LogCapture logs;
  FakeClock clock;
  HungStartRecord hung;
  Gate gate;
  VideoSelectionDeadline deadline(gate.Factory(), clock, clock.Monotonic(), hung);
  auto factory = deadline.factory();
  auto pending = std::async(std::launch::async, [&] { return factory("H265", {}); });
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  clock.Advance(6299ms);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << "within the grace";
  clock.Advance(1ms);
  auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "H265 encoder start abandoned: selection deadline reached");
  EXPECT_TRUE(Is(got.error(), ErrSelectionDeadline()));
  EXPECT_EQ(logs.Matching("[CODEC] H265 encoder start abandoned after 6300 ms").size(), 1u);
  clock.Advance(700ms);
  gate.release.set_value();
  ASSERT_TRUE(Eventually([&] { return gate.log->closes.load() == 1; }));
  EXPECT_TRUE(Eventually([&] {
    return logs.Matching("[CODEC] late H265 encoder closed 7000 ms after its start").size() == 1;
  }));
}

TEST(SelectionDeadlineTest, HardwareNeedsHalfASecondLeftH264Does) {
  testing::LogCapture logs;
  FakeClock clock;
  HungStartRecord hung;
  Gate gate;
  gate.release.set_value();
  VideoSelectionDeadline deadline(gate.Factory(), clock, clock.Monotonic(), hung);
  auto factory = deadline.factory();
  clock.Advance(5600ms);
  auto hevc = factory("H265", {});
  ASSERT_FALSE(hevc.has_value());
  EXPECT_EQ(hevc.error().Text(), "H265 encoder not started: selection deadline reached");
  EXPECT_EQ(gate.calls.load(), 0);
  auto h264 = factory("H264", {});
  ASSERT_TRUE(h264.has_value());
  (*h264)->Close();
  clock.Advance(2400ms);  // 8 s: the final deadline
  auto late = factory("H264", {});
  EXPECT_EQ(late.error().Text(), "H264 encoder not started: selection deadline reached");
  auto vp8 = factory("VP8", {});
  ASSERT_TRUE(vp8.has_value()) << "VP8 has no deadline";
  (*vp8)->Close();
  EXPECT_EQ(logs.Matching("not attempted: selection deadline reached").size(), 2u);
}

TEST(SelectionDeadlineTest, AStartThatTimedOutIsNeverAttemptedAgain) {
  testing::LogCapture logs;
  FakeClock clock;
  HungStartRecord hung;
  Gate gate;
  gate.release.set_value();
  gate.fail = Errorf("open: %w", video::ErrHardwareEncoderStartTimeout());
  VideoSelectionDeadline deadline(gate.Factory(), clock, clock.Monotonic(), hung);
  EXPECT_FALSE(deadline.factory()("H265", {}).has_value());
  EXPECT_TRUE(hung.Denied("H265"));
  EXPECT_FALSE(hung.Denied("H264"));
  VideoSelectionDeadline next(gate.Factory(), clock, clock.Monotonic(), hung);
  EXPECT_EQ(next.factory()("H265", {}).error().Text(),
            "H265 encoder skipped: its start hung earlier in this process");
  EXPECT_EQ(gate.calls.load(), 1);
  EXPECT_EQ(logs.Matching("[CODEC] H265 encoder start hung; not attempted again").size(), 1u);
}

}  // namespace selection_deadline_test
}  // namespace qv::webrtc
