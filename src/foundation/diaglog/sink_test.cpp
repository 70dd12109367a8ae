#include "foundation/diaglog/sink.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "core/format.h"
#include "core/scoped_temp_dir.h"
#include "testing/text_files.h"

namespace qv::diaglog {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// The file's lines after its header, as a snapshot would print them.
std::string Body(const fs::path& path) {
  const std::string text = test::ReadText(path);
  const std::size_t nl = text.find('\n');
  return nl == std::string::npos ? "" : text.substr(nl + 1);
}

std::string Folded(int count, std::string_view text) {
  return Sprintf("[DIAGLOG] folded %d similar lines %q last=%q", count, text, text);
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
  }

  // A sink that writes files into the test's folder.
  std::unique_ptr<Sink> WithFile(std::int64_t ring_bytes = 1 << 20) {
    auto file = FileSink::Open(tmp_->path(), "", {}, clock_);
    EXPECT_TRUE(file.has_value());
    if (!file) return nullptr;
    path_ = (*file)->current();
    return std::make_unique<Sink>(clock_, ring_bytes, std::move(*file));
  }

  Clock::WallTime T(int s) const { return start_ + seconds(s); }

  FakeClock clock_;
  const Clock::WallTime start_ = clock_.Now();
  std::optional<ScopedTempDir> tmp_;
  fs::path path_;
};

TEST_F(SinkTest, SnapshotWalksFromTheNewestWithinSinceAndBudget) {
  Sink sink(clock_, 1 << 20, nullptr);
  sink.EmitLine("one", T(0));
  sink.EmitLine("two", T(1));
  sink.EmitLine("early", T(-5));  // stored later, stamped earlier
  sink.EmitLine("three", T(2));

  const struct {
    const char* name;
    std::optional<int> since;
    std::int64_t budget;
    std::string want;
  } kCases[] = {
      {"everything", std::nullopt, 0, "one\ntwo\nearly\nthree\n"},
      {"negative budget is no budget", std::nullopt, -1, "one\ntwo\nearly\nthree\n"},
      {"an early stamp does not end the walk", 1, 0, "two\nthree\n"},
      {"since at the first stamp", 0, 0, "one\ntwo\nthree\n"},
      {"budget exactly two lines", std::nullopt, 12, "early\nthree\n"},
      {"budget one byte short of two", std::nullopt, 11, "three\n"},
      {"skipped lines cost nothing", 1, 10, "two\nthree\n"},
      {"the newest line even over budget", std::nullopt, 3, "three\n"},
      {"nothing after since", 3, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Clock::WallTime since = c.since ? T(*c.since) : Clock::WallTime{};
    EXPECT_EQ(sink.Snapshot(since, c.budget), c.want);
  }
}

TEST_F(SinkTest, PendingSummariesComeFirstOutOfTheBudget) {
  Sink sink(clock_, 1 << 20, nullptr);
  sink.EmitLine("older", T(0));
  for (int i = 0; i < 3; ++i) sink.EmitLine("same", T(0));  // one kept, two held back
  const std::string summaries = Folded(2, "same") + "\n";
  const auto n = static_cast<std::int64_t>(summaries.size());

  const struct {
    const char* name;
    std::int64_t budget;
    std::string want;
  } kCases[] = {
      {"no budget", 0, "older\nsame\n" + summaries},
      {"budget smaller than the summaries", n - 1, summaries},
      {"budget exactly the summaries", n, summaries},
      {"one byte left still gives the newest line", n + 1, "same\n" + summaries},
      {"room for both lines", n + 11, "older\nsame\n" + summaries},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sink.Snapshot(Clock::WallTime{}, c.budget), c.want);
  }
  // Asking does not reset the counts.
  EXPECT_EQ(sink.Snapshot(Clock::WallTime{}, 0), "older\nsame\n" + summaries);
}

TEST_F(SinkTest, LineLargerThanTheRingStaysAlone) {
  Sink sink(clock_, 16, nullptr);
  sink.EmitLine("small", T(0));
  const std::string big(100, 'b');
  sink.EmitLine(big, T(1));
  EXPECT_EQ(sink.Snapshot(Clock::WallTime{}, 0), big + "\n");
  sink.EmitLine("next", T(2));
  EXPECT_EQ(sink.Snapshot(Clock::WallTime{}, 0), "next\n");
}

