#include "webrtc/diagnostics/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/fake_clock.h"
#include "testing/wait_until.h"

namespace qv::webrtc::diagnostics {
namespace {

struct Peer {
  bool closed = false;
  std::string channel = "open";
  std::vector<std::string> sent;
  std::optional<Error> send_error;
  StatusHooks Hooks() {
    return StatusHooks{
        .closed = [this] { return closed; },
        .channel_state = [this] { return channel; },
        .snapshot =
            [] {
              Diagnostics d;
              d.available = true;
              return d;
            },
        .send = [this](std::string m) -> Result<void> {
          if (send_error) return Fail(*send_error);
          sent.push_back(std::move(m));
          return {};
        },
    };
  }
};

std::vector<std::string> Stages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto v =
        json::Parse(std::string_view(l).substr(std::string_view("[DIAGNOSTICS_TRACE] ").size()));
    out.push_back(v->at("stage").get<std::string>() + ":" + v->at("outcome").get<std::string>());
  }
  return out;
}

TEST(StatusTest, AnswersWithTheCanaryAndTracesEveryStage) {
  FakeClock clock;
  std::vector<std::string> lines;
  TraceState trace(clock, [&](std::string_view l) { lines.emplace_back(l); });
  Peer peer;
  SendDiagnosticsStatus("diag-canary-0007", trace, clock, peer.Hooks());
  ASSERT_EQ(peer.sent.size(), 1u);
  auto msg = json::Parse(peer.sent[0]).value();
  EXPECT_EQ(msg["type"], "diagnostics_status");
  EXPECT_EQ(msg["schema"], "session-diagnostics/1");
  EXPECT_EQ(msg["request_id"], "diag-canary-0007");
  EXPECT_EQ(msg["diagnostics"]["available"], true);
  EXPECT_THAT(Stages(lines),
              testing::ElementsAre("recv:ok", "gate:ok", "snapshot_begin:ok", "snapshot_end:ok",
                                   "serialize_begin:ok", "serialize_end:ok", "send:ok"));
}

TEST(StatusTest, WithoutAValidCanaryNoRequestIdAndNoTrace) {
  FakeClock clock;
  std::vector<std::string> lines;
  TraceState trace(clock, [&](std::string_view l) { lines.emplace_back(l); });
  Peer peer;
  SendDiagnosticsStatus("diag-canary-07", trace, clock, peer.Hooks());
  ASSERT_EQ(peer.sent.size(), 1u);
  EXPECT_FALSE(json::Parse(peer.sent[0])->contains("request_id"));
  EXPECT_TRUE(lines.empty());
}

TEST(StatusTest, GateSaysWhyThereIsNoAnswer) {
  const struct {
    bool closed;
    std::string channel;
    std::string want;
  } kCases[] = {
      {true, "open", "gate:closed"},
      {false, "", "gate:no_channel"},
      {false, "connecting", "gate:channel_connecting"},
      {false, "closing", "gate:channel_closed"},
      {false, "closed", "gate:channel_closed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    FakeClock clock;
    std::vector<std::string> lines;
    TraceState trace(clock, [&](std::string_view l) { lines.emplace_back(l); });
    Peer peer;
    peer.closed = c.closed;
    peer.channel = c.channel;
    SendDiagnosticsStatus("diag-canary-0001", trace, clock, peer.Hooks());
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_THAT(Stages(lines), testing::ElementsAre("recv:ok", c.want));
  }
}

TEST(StatusTest, SendFailureIsTraced) {
  FakeClock clock;
  std::vector<std::string> lines;
  TraceState trace(clock, [&](std::string_view l) { lines.emplace_back(l); });
  Peer peer;
  peer.send_error = Error::New("channel gone");
  SendDiagnosticsStatus("diag-canary-0001", trace, clock, peer.Hooks());
  EXPECT_EQ(Stages(lines).back(), "send:send_error");
}

TEST(StatusTest, LoopsTickOnTheClockUntilFalseOrStop) {
  FakeClock clock;
  std::atomic<int> stats{0};
  std::atomic<int> quality{0};
  StatusLoops loops(clock);
  ASSERT_TRUE(loops.Start(0, kStatusInterval, [&] { return ++stats < 3; }));
  ASSERT_TRUE(loops.Start(1, kStatusInterval, [&] {
    ++quality;
    return true;
  }));
  EXPECT_FALSE(loops.Start(0, kStatusInterval, [] { return true; }));  // once per index
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.AwaitPendingTimers(i < 3 ? 2 : 1, std::chrono::seconds(10)));
    clock.Advance(kStatusInterval);
    ASSERT_TRUE(test::WaitUntil([&] { return quality.load() == i + 1; }));
  }
  // Its tick answered false on the third: the loop ended there.
  EXPECT_TRUE(test::WaitUntil([&] { return stats.load() == 3; }));
  loops.StopAll();
  EXPECT_FALSE(loops.Start(0, kStatusInterval, [] { return true; }));
  ASSERT_TRUE(test::WaitUntil([&] { return clock.PendingTimers() == 0; }));
  clock.Advance(kStatusInterval * 3);
  EXPECT_EQ(quality.load(), 5);
  EXPECT_EQ(stats.load(), 3);
}

}  // namespace
}  // namespace qv::webrtc::diagnostics
