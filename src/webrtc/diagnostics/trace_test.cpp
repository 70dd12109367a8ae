#include "webrtc/diagnostics/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "core/format.h"

namespace qv::webrtc::diagnostics {
namespace {

TEST(TraceTest, CanaryIsThePrefixAndFourDigits) {
  const struct {
    std::string_view text;
    bool valid;
  } kCases[] = {
      {"diag-canary-0042", true},  {"diag-canary-42", false},    {"diag-canary-00042", false},
      {"diag-canary-00a2", false}, {"Diag-canary-0042", false},  {"", false},
      {"diag-canary-", false},     {" diag-canary-0042", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValidDiagnosticsCanary(c.text), c.valid);
  }
}

TEST(TraceTest, CanaryFromMessageWantsAString) {
  auto msg = [](std::string_view text) { return json::Parse(text).value(); };
  EXPECT_EQ(CanaryFromMessage(msg(R"({"type":"get_diagnostics","request_id":"diag-canary-1234"})")),
            "diag-canary-1234");
  EXPECT_EQ(CanaryFromMessage(msg(R"({"request_id":1234})")), "");
  EXPECT_EQ(CanaryFromMessage(msg(R"({"request_id":"diag-canary-12"})")), "");
  EXPECT_EQ(CanaryFromMessage(msg(R"(["diag-canary-1234"])")), "");
}

TEST(TraceTest, CanaryFromRawFindsTheFirstWholeOne) {
  const struct {
    std::string_view raw;
    std::string want;
  } kCases[] = {
      {R"({"request_id":"diag-canary-0001")", "diag-canary-0001"},
      {"diag-canary-00012 then diag-canary-0002", "diag-canary-0002"},  // five digits: skipped
      {"diag-canary-12x diag-canary-3456", "diag-canary-3456"},
      {"diag-canary-diag-canary-7777", "diag-canary-7777"},
      {"diag-canary-123", ""},  // too short
      {"nothing here", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(CanaryFromRaw(c.raw), c.want);
  }
}

struct Recorded {
  std::vector<json::Value> lines;
  TraceState::Emit Emit() {
    return [this](std::string_view line) {
      constexpr std::string_view kPrefix = "[DIAGNOSTICS_TRACE] ";
      ASSERT_EQ(line.substr(0, kPrefix.size()), kPrefix);
      lines.push_back(json::Parse(line.substr(kPrefix.size())).value());
    };
  }
};

TEST(TraceTest, LineCarriesStageDurationAndBudget) {
  FakeClock clock;
  Recorded rec;
  TraceState trace(clock, rec.Emit());
  const auto start = clock.Monotonic();
  clock.Advance(std::chrono::microseconds(1500));
  trace.Record("diag-canary-0001", "snapshot_end", "ok", start);
  trace.Record("not-a-canary", "recv", "ok", start);  // records nothing
  trace.Record("diag-canary-0001", "send", "ok", clock.Monotonic() + std::chrono::seconds(1));
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(json::Write(rec.lines[0]),
            R"({"v":1,"canary":"diag-canary-0001","stage":"snapshot_end","outcome":"ok",)"
            R"("dur_us":1500,"seq":1,"budget_remaining":127})");
  EXPECT_EQ(rec.lines[1]["dur_us"], 0);  // a start in the future is no negative duration
  EXPECT_EQ(rec.lines[1]["seq"], 2);
}

TEST(TraceTest, The128thEventEndsTheBudget) {
  FakeClock clock;
  Recorded rec;
  TraceState trace(clock, rec.Emit());
  for (int i = 0; i < 200; ++i) trace.Record("diag-canary-0001", "recv", "ok", clock.Monotonic());
  ASSERT_EQ(rec.lines.size(), 128u);
  EXPECT_EQ(rec.lines[126]["budget_remaining"], 1);
  EXPECT_EQ(json::Write(rec.lines[127]),
            R"({"v":1,"stage":"budget","outcome":"exhausted","dur_us":0,"seq":128,)"
            R"("budget_remaining":0})");
}

TEST(TraceTest, The65thCanaryEndsTheBudget) {
  FakeClock clock;
  Recorded rec;
  TraceState trace(clock, rec.Emit());
  for (int i = 0; i < 64; ++i) {
    trace.Record(Sprintf("diag-canary-%04d", i), "recv", "ok", clock.Monotonic());
  }
  trace.Record("diag-canary-0003", "gate", "ok", clock.Monotonic());  // known: still counted
  trace.Record("diag-canary-0064", "recv", "ok", clock.Monotonic());
  trace.Record("diag-canary-0001", "gate", "ok", clock.Monotonic());  // silence after
  ASSERT_EQ(rec.lines.size(), 66u);
  EXPECT_EQ(rec.lines[64]["canary"], "diag-canary-0003");
  EXPECT_EQ(rec.lines[65]["stage"], "budget");
  EXPECT_EQ(rec.lines[65]["outcome"], "exhausted");
  EXPECT_EQ(rec.lines[65]["seq"], 66);
}

}  // namespace
}  // namespace qv::webrtc::diagnostics