TEST_F(SinkTest, RingAndFileGetTheSameRedactedLines) {
  auto sink = WithFile();
  ASSERT_NE(sink, nullptr);
  sink->EmitLine("a=ice-pwd:hunter2secret", T(0));
  sink->EmitLine("Authorization: Bearer abc.def;rest", T(0));
  for (int i = 0; i < 4; ++i) sink->EmitLine("again", T(1));
  ASSERT_TRUE(sink->Close().has_value());

  const std::string want = "a=ice-pwd:<redacted>\nAuthorization: Bearer <redacted>;rest\nagain\n" +
                           Folded(3, "again") + "\n";
  EXPECT_EQ(sink->Snapshot(Clock::WallTime{}, 0), want);
  EXPECT_EQ(Body(path_), want);
  EXPECT_THAT(test::ReadText(path_), Not(HasSubstr("hunter2")));

  // After closing, lines still reach the ring but no longer the file.
  sink->EmitLine("late", T(2));
  EXPECT_THAT(sink->Snapshot(Clock::WallTime{}, 0), HasSubstr("late\n"));
  EXPECT_EQ(Body(path_), want);
}

TEST_F(SinkTest, ExpiredSummariesAreStampedWhenFlushed) {
  Sink sink(clock_, 1 << 20, nullptr);
  for (int i = 0; i < 3; ++i) sink.EmitLine("same", T(0));
  sink.FlushExpired(T(9));
  EXPECT_EQ(sink.Snapshot(T(1), 0), Folded(2, "same") + "\n") << "only pending, not in the ring";
  sink.FlushExpired(T(10));
  EXPECT_EQ(sink.Snapshot(T(10), 0), Folded(2, "same") + "\n") << "in the ring at the flush";
  EXPECT_EQ(sink.Snapshot(Clock::WallTime{}, 0), "same\n" + Folded(2, "same") + "\n");
}

TEST_F(SinkTest, CloseReturnsTheFirstFileErrorAndTheRingKeepsEverything) {
  auto sink = WithFile();
  ASSERT_NE(sink, nullptr);
  sink->EmitLine("before", T(0));
  // The disk fills up under the open file.
  int fd = -1;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path_) fd = std::stoi(e.path().filename().string());
  }
  ASSERT_GE(fd, 0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::dup3(full, fd, O_CLOEXEC), fd);
  ::close(full);

  sink->EmitLine("after", T(1));
  sink->EmitLine("later", T(2));
  auto closed = sink->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().Text(), HasSubstr("No space left on device"));
  EXPECT_EQ(sink->Snapshot(Clock::WallTime{}, 0), "before\nafter\nlater\n");
  EXPECT_EQ(Body(path_), "before\n");
}

TEST_F(SinkTest, TickerWritesSummariesWhoseWindowRanOut) {
  auto sink = WithFile();
  ASSERT_NE(sink, nullptr);
  for (int i = 0; i < 3; ++i) sink->EmitLine("same", clock_.Now());
  sink->StartTicker(seconds(1));
  // One second at a time; the ticker has ticked when it waits again.
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(clock_.AwaitPendingTimers(1));
    if (i < 10) {
      EXPECT_EQ(sink->Snapshot(start_ + seconds(1), 0), Folded(2, "same") + "\n")
          << "nothing written before the window ends, second " << i;
    }
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  EXPECT_EQ(sink->Snapshot(T(10), 0), Folded(2, "same") + "\n");
  sink->StopTicker();
  sink->StopTicker();  // twice is fine
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  ASSERT_TRUE(sink->Close().has_value());
  EXPECT_EQ(Body(path_), "same\n" + Folded(2, "same") + "\n");
}

TEST_F(SinkTest, StopWithoutStartDoesNothing) {
  Sink sink(clock_, 1 << 20, nullptr);
  sink.StopTicker();
  EXPECT_TRUE(sink.Close().has_value());
}

}  // namespace
}  // namespace qv::diaglog
