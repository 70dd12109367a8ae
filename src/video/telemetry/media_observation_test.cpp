#include "video/telemetry/media_observation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "video/telemetry/commit_ledger.h"

namespace qv::video {
namespace {

TEST(MonitorMediaObservationTest, OverlappingWritesRaiseThePeakOnce) {
  MonitorMediaObservation m(1);
  m.BeginAdmittedPair();
  EXPECT_EQ(m.OverlapWriteCount(), 0);
  m.BeginAdmittedPair();
  EXPECT_EQ(m.InFlightWrites(), 2);
  EXPECT_EQ(m.PeakInFlightWrites(), 2);
  EXPECT_EQ(m.OverlapWriteCount(), 1);
  m.EndAdmittedPair();
  m.EndAdmittedPair();
  EXPECT_EQ(m.InFlightWrites(), 0);
  EXPECT_EQ(m.PeakInFlightWrites(), 2);
  // A later single write neither overlaps nor lowers the peak.
  m.BeginAdmittedPair();
  m.EndAdmittedPair();
  EXPECT_EQ(m.OverlapWriteCount(), 1);
  EXPECT_EQ(m.PeakInFlightWrites(), 2);
}

struct CommitStep {
  std::uint64_t order;
  std::uint64_t seq;
  MediaCommitVerdict want;
};

TEST(MonitorMediaObservationTest, CommitJudgesOrderAgainstTheLatestCommit) {
  constexpr MediaCommitVerdict kOk{};
  constexpr MediaCommitVerdict kRegression{.order_regression = true};
  constexpr MediaCommitVerdict kLateOlder{.late_older = true};
  const struct {
    const char* name;
    std::vector<CommitStep> steps;
    MediaCommitLedger want_ledger;  // producer id is 100 + the step's index
    std::int64_t want_regressions;
    std::int64_t want_late_older;
  } kCases[] = {
      {"first commit", {{5, 10, kOk}}, {5, 10, 100}, 0, 0},
      {"older frame admitted later", {{5, 10, kOk}, {4, 11, kRegression}}, {5, 10, 100}, 1, 0},
      {"older frame admitted earlier", {{5, 10, kOk}, {4, 9, kLateOlder}}, {5, 10, 100}, 0, 1},
      {"older frame with the same admission",
       {{5, 10, kOk}, {4, 10, kLateOlder}},
       {5, 10, 100},
       0,
       1},
      {"newer order replaces", {{5, 10, kOk}, {6, 3, kOk}}, {6, 3, 101}, 0, 0},
      {"same order, later admission replaces", {{5, 10, kOk}, {5, 12, kOk}}, {5, 12, 101}, 0, 0},
      {"same order, same or earlier admission changes nothing",
       {{5, 10, kOk}, {5, 10, kOk}, {5, 9, kOk}},
       {5, 10, 100},
       0,
       0},
      {"orders compare unsigned",
       {{UINT64_MAX, 1, kOk}, {1, 2, kRegression}},
       {UINT64_MAX, 1, 100},
       1,
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MonitorMediaObservation m(0);
    EXPECT_FALSE(m.LatestCommit().has_value());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(m.Commit("video", s.order, s.seq, 100 + i), s.want) << "step " << i;
    }
    EXPECT_EQ(m.LatestCommit(), c.want_ledger);
    const auto snap = m.Snapshot();
    EXPECT_EQ(snap.commits, static_cast<std::int64_t>(c.steps.size()));
    EXPECT_EQ(snap.publisher_order_regressions, c.want_regressions);
    EXPECT_EQ(snap.late_older_admission_commits, c.want_late_older);
  }
}

TEST(CommitLedgerCellTest, RecyclesItsSlotsAcrossManyPublications) {
  CommitLedgerCell cell;
  for (std::uint64_t i = 1; i <= 10 * CommitLedgerCell::kSlots; ++i) {
    ASSERT_EQ(cell.Offer({i, i * 2, i * 3}), CommitOutcome::kPublished);
    ASSERT_EQ(cell.Load(), (MediaCommitLedger{i, i * 2, i * 3}));
    ASSERT_EQ(cell.Offer({i - 1, i * 2 + 1, 0}), CommitOutcome::kOrderRegression);
  }
}

// Writers publish records whose fields are tied together; a reader that ever
// saw fields of two different records would break the tie.
TEST(CommitLedgerCellTest, ConcurrentOffersNeverTearARecordAndKeepTheNewest) {
  CommitLedgerCell cell;
  constexpr int kWriters = 6;
  constexpr std::uint64_t kPerWriter = 30000;
  std::atomic<std::uint64_t> next_order{1};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> torn{0};
  std::atomic<std::uint64_t> went_back{0};
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      if (auto r = cell.Load()) {
        if (r->admission_seq != r->producer_order * 2 || r->producer_id != ~r->producer_order) {
          torn.fetch_add(1);
        }
        if (r->producer_order < last) went_back.fetch_add(1);
        last = r->producer_order;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (std::uint64_t i = 0; i < kPerWriter; ++i) {
        const std::uint64_t order = next_order.fetch_add(1);
        cell.Offer({order, order * 2, ~order});
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(went_back.load(), 0u);
  const std::uint64_t newest = kWriters * kPerWriter;
  EXPECT_EQ(cell.Load(), (MediaCommitLedger{newest, newest * 2, ~newest}));
}

TEST(MonitorMediaObservationTest, CountsStayExactUnderManyProducers) {
  MonitorMediaObservation m(2);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> order{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        m.BeginAdmittedPair();
        const std::uint64_t o = order.fetch_add(1);
        m.Commit("video", o, o, static_cast<std::uint64_t>(t));
        m.EndAdmittedPair();
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto s = m.Snapshot();
  EXPECT_EQ(s.commits, kThreads * kPerThread);
  EXPECT_EQ(s.in_flight_writes, 0);
  EXPECT_GE(s.peak_in_flight_writes, 1);
  EXPECT_LE(s.peak_in_flight_writes, kThreads);
  const auto latest = m.LatestCommit();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->producer_order, std::uint64_t{kThreads} * kPerThread - 1);
  // Order and admission rise together here, so a commit that lost the race
  // is a late older one, never a regression.
  EXPECT_EQ(s.publisher_order_regressions, 0);
  EXPECT_LT(s.late_older_admission_commits, s.commits);
}

TEST(SessionMediaObservationTest, MonitorsAreMadeOnceAndReportedInOrder) {
  SessionMediaObservation session;
  auto second = session.Monitor(2);
  auto first = session.Monitor(1);
  EXPECT_EQ(session.Monitor(2), second);
  EXPECT_EQ(second->monitor_id(), 2);

  first->BeginAdmittedPair();
  first->BeginAdmittedPair();
  first->EndAdmittedPair();
  first->Commit("video", 5, 10, 1);
  first->Commit("video", 4, 11, 1);
  second->Commit("video", 5, 10, 1);
  second->Commit("video", 4, 9, 1);

  auto snap = session.Snapshot();
  snap.session_id = 42;
  EXPECT_EQ(json::Write(SessionMediaObservationSnapshotJSON(snap)),
            R"({"sessionId":42,"monitors":[)"
            R"({"monitorId":1,"inFlightWrites":1,"peakInFlightWrites":2,"overlapWrites":1,)"
            R"("commits":2,"publisherOrderRegressions":1,"lateOlderAdmissionCommits":0},)"
            R"({"monitorId":2,"inFlightWrites":0,"peakInFlightWrites":0,"overlapWrites":0,)"
            R"("commits":2,"publisherOrderRegressions":0,"lateOlderAdmissionCommits":1}]})");
}

TEST(SessionMediaObservationTest, NoMonitorsIsANullList) {
  SessionMediaObservation session;
  EXPECT_EQ(json::Write(SessionMediaObservationSnapshotJSON(session.Snapshot())),
            R"({"sessionId":0,"monitors":null})");
}

TEST(SessionMediaObservationTest, ConcurrentFirstUseMakesOneRecordPerMonitor) {
  SessionMediaObservation session;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<MonitorMediaObservation>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      got[t] = session.Monitor(7);
      got[t]->Commit("video", 1, 1, 1);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
  const auto snap = session.Snapshot();
  ASSERT_EQ(snap.monitors.size(), 1u);
  EXPECT_EQ(snap.monitors[0].commits, kThreads);
}

}  // namespace
}  // namespace qv::video
