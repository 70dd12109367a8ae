#include "core/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/done_signal.h"
#include "core/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr auto kContextBound = 10s;

// Whether ctx is done, and with exactly `want` when it should be.
testing::AssertionResult DoneWith(const Context& ctx, const Error& want) {
  std::optional<Error> err = ctx.Err();
  if (!err) return testing::AssertionFailure() << "not done";
  if (!err->SameAs(want)) return testing::AssertionFailure() << "done with " << err->Text();
  if (!ctx.Done().IsClosed()) return testing::AssertionFailure() << "Err set, Done open";
  if (!ctx.StopToken().stop_requested()) return testing::AssertionFailure() << "token not stopped";
  return testing::AssertionSuccess();
}

testing::AssertionResult NotDone(const Context& ctx) {
  if (ctx.Err()) return testing::AssertionFailure() << "done with " << ctx.Err()->Text();
  if (ctx.IsDone() || ctx.StopToken().stop_requested()) {
    return testing::AssertionFailure() << "signalled without Err";
  }
  return testing::AssertionSuccess();
}

TEST(ContextTest, FixedErrorsHaveTheirTextsAndIdentities) {
  EXPECT_EQ(ContextCanceled().Text(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Text(), "context deadline exceeded");
  EXPECT_TRUE(ContextCanceled().SameAs(ContextCanceled()));
  EXPECT_FALSE(ContextCanceled().SameAs(Error::New("context canceled")));
  EXPECT_FALSE(Is(DeadlineExceeded(), ContextCanceled()));
  EXPECT_TRUE(Is(Error::Wrap("dial: context canceled", {ContextCanceled()}), ContextCanceled()));
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_TRUE(NotDone(bg));
  EXPECT_TRUE(NotDone(Context()));
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_FALSE(Context().Done().WaitFor(RealClock(), 1ms));
}

TEST(ContextTest, CancelCascadesDownButNeverUp) {
  const Context root = WithCancel(Context::Background());
  const Context child = WithCancel(root);
  const Context sibling = WithCancel(root);
  const Context grandchild = WithCancel(child);
  const Context copy = child;  // copies share one scope

  grandchild.Cancel();
  EXPECT_TRUE(DoneWith(grandchild, ContextCanceled()));
  EXPECT_TRUE(NotDone(child));

  copy.Cancel();
  EXPECT_TRUE(DoneWith(child, ContextCanceled()));
  EXPECT_TRUE(NotDone(root));
  EXPECT_TRUE(NotDone(sibling));

  const Context late_grandchild = WithCancel(sibling);
  root.Cancel();
  EXPECT_TRUE(DoneWith(root, ContextCanceled()));
  EXPECT_TRUE(DoneWith(sibling, ContextCanceled()));
  EXPECT_TRUE(DoneWith(late_grandchild, ContextCanceled()));

  // A child of a context already done is done from the start.
  EXPECT_TRUE(DoneWith(WithCancel(root), ContextCanceled()));
}

const ContextKey kColourKey{"colour"};
const ContextKey kShapeKey{"shape"};

std::string ValueText(const Context& ctx, const ContextKey& key) {
  auto v = std::static_pointer_cast<const std::string>(ctx.Value(key));
  return v ? *v : "<none>";
}

TEST(ContextTest, ValuesFlowDownAndNearestWins) {
  const Context root = WithCancel(Context::Background());
  const Context red = WithValue(root, kColourKey, std::make_shared<const std::string>("red"));
  const Context below = WithCancel(red);
  const Context blue = WithValue(below, kColourKey, std::make_shared<const std::string>("blue"));
  const Context square = WithValue(blue, kShapeKey, std::make_shared<const std::string>("square"));

  EXPECT_EQ(ValueText(root, kColourKey), "<none>");
  EXPECT_EQ(ValueText(Context::Background(), kColourKey), "<none>");
  EXPECT_EQ(ValueText(red, kColourKey), "red");
  EXPECT_EQ(ValueText(below, kColourKey), "red");
  EXPECT_EQ(ValueText(blue, kColourKey), "blue");
  EXPECT_EQ(ValueText(square, kColourKey), "blue");
  EXPECT_EQ(ValueText(square, kShapeKey), "square");
  EXPECT_EQ(ValueText(blue, kShapeKey), "<none>");
  // Keys are told apart by address, not by name.
  const ContextKey same_name{"colour"};
  EXPECT_EQ(ValueText(square, same_name), "<none>");

  // A context with a value is a child: its own cancel stays below it, and
  // its parent's reaches it.
  red.Cancel();
  EXPECT_TRUE(NotDone(root));
  EXPECT_TRUE(DoneWith(square, ContextCanceled()));
  const Context other = WithValue(root, kShapeKey, nullptr);
  root.Cancel();
  EXPECT_TRUE(DoneWith(other, ContextCanceled()));
}

TEST(ContextTest, DoneWakesWaitersAndStopsLoops) {
  const Context ctx = WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&] { return ctx.Done().Wait(); });
  auto sleeper =
      std::async(std::launch::async, [&] { return RealClock().SleepFor(1h, ctx.StopToken()); });
  ctx.Cancel();
  ASSERT_EQ(waiter.wait_for(kContextBound), std::future_status::ready);
  ASSERT_EQ(sleeper.wait_for(kContextBound), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(sleeper.get());
}

