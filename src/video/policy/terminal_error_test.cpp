#include "video/policy/terminal_error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/format.h"

namespace qv::video {
namespace {

TEST(TerminalErrorTest, TextsAndIdentity) {
  const Error cause = Error::New("VTCompressionSessionEncodeFrame: -12902");
  const struct {
    const char* name;
    Error err;
    const Error& sentinel;
    const char* text;
  } kCases[] = {
      {"h264", NewH264TerminalError(cause, 0), ErrTerminalH264(),
       "video: terminal H.264 encoder failure: VTCompressionSessionEncodeFrame: -12902"},
      {"hevc", NewH265TerminalError(cause, 0), ErrTerminalHEVC(),
       "video: terminal HEVC encoder failure: VTCompressionSessionEncodeFrame: -12902"},
      {"av1", NewAV1TerminalError(cause, 0), ErrTerminalAV1(),
       "video: terminal AV1 encoder failure: VTCompressionSessionEncodeFrame: -12902"},
  };
  const Error* const sentinels[] = {&ErrTerminalH264(), &ErrTerminalHEVC(), &ErrTerminalAV1()};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_TRUE(Is(c.err, cause));
    for (const Error* s : sentinels) EXPECT_EQ(Is(c.err, *s), s == &c.sentinel);

    // Through wrapping, by identity only.
    const Error wrapped = Errorf("stream: encode: %w", c.err);
    EXPECT_TRUE(Is(wrapped, c.sentinel));
    EXPECT_FALSE(Is(wrapped, Error::New(c.sentinel.Text())));
    EXPECT_FALSE(Is(Error::New(c.text), c.sentinel));
  }
  EXPECT_EQ(ErrTerminalH264().Text(), "video: terminal H.264 encoder failure");
  EXPECT_EQ(ErrTerminalHEVC().Text(), "video: terminal HEVC encoder failure");
  EXPECT_EQ(ErrTerminalAV1().Text(), "video: terminal AV1 encoder failure");
}

TEST(TerminalErrorTest, RecordFoundThroughWrapping) {
  const Error cause = Error::New("encoder died");
  const Error err = Errorf("outer: %w", NewH265TerminalError(cause, 4242));
  auto hevc = AsH265TerminalError(err);
  ASSERT_NE(hevc, nullptr);
  EXPECT_EQ(hevc->OwnedPID(), 4242);
  EXPECT_TRUE(hevc->Unwrap().SameAs(cause));
  EXPECT_TRUE(hevc->Is(ErrTerminalHEVC()));
  EXPECT_FALSE(hevc->Is(ErrTerminalH264()));
  EXPECT_EQ(hevc->Text(), "video: terminal HEVC encoder failure: encoder died");
  EXPECT_EQ(AsH264TerminalError(err), nullptr);
  EXPECT_EQ(AsAV1TerminalError(err), nullptr);
  EXPECT_EQ(AsH264TerminalError(cause), nullptr);
  // Every copy of the error reaches one record.
  EXPECT_EQ(AsH265TerminalError(Errorf("again: %w", err)), hevc);
}

TEST(TerminalErrorTest, FirstRetirementWins) {
  auto record = AsH264TerminalError(NewH264TerminalError(Error::New("x"), 7));
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->Retirement().waited);
  EXPECT_EQ(record->Retirement().result, encoderipc::CloseResult{});

  encoderipc::CloseResult first;
  first.exited = true;
  first.exit_code = 3;
  first.drain_error = "drain timed out";
  first.final_packets.push_back({1, 2, 3, 90000, 1920, 1080, true, {0, 0, 0, 1}});
  encoderipc::CloseResult second;
  second.forced = true;

  record->RecordRetirement(first);
  record->RecordRetirement(second);
  const auto got = record->Retirement();
  EXPECT_TRUE(got.waited);
  EXPECT_EQ(got.result, first);
}

TEST(TerminalErrorTest, ConcurrentRetirementsKeepExactlyOne) {
  auto record = AsAV1TerminalError(NewAV1TerminalError(Error::New("x"), 0));
  ASSERT_NE(record, nullptr);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&record, t] {
        encoderipc::CloseResult r;
        r.exit_code = t + 1;
        r.stderr_text = Sprintf("thread %d", t);
        record->RecordRetirement(r);
      });
    }
  }
  const auto got = record->Retirement();
  ASSERT_TRUE(got.waited);
  // One whole record, not a mix of two.
  EXPECT_EQ(got.result.stderr_text, Sprintf("thread %d", got.result.exit_code - 1));
}

}  // namespace
}  // namespace qv::video
