// How the stream producers write encoded media to the wire, per approved
// session and per monitor: how many sample writes are in flight at once, how
// often writes overlap, and whether committed frames reach the wire out of
// producer order.
//
// A session's H.264 policy owns one SessionMediaObservation and reports it
// with the session's diagnostic id; the producers of each monitor count into
// that monitor's MonitorMediaObservation on every frame, so the per-frame
// methods take no lock and allocate nothing.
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
#include "video/telemetry/commit_ledger.h"
#include "video/telemetry/striped_counters.h"

namespace qv::video {

// JSON keys "monitorId", "inFlightWrites", "peakInFlightWrites",
// "overlapWrites", "commits", "publisherOrderRegressions",
// "lateOlderAdmissionCommits".
struct MonitorMediaSnapshot {
  int monitor_id = 0;
  std::int64_t in_flight_writes = 0;
  std::int64_t peak_in_flight_writes = 0;
  std::int64_t overlap_writes = 0;
  std::int64_t commits = 0;
  std::int64_t publisher_order_regressions = 0;
  std::int64_t late_older_admission_commits = 0;

  friend bool operator==(const MonitorMediaSnapshot&, const MonitorMediaSnapshot&) = default;
};

// JSON keys "sessionId", "monitors". The list is null when no monitor has
// been observed (as the zero snapshot of an absent policy has it), and is in
// ascending monitor id otherwise.
struct SessionMediaObservationSnapshot {
  std::uint64_t session_id = 0;
  std::vector<MonitorMediaSnapshot> monitors;

  friend bool operator==(const SessionMediaObservationSnapshot&,
                         const SessionMediaObservationSnapshot&) = default;
};

json::Value MonitorMediaSnapshotJSON(const MonitorMediaSnapshot& snapshot);
json::Value SessionMediaObservationSnapshotJSON(const SessionMediaObservationSnapshot& snapshot);

// The answer of MonitorMediaObservation::Commit.
struct MediaCommitVerdict {
  bool order_regression = false;  // older than a committed frame, admitted after it
  bool late_older = false;        // older than a committed frame, admitted before it

  friend bool operator==(const MediaCommitVerdict&, const MediaCommitVerdict&) = default;
};

// The counters of one monitor's media writes. Lock-free: any number of
// producer tasks call it at once. Created by SessionMediaObservation and
// never removed while the session lives.
class alignas(64) MonitorMediaObservation {
 public:
  explicit MonitorMediaObservation(int monitor_id) : monitor_id_(monitor_id) {}
  MonitorMediaObservation(const MonitorMediaObservation&) = delete;
  MonitorMediaObservation& operator=(const MonitorMediaObservation&) = delete;

  int monitor_id() const { return monitor_id_; }

  // A sample write was admitted: counts it in flight, raises the peak, and
  // counts an overlap when another write is still in flight.
  void BeginAdmittedPair() {
    const std::int64_t n = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::int64_t peak = peak_in_flight_.load(std::memory_order_relaxed);
    while (peak < n && !peak_in_flight_.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
    }
    if (n > 1) overlap_write_.fetch_add(1, std::memory_order_relaxed);
  }

  // An admitted write ended.
  void EndAdmittedPair() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }

  // A write completed and counts. `kind` names the producer for the caller's
  // own logging and is not recorded. Orders and sequences compare unsigned.
  MediaCommitVerdict Commit(std::string_view kind, std::uint64_t producer_order,
                            std::uint64_t admission_seq, std::uint64_t producer_id);

  std::int64_t InFlightWrites() const { return in_flight_.load(std::memory_order_relaxed); }
  std::int64_t PeakInFlightWrites() const {
    return peak_in_flight_.load(std::memory_order_relaxed);
  }
  std::int64_t OverlapWriteCount() const { return overlap_write_.load(std::memory_order_relaxed); }

  // The latest accepted commit; nullopt before the first.
  std::optional<MediaCommitLedger> LatestCommit() const { return ledger_.Load(); }

  // Each counter read atomically on its own; not one cut across them.
  MonitorMediaSnapshot Snapshot() const;

 private:
  const int monitor_id_;
  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<std::int64_t> peak_in_flight_{0};
  std::atomic<std::int64_t> overlap_write_{0};
  enum Counter : std::size_t { kCommits, kOrderRegressions, kLateOlder, kCounterCount };
  telemetry_internal::StripedCounters<kCounterCount> counters_;
  CommitLedgerCell ledger_;
};

// One session's monitors (`sessionMediaObservation`). Thread-safe; its lock
// guards only the map, never a monitor's counting.
class SessionMediaObservation {
 public:
  SessionMediaObservation() = default;
  SessionMediaObservation(const SessionMediaObservation&) = delete;
  SessionMediaObservation& operator=(const SessionMediaObservation&) = delete;

  // The monitor's record, created on first use. Never null.
  std::shared_ptr<MonitorMediaObservation> Monitor(int monitor_id);

  // Every observed monitor; `session_id` is left 0 for the owner to fill.
  SessionMediaObservationSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<MonitorMediaObservation>> monitors_;  // guarded by mu_
};

}  // namespace qv::video
