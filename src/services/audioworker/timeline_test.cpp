#include "services/audioworker/timeline.h"

#include <gtest/gtest.h>

namespace qv::audioworker {
namespace {

using namespace std::chrono_literals;

Frame F(std::uint64_t index, std::uint32_t samples = 960) {
  Frame f;
  f.sample_index = index;
  f.samples = samples;
  return f;
}

TEST(TimelineTest, ContinuesAcrossRuns) {
  const Clock::WallTime t0 = Clock::WallTime{} + 1000s;
  Timeline tl;
  // The first frame ever starts the timeline at 0, whatever the worker says.
  Frame a = F(777777);
  const std::int64_t run1 = tl.Offset(a, t0);
  tl.Place(a, t0, run1);
  EXPECT_EQ(a.sample_index, 0u);
  EXPECT_EQ(a.seq, 0u);
  Frame b = F(777777 + 960);
  tl.Place(b, t0 + 20ms, run1);
  EXPECT_EQ(b.sample_index, 960u);
  EXPECT_EQ(b.seq, 1u);
  // A new run whose first frame comes 1 s after the last one: the gap less
  // the frame's own 20 ms, in samples, whatever index the new worker used.
  Frame c = F(5);
  const Clock::WallTime tc = t0 + 20ms + 1s;
  const std::int64_t run2 = tl.Offset(c, tc);
  tl.Place(c, tc, run2);
  EXPECT_EQ(c.sample_index, 1920u + 47040u);
  EXPECT_EQ(c.seq, 2u);
  // A frame that would land before the end of the last one lands at it.
  Frame d = F(0);
  tl.Place(d, tc, run2);
  EXPECT_EQ(d.sample_index, 1920u + 47040u + 960u);
  // A run that starts before the last frame's end (clock skew) adds no gap.
  Frame e = F(100);
  const std::int64_t run3 = tl.Offset(e, tc - 5s);
  tl.Place(e, tc - 5s, run3);
  EXPECT_EQ(e.sample_index, 1920u + 47040u + 1920u);
}

}  // namespace
}  // namespace qv::audioworker
