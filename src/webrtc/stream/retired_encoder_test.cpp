#include "webrtc/stream/retired_encoder.h"

#include <gtest/gtest.h>

#include "video/factory/guard_encoder.h"
#include "video/factory/recovery_disposal.h"
#include "video/factory/testing_encoders.h"

namespace qv::webrtc {
namespace {

const Clock::WallTime kDeadline = Clock::WallTime{} + std::chrono::seconds(42);

TEST(CloseRetiredEncoder, EncoderWithoutOwnerIsClosed) {
  video::testing::FakeEncoder encoder;
  const RetiredClose r = CloseRetiredEncoder(encoder, kDeadline);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(encoder.close_calls, 1);
}

TEST(CloseRetiredEncoder, ClosesOnlyOnceTheOwnerPositivelyEnded) {
  struct Case {
    const char* name;
    bool exited;
    bool unreaped;
    std::string drain_error;
    bool closed;
  };
  const Case cases[] = {
      {"exited and reaped", true, false, "", true},
      {"exited but unreaped", true, true, "", false},
      {"still running", false, false, "", false},
      {"still running, unreaped", false, true, "", false},
      {"timed out with a drain error", false, false, "read: broken pipe", false},
      {"in-process guard", false, false, std::string(video::kGuardNoAbortUntil), true},
      {"in-process disposal", false, false, std::string(video::kDisposalNoAbortUntil), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encoderipc::CloseResult answer;
    answer.exited = c.exited;
    answer.unreaped = c.unreaped;
    answer.drain_error = c.drain_error;
    video::testing::FakeAborter encoder(answer);
    const RetiredClose r = CloseRetiredEncoder(encoder, kDeadline);
    EXPECT_EQ(r.closed, c.closed);
    EXPECT_EQ(encoder.close_calls, c.closed ? 1 : 0);
    ASSERT_EQ(encoder.deadlines.size(), 1u);
    EXPECT_EQ(encoder.deadlines[0], kDeadline);
    EXPECT_EQ(r.abort.exited, c.exited);
    EXPECT_EQ(r.abort.unreaped, c.unreaped);
    EXPECT_EQ(r.abort.drain_error, c.drain_error);
  }
}

}  // namespace
}  // namespace qv::webrtc
