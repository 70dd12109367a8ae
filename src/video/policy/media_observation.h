// How the stream producers of one approved session write encoded media to
// the wire, per monitor: sample writes in flight at once, writes that
// overlapped, and commits that arrived out of producer order. Hangs off the
// session's H264SessionPolicy, which reports it in diagnostics.
//
// Thread-safe. The per-frame calls (BeginAdmittedPair, EndAdmittedPair,
// Commit) take no lock: atomic counters, and a compare-and-swap on the
// immutable record of the latest commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qv::video {

struct MonitorMediaSnapshot {
  std::int64_t monitor_id = 0;
  std::int64_t in_flight_writes = 0;
  std::int64_t peak_in_flight_writes = 0;
  std::int64_t overlap_writes = 0;
  std::int64_t commits = 0;
  std::int64_t publisher_order_regressions = 0;
  std::int64_t late_older_admission_commits = 0;

  friend bool operator==(const MonitorMediaSnapshot&, const MonitorMediaSnapshot&) = default;
};

struct SessionMediaObservationSnapshot {
  std::uint64_t session_id = 0;
  // Absent for a session without a policy (written as null); a policy with
  // no monitor yet has an empty list.
  std::optional<std::vector<MonitorMediaSnapshot>> monitors;

  friend bool operator==(const SessionMediaObservationSnapshot&,
                         const SessionMediaObservationSnapshot&) = default;
};

// {"monitorId",..,"inFlightWrites",..,"peakInFlightWrites",..,"overlapWrites",..,
//  "commits",..,"publisherOrderRegressions",..,"lateOlderAdmissionCommits",..}
json::Value ToJSON(const MonitorMediaSnapshot& snapshot);
// {"sessionId":..,"monitors":[...] or null}
json::Value ToJSON(const SessionMediaObservationSnapshot& snapshot);

// One monitor's write observation. Created by the session's observation on
// first use and never removed.
class MonitorMediaObservation {
 public:
  explicit MonitorMediaObservation(std::int64_t monitor_id) : monitor_id_(monitor_id) {}
  MonitorMediaObservation(const MonitorMediaObservation&) = delete;
  MonitorMediaObservation& operator=(const MonitorMediaObservation&) = delete;

  // A sample write was admitted / has ended.
  void BeginAdmittedPair();
  void EndAdmittedPair();

  struct CommitVerdict {
    bool order_regression = false;  // an older frame, admitted later, committed
    bool late_older = false;        // an older frame, admitted earlier, committed late

    friend bool operator==(const CommitVerdict&, const CommitVerdict&) = default;
  };

  // A write that completed and counts. Orders and sequences compare
  // unsigned. `kind` names the producer and is not recorded. A frame older
  // than the latest committed one is counted and leaves the record alone;
  // otherwise the commit becomes the latest.
  CommitVerdict Commit(std::string_view kind, std::uint64_t producer_order,
                       std::uint64_t admission_seq, std::uint64_t producer_id);

  std::int64_t InFlightWrites() const { return in_flight_.load(); }
  std::int64_t PeakInFlightWrites() const { return peak_in_flight_.load(); }
  std::int64_t OverlapWriteCount() const { return overlap_write_.load(); }

  // Each counter read atomically, one by one.
  MonitorMediaSnapshot Snapshot() const;

 private:
  // Published once, never changed; a newer commit publishes a new one.
  struct Ledger {
    std::uint64_t producer_order = 0;
    std::uint64_t admission_seq = 0;
    std::uint64_t producer_id = 0;
  };

  const std::int64_t monitor_id_;
  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<std::int64_t> peak_in_flight_{0};
  std::atomic<std::int64_t> overlap_write_{0};
  std::atomic<std::int64_t> commits_{0};
  std::atomic<std::int64_t> order_regressions_{0};
  std::atomic<std::int64_t> late_older_{0};
  std::atomic<std::shared_ptr<const Ledger>> ledger_;  // empty before the first commit
};

// The observation of one session: a monitor's record by id.
class SessionMediaObservation {
 public:
  // The monitor's record, created on first use.
  std::shared_ptr<MonitorMediaObservation> Monitor(std::int64_t monitor_id);
  // One snapshot per monitor record (session_id left 0 for the policy to
  // fill).
  SessionMediaObservationSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<MonitorMediaObservation>> monitors_;  // guarded by mu_
};

}  // namespace qv::video
