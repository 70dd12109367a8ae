#include "rtc/peer/stats.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qv::rtc::peer::stats {
namespace {

template <typename T>
T WithId(std::string id) {
  T entry;
  entry.id = std::move(id);
  return entry;
}

CandidatePair Pair(std::string id, std::string state, std::optional<double> rtt, uint64_t sent,
                   uint64_t received) {
  CandidatePair p;
  p.id = std::move(id);
  p.state = std::move(state);
  p.current_round_trip_time = rtt;
  p.bytes_sent = sent;
  p.bytes_received = received;
  return p;
}

TEST(StatsReportTest, SelectedPairRoundTripTimeTakesTheBusiestSucceededMeasuredPair) {
  struct Case {
    const char* name;
    std::vector<CandidatePair> pairs;
    std::optional<double> want;
  } kCases[] = {
      {"no pairs", {}, std::nullopt},
      {"one succeeded", {Pair("a", "succeeded", 0.02, 10, 10)}, 0.02},
      {"no round trip yet", {Pair("a", "succeeded", std::nullopt, 10, 10)}, std::nullopt},
      {"zero round trip", {Pair("a", "succeeded", 0.0, 10, 10)}, std::nullopt},
      {"busiest by sent plus received",
       {Pair("a", "succeeded", 0.01, 100, 0), Pair("b", "succeeded", 0.03, 40, 70)},
       0.03},
      {"a busier pair still checking does not count",
       {Pair("a", "in-progress", 0.5, 1000, 1000), Pair("b", "succeeded", 0.04, 1, 1)},
       0.04},
      {"a failed pair does not count", {Pair("a", "failed", 0.5, 1000, 1000)}, std::nullopt},
      {"an unmeasured busy pair yields to a measured one",
       {Pair("a", "succeeded", std::nullopt, 1000, 1000), Pair("b", "succeeded", 0.07, 1, 1)},
       0.07},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Report report;
    for (const auto& p : c.pairs) report.entries.emplace_back(p);
    report.entries.emplace_back(WithId<Transport>("T01"));
    EXPECT_EQ(SelectedPairRoundTripTime(report), c.want);
  }
}

TEST(StatsReportTest, LooksUpEntriesByIdAndType) {
  Report report;
  const std::string local = CandidateId(false, "127.0.0.1", 5000, "udp", "host");
  const std::string remote = CandidateId(true, "127.0.0.1", 5000, "udp", "host");
  // The same address on both sides still gives two ids.
  ASSERT_NE(local, remote);
  EXPECT_NE(CandidateId(false, "127.0.0.1", 5000, "udp", "host"),
            CandidateId(false, "127.0.0.1", 5001, "udp", "host"));
  EXPECT_NE(CandidateId(false, "127.0.0.1", 5000, "udp", "host"),
            CandidateId(false, "127.0.0.1", 5000, "tcp", "host"));
  report.entries.emplace_back(WithId<Candidate>(local));
  Candidate r;
  r.id = remote;
  r.remote = true;
  report.entries.emplace_back(r);
  report.entries.emplace_back(WithId<OutboundRtp>("OT01V1"));
  report.entries.emplace_back(WithId<Codec>("COT01_96"));

  EXPECT_NE(report.LocalCandidate(local), nullptr);
  EXPECT_EQ(report.LocalCandidate(remote), nullptr);
  EXPECT_NE(report.RemoteCandidate(remote), nullptr);
  EXPECT_EQ(report.RemoteCandidate(local), nullptr);
  EXPECT_NE(report.Get<OutboundRtp>("OT01V1"), nullptr);
  EXPECT_EQ(report.Get<Codec>("OT01V1"), nullptr);  // an id of another type
  EXPECT_EQ(report.All<Candidate>().size(), 2u);

  struct Named {
    Entry entry;
    std::string_view type;
  } kNames[] = {
      {WithId<OutboundRtp>("o"), "outbound-rtp"},
      {WithId<RemoteInboundRtp>("ri"), "remote-inbound-rtp"},
      {WithId<CandidatePair>("cp"), "candidate-pair"},
      {WithId<Candidate>("lc"), "local-candidate"},
      {r, "remote-candidate"},
      {WithId<Transport>("t"), "transport"},
      {WithId<Codec>("c"), "codec"},
  };
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.type);
    EXPECT_EQ(TypeName(n.entry), n.type);
    EXPECT_FALSE(IdOf(n.entry).empty());
  }
  EXPECT_EQ(IdOf(report.entries[0]), local);
}

}  // namespace
}  // namespace qv::rtc::peer::stats
