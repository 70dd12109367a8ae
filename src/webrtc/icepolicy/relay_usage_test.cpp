#include "webrtc/icepolicy/relay_usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::webrtc::icepolicy {
namespace {

namespace stats = rtc::peer::stats;

stats::Report Relayed(std::string local_type, std::string relay_protocol, std::string remote_type,
                      std::uint64_t sent = 1000, std::uint64_t received = 2000) {
  stats::Transport t;
  t.id = "T01";
  t.selected_candidate_pair_id = "CP1";
  stats::CandidatePair p;
  p.id = "CP1";
  p.local_candidate_id = "L1";
  p.remote_candidate_id = "R1";
  p.bytes_sent = sent;
  p.bytes_received = received;
  stats::Candidate l, r;
  l.id = "L1";
  l.candidate_type = std::move(local_type);
  l.relay_protocol = std::move(relay_protocol);
  r.id = "R1";
  r.remote = true;
  r.candidate_type = std::move(remote_type);
  stats::Report report;
  report.entries = {t, p, l, r};
  return report;
}

TEST(RelayUsageTest, FromTheSelectedPair) {
  const struct {
    const char* name;
    stats::Report report;
    std::optional<RelayUsage> want;
  } kCases[] = {
      {"local relay over udp", Relayed("relay", "udp", "host"), RelayUsage{4, 1000, 2000, "udp"}},
      {"local relay over dtls", Relayed("relay", "dtls", "host"), RelayUsage{4, 1000, 2000, "tls"}},
      {"local relay over tcp", Relayed("relay", "tcp", "srflx"), RelayUsage{4, 1000, 2000, "tcp"}},
      {"odd protocol", Relayed("relay", "sctp", "host"), RelayUsage{4, 1000, 2000, ""}},
      {"remote relay only", Relayed("host", "", "relay"), RelayUsage{4, 1000, 2000, ""}},
      {"direct", Relayed("host", "", "srflx"), std::nullopt},
      {"no report", stats::Report{}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RelayUsageFromStats(c.report, 4), c.want);
  }
  // A transport naming a pair that is not in the report: nothing.
  stats::Report dangling = Relayed("relay", "udp", "host");
  dangling.entries.erase(dangling.entries.begin() + 1);
  EXPECT_EQ(RelayUsageFromStats(dangling, 4), std::nullopt);
}

TEST(RelayUsageTest, ReportsEveryMinuteAndOnceAtClose) {
  FakeClock clock;
  test::LogCapture logs;
  std::mutex mu;
  std::vector<RelayUsage> got;
  std::atomic<std::uint64_t> bytes{100};
  RelayUsageReporter r({.clock = &clock,
                        .generation = 5,
                        .stats = [&] { return Relayed("relay", "udp", "host", bytes.load(), 7); },
                        .on_usage =
                            [&](const RelayUsage& u) {
                              std::lock_guard lock(mu);
                              got.push_back(u);
                              if (u.bytes_sent == 300) throw std::runtime_error("boom");
                            }});
  auto count = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  for (std::uint64_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock.AwaitPendingTimers(1, std::chrono::seconds(10)));
    clock.Advance(kRelayUsageInterval);
    ASSERT_TRUE(test::WaitUntil([&] { return count() == i; }));
    bytes += 100;
  }
  r.Finish();
  r.Finish();  // only once
  ASSERT_TRUE(test::WaitUntil([&] { return count() == 3; }));
  EXPECT_TRUE(logs.Await("[TURN] relay usage callback panic: boom"));
  clock.Advance(kRelayUsageInterval * 3);  // no report after close
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (RelayUsage{5, 100, 7, "udp"}));
  EXPECT_EQ(got[1].bytes_sent, 200u);
  EXPECT_EQ(got[2].bytes_sent, 300u);
}

}  // namespace
}  // namespace qv::webrtc::icepolicy
