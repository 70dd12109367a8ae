#include "video/factory/recovery_disposal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "video/factory/guard_encoder.h"
#include "video/factory/testing_encoders.h"

namespace qv::video {
namespace {

using encoderipc::CloseResult;
using testing::FakeAborter;
using testing::FakeEncoder;
using testing::LogCapture;

const EncoderWallTime kDeadline = EncoderWallTime{} + std::chrono::hours(500'000);

CloseResult Retired(bool exited, bool unreaped) {
  CloseResult r;
  r.exited = exited;
  r.unreaped = unreaped;
  r.exit_code = exited ? 3 : 0;
  r.deadline_applied = true;
  return r;
}

TEST(DisposeRecoveryCandidateTest, NoEncoderIsAZeroResult) {
  LogCapture log;
  EXPECT_EQ(DisposeRecoveryCandidate(nullptr, kDeadline), CloseResult{});
  EXPECT_EQ(DisposeRecoveryCandidate(nullptr, std::nullopt), CloseResult{});
  EXPECT_TRUE(log.Lines().empty());
}

TEST(DisposeRecoveryCandidateTest, ZeroDeadlineClosesEvenAnAborter) {
  for (const std::optional<EncoderWallTime> zero :
       {std::optional<EncoderWallTime>{}, std::optional<EncoderWallTime>{EncoderWallTime{}}}) {
    SCOPED_TRACE(zero.has_value() ? "zero time" : "no deadline");
    LogCapture log;
    FakeEncoder plain;
    FakeAborter aborter(Retired(false, true));
    EXPECT_EQ(DisposeRecoveryCandidate(&plain, zero), CloseResult{});
    EXPECT_EQ(DisposeRecoveryCandidate(&aborter, zero), CloseResult{});
    EXPECT_EQ(plain.close_calls, 1);
    EXPECT_EQ(aborter.close_calls, 1);
    EXPECT_TRUE(aborter.deadlines.empty()) << "a zero deadline must not ask for an abort";
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(DisposeRecoveryCandidateTest, EncoderWithoutAbortUntilStaysOpen) {
  LogCapture log;
  FakeEncoder encoder;
  CloseResult want;
  want.drain_error = "video: encoder does not support AbortUntil";
  EXPECT_EQ(DisposeRecoveryCandidate(&encoder, kDeadline), want);
  EXPECT_EQ(encoder.close_calls, 0);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "video: recovery disposal unsupported: encoder has no AbortUntil; "
                             "preserving owner evidence"});
}

TEST(DisposeRecoveryCandidateTest, AborterIsClosedOnlyWhenItsOwnerIsReaped) {
  const struct {
    const char* name;
    CloseResult answer;
    bool want_closed;
    std::string want_log;  // empty: none
  } kCases[] = {
      {"exited and reaped", Retired(true, false), true, ""},
      {"exited but unreaped", Retired(true, true), false,
       "video: recovery disposal not settled (exited=true unreaped=true timedOut=false "
       "deadlineExpired=false drain=\"\"); preserving owner evidence"},
      {"still running", Retired(false, false), false,
       "video: recovery disposal not settled (exited=false unreaped=false timedOut=false "
       "deadlineExpired=false drain=\"\"); preserving owner evidence"},
      {"timed out with a drain error",
       [] {
         CloseResult r = Retired(false, true);
         r.timed_out = true;
         r.deadline_expired = true;
         r.drain_error = "read \"pipe\": closed";
         return r;
       }(),
       false,
       "video: recovery disposal not settled (exited=false unreaped=true timedOut=true "
       "deadlineExpired=true drain=\"read \\\"pipe\\\": closed\"); preserving owner evidence"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeAborter encoder(c.answer);
    EXPECT_EQ(DisposeRecoveryCandidate(&encoder, kDeadline), c.answer);
    EXPECT_EQ(encoder.deadlines, std::vector<EncoderWallTime>{kDeadline});
    EXPECT_EQ(encoder.close_calls, c.want_closed ? 1 : 0);
    std::vector<std::string> want_log;
    if (!c.want_log.empty()) want_log.push_back(c.want_log);
    EXPECT_EQ(log.Lines(), want_log);
  }
}

// What codec negotiation hands in: its guard around an encoder of this
// platform, which has no owner to abort.
TEST(DisposeRecoveryCandidateTest, GuardedEncoderIsLeftOpenUnderADeadline) {
  LogCapture log;
  auto inner = std::make_unique<FakeEncoder>();
  FakeEncoder* fake = inner.get();
  H264GuardEncoder guard(std::move(inner));

  const CloseResult result = DisposeRecoveryCandidate(&guard, kDeadline);
  CloseResult want;
  want.drain_error = "guarded encoder does not support AbortUntil";
  want.deadline_applied = true;
  EXPECT_EQ(result, want);
  EXPECT_EQ(fake->close_calls, 0);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{
                "video: recovery disposal not settled (exited=false unreaped=false "
                "timedOut=false deadlineExpired=false drain=\"guarded encoder does not support "
                "AbortUntil\"); preserving owner evidence"});

  EXPECT_EQ(DisposeRecoveryCandidate(&guard, std::nullopt), CloseResult{});
  EXPECT_EQ(fake->close_calls, 1);
}

TEST(H264GuardEncoderTest, ClosesTheWrappedEncoderOnce) {
  auto inner = std::make_unique<FakeEncoder>();
  FakeEncoder* fake = inner.get();
  H264GuardEncoder guard(std::move(inner));
  guard.Close();
  guard.Close();
  EXPECT_EQ(fake->close_calls, 1);
}

TEST(H264GuardEncoderTest, DroppingAnOpenGuardClosesTheEncoder) {
  int closes = 0;
  struct Counting : FakeEncoder {
    explicit Counting(int* n) : n_(n) {}
    void Close() override { ++*n_; }
    int* n_;
  };
  { H264GuardEncoder guard(std::make_unique<Counting>(&closes)); }
  EXPECT_EQ(closes, 1);
  {
    H264GuardEncoder guard(std::make_unique<Counting>(&closes));
    guard.Close();
  }
  EXPECT_EQ(closes, 2) << "a closed guard must not close again when dropped";
}

TEST(H264GuardEncoderTest, AbortUntilWithoutAnAborterReportsOnlyTheDeadline) {
  H264GuardEncoder guard(std::make_unique<FakeEncoder>());
  const CloseResult zero = guard.AbortUntil(EncoderWallTime{});
  EXPECT_EQ(zero.drain_error, "guarded encoder does not support AbortUntil");
  EXPECT_FALSE(zero.deadline_applied);
  CloseResult with_only_drain;
  with_only_drain.drain_error = zero.drain_error;
  EXPECT_EQ(zero, with_only_drain);

  const CloseResult set = guard.AbortUntil(kDeadline);
  EXPECT_TRUE(set.deadline_applied);
  with_only_drain.deadline_applied = true;
  EXPECT_EQ(set, with_only_drain);
}

TEST(H264GuardEncoderTest, AbortUntilIsTheWrappedAborterAnswer) {
  CloseResult answer = Retired(true, false);
  answer.stderr_text = "bye";
  auto inner = std::make_unique<FakeAborter>(answer);
  FakeAborter* fake = inner.get();
  H264GuardEncoder guard(std::move(inner));
  EXPECT_EQ(guard.AbortUntil(kDeadline), answer);
  EXPECT_EQ(fake->deadlines, std::vector<EncoderWallTime>{kDeadline});

  // Disposal then sees a settled owner and closes through the guard.
  EXPECT_EQ(DisposeRecoveryCandidate(&guard, kDeadline), answer);
  EXPECT_EQ(fake->close_calls, 1);
}

TEST(H264GuardEncoderTest, ForwardsTheEncoderCalls) {
  auto inner = std::make_unique<FakeEncoder>("H264");
  FakeEncoder* fake = inner.get();
  H264GuardEncoder guard(std::move(inner));
  EXPECT_EQ(guard.GetCodec(), "H264");
  EXPECT_EQ(guard.GetMimeType(), "video/H264");
  ASSERT_TRUE(guard.SetBitrate(2'000'000).has_value());
  EXPECT_EQ(fake->last_bitrate, 2'000'000);
  guard.ForceKeyframe();
  EXPECT_EQ(fake->keyframe_requests, 1);
  auto frame = guard.Encode(RGBAImage{});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->data, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace qv::video