class ContextDeadlineTest : public testing::Test {
 protected:
  FakeClock clock_;
};

TEST_F(ContextDeadlineTest, TimesOutOnTheClockAndPassesItDown) {
  const Context ctx = WithTimeout(Context::Background(), clock_, 5s);
  const Context child = WithCancel(ctx);
  EXPECT_EQ(ctx.Deadline(), clock_.Now() + 5s);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  clock_.Advance(5s - 1ms);
  EXPECT_TRUE(NotDone(ctx));
  clock_.Advance(1ms);
  EXPECT_TRUE(DoneWith(ctx, DeadlineExceeded()));
  EXPECT_TRUE(DoneWith(child, DeadlineExceeded()));

  ctx.Cancel();  // the first cause stays
  EXPECT_TRUE(DoneWith(ctx, DeadlineExceeded()));
}

TEST_F(ContextDeadlineTest, TheEarlierDeadlineWins) {
  const Clock::WallTime start = clock_.Now();
  const struct {
    const char* name;
    std::chrono::seconds parent;
    std::chrono::seconds child;
    std::chrono::seconds want;
  } kCases[] = {
      {"parent earlier", 2s, 10s, 2s},
      {"child earlier", 10s, 2s, 2s},
      {"equal", 3s, 3s, 3s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Clock::WallTime now = clock_.Now();
    const Context parent = WithTimeout(Context::Background(), clock_, c.parent);
    const Context child = WithDeadline(parent, clock_, now + c.child);
    EXPECT_EQ(child.Deadline(), now + c.want);
    clock_.Advance(c.want - 1ms);
    EXPECT_TRUE(NotDone(child));
    clock_.Advance(1ms);
    EXPECT_TRUE(DoneWith(child, DeadlineExceeded()));
    clock_.Advance(10s);  // let the later one expire too before the next case
  }
  EXPECT_GT(clock_.Now(), start);
}

TEST_F(ContextDeadlineTest, CancelBeforeTheDeadlineStopsTheTimer) {
  const Context ctx = WithTimeout(Context::Background(), clock_, 1min);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  ctx.Cancel();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(2min);
  EXPECT_TRUE(DoneWith(ctx, ContextCanceled()));

  {
    const Context dropped = WithTimeout(Context::Background(), clock_, 1min);
    EXPECT_EQ(clock_.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // dropping the last copy stops it too
}

TEST_F(ContextDeadlineTest, APassedDeadlineIsExceededAtOnce) {
  const Context past = WithDeadline(Context::Background(), clock_, clock_.Now() - 1s);
  EXPECT_TRUE(DoneWith(past, DeadlineExceeded()));
  const Context zero = WithTimeout(Context::Background(), clock_, 0s);
  EXPECT_TRUE(DoneWith(zero, DeadlineExceeded()));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(ContextDeadlineTest, WallClockJumpsDoNotMoveTheDeadline) {
  const Context ctx = WithTimeout(Context::Background(), clock_, 10s);
  clock_.SetWall(clock_.Now() + 1h);
  clock_.Advance(9s);
  EXPECT_TRUE(NotDone(ctx));
  clock_.Advance(1s);
  EXPECT_TRUE(DoneWith(ctx, DeadlineExceeded()));
}

TEST_F(ContextDeadlineTest, RacingCancelAndDeadlineSettleOnOneCause) {
  for (int round = 0; round < 50; ++round) {
    const Context parent = WithTimeout(Context::Background(), clock_, 1s);
    std::vector<Context> children;
    for (int i = 0; i < 8; ++i) children.push_back(WithCancel(parent));
    std::jthread advancer([&] { clock_.Advance(1s); });
    std::jthread canceller([&] { parent.Cancel(); });
    std::jthread child_canceller([&] { children[3].Cancel(); });
    advancer.join();
    canceller.join();
    child_canceller.join();

    ASSERT_TRUE(parent.Err().has_value());
    const Error cause = *parent.Err();
    ASSERT_TRUE(cause.SameAs(ContextCanceled()) || cause.SameAs(DeadlineExceeded()));
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i == 3) continue;  // may have been cancelled on its own first
      EXPECT_TRUE(DoneWith(children[i], cause)) << "round " << round << " child " << i;
    }
    ASSERT_TRUE(children[3].Err().has_value());
  }
}

}  // namespace
}  // namespace qv
