#include "video/policy/media_observation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/json.h"

namespace qv::video {
namespace {

using Verdict = MonitorMediaObservation::CommitVerdict;

TEST(MonitorMediaObservationTest, OverlappingWrites) {
  MonitorMediaObservation m(3);
  m.BeginAdmittedPair();
  m.BeginAdmittedPair();
  EXPECT_EQ(m.InFlightWrites(), 2);
  EXPECT_EQ(m.PeakInFlightWrites(), 2);
  EXPECT_EQ(m.OverlapWriteCount(), 1);
  m.EndAdmittedPair();
  m.EndAdmittedPair();
  EXPECT_EQ(m.InFlightWrites(), 0);
  EXPECT_EQ(m.PeakInFlightWrites(), 2);
  m.BeginAdmittedPair();  // alone again: no overlap
  EXPECT_EQ(m.OverlapWriteCount(), 1);
  EXPECT_EQ(m.PeakInFlightWrites(), 2);
}

TEST(MonitorMediaObservationTest, CommitOrder) {
  const struct {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> commits;  // order, sequence
    Verdict last;
    std::int64_t regressions, late_older;
  } kCases[] = {
      {"in order", {{1, 1}, {2, 2}, {3, 3}}, {}, 0, 0},
      {"older frame admitted later", {{5, 10}, {4, 11}}, {true, false}, 1, 0},
      {"older frame admitted earlier", {{5, 10}, {4, 9}}, {false, true}, 0, 1},
      {"same order, older sequence: nothing", {{5, 10}, {5, 9}}, {}, 0, 0},
      {"same order, newer sequence: replaces", {{5, 10}, {5, 11}, {4, 10}}, {false, true}, 0, 1},
      // An older frame leaves the record at 5: the next 4 still compares with 5.
      {"record not replaced by older frames", {{5, 10}, {4, 11}, {4, 12}}, {true, false}, 2, 0},
      {"unsigned comparison", {{~0ull, 1}, {1, 2}}, {true, false}, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MonitorMediaObservation m(1);
    Verdict last;
    for (const auto& [order, seq] : c.commits) last = m.Commit("primary", order, seq, 9);
    EXPECT_EQ(last, c.last);
    const MonitorMediaSnapshot s = m.Snapshot();
    EXPECT_EQ(s.commits, static_cast<std::int64_t>(c.commits.size()));
    EXPECT_EQ(s.publisher_order_regressions, c.regressions);
    EXPECT_EQ(s.late_older_admission_commits, c.late_older);
  }
}

TEST(MonitorMediaObservationTest, ConcurrentWritersKeepCountsExact) {
  MonitorMediaObservation m(0);
  constexpr int kThreads = 8;
  constexpr int kWrites = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&m, t] {
        for (int i = 0; i < kWrites; ++i) {
          m.BeginAdmittedPair();
          // Each thread commits its own increasing orders; across threads
          // they interleave, so some commits are older than the record.
          m.Commit("t", static_cast<std::uint64_t>(i) * kThreads + t, i, t);
          m.EndAdmittedPair();
        }
      });
    }
  }
  const MonitorMediaSnapshot s = m.Snapshot();
  EXPECT_EQ(s.in_flight_writes, 0);
  EXPECT_EQ(s.commits, kThreads * kWrites);
  EXPECT_GE(s.peak_in_flight_writes, 1);
  EXPECT_LE(s.peak_in_flight_writes, kThreads);
  EXPECT_LE(s.publisher_order_regressions + s.late_older_admission_commits, s.commits);
  // The record ends at the highest order committed: one more commit of the
  // top order with an old sequence changes nothing, one below it counts.
  const std::uint64_t top = static_cast<std::uint64_t>(kWrites - 1) * kThreads + (kThreads - 1);
  EXPECT_EQ(m.Commit("t", top, 0, 0), Verdict{});
  EXPECT_NE(m.Commit("t", top - 1, 0, 0), Verdict{});
}

TEST(SessionMediaObservationTest, MonitorsAreMadeOnceAndSnapshotted) {
  SessionMediaObservation session;
  EXPECT_EQ(session.Snapshot().monitors, std::vector<MonitorMediaSnapshot>{});
  auto a = session.Monitor(1);
  auto b = session.Monitor(2);
  EXPECT_EQ(session.Monitor(1), a);
  a->Commit("primary", 1, 1, 1);
  b->BeginAdmittedPair();
  const auto monitors = session.Snapshot().monitors;
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), 2u);
  for (const MonitorMediaSnapshot& m : *monitors) {
    SCOPED_TRACE(m.monitor_id);
    EXPECT_EQ(m.commits, m.monitor_id == 1 ? 1 : 0);
    EXPECT_EQ(m.in_flight_writes, m.monitor_id == 2 ? 1 : 0);
  }
}

TEST(SessionMediaObservationTest, JSON) {
  SessionMediaObservationSnapshot s{12, std::vector<MonitorMediaSnapshot>{{4, 1, 2, 1, 5, 1, 2}}};
  EXPECT_EQ(json::Write(ToJSON(s)),
            R"({"sessionId":12,"monitors":[{"monitorId":4,"inFlightWrites":1,)"
            R"("peakInFlightWrites":2,"overlapWrites":1,"commits":5,)"
            R"("publisherOrderRegressions":1,"lateOlderAdmissionCommits":2}]})");
  EXPECT_EQ(
      json::Write(ToJSON(SessionMediaObservationSnapshot{3, std::vector<MonitorMediaSnapshot>{}})),
      R"({"sessionId":3,"monitors":[]})");
  EXPECT_EQ(json::Write(ToJSON(SessionMediaObservationSnapshot{})),
            R"({"sessionId":0,"monitors":null})");
}

}  // namespace
}  // namespace qv::video
