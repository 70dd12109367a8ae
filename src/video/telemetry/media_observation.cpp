#include "video/telemetry/media_observation.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace qv::video {

MediaCommitVerdict MonitorMediaObservation::Commit(std::string_view /*kind*/,
                                                   std::uint64_t producer_order,
                                                   std::uint64_t admission_seq,
                                                   std::uint64_t producer_id) {
  counters_.Add(kCommits, 1);
  switch (ledger_.Offer({producer_order, admission_seq, producer_id})) {
    case CommitOutcome::kOrderRegression:
      counters_.Add(kOrderRegressions, 1);
      return {.order_regression = true};
    case CommitOutcome::kLateOlder:
      counters_.Add(kLateOlder, 1);
      return {.late_older = true};
    case CommitOutcome::kPublished:
    case CommitOutcome::kUnchanged:
      break;
  }
  return {};
}

MonitorMediaSnapshot MonitorMediaObservation::Snapshot() const {
  return {
      .monitor_id = monitor_id_,
      .in_flight_writes = in_flight_.load(std::memory_order_relaxed),
      .peak_in_flight_writes = peak_in_flight_.load(std::memory_order_relaxed),
      .overlap_writes = overlap_write_.load(std::memory_order_relaxed),
      .commits = static_cast<std::int64_t>(counters_.Sum(kCommits)),
      .publisher_order_regressions = static_cast<std::int64_t>(counters_.Sum(kOrderRegressions)),
      .late_older_admission_commits = static_cast<std::int64_t>(counters_.Sum(kLateOlder)),
  };
}

std::shared_ptr<MonitorMediaObservation> SessionMediaObservation::Monitor(int monitor_id) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = monitors_.try_emplace(monitor_id);
  if (inserted) it->second = std::make_shared<MonitorMediaObservation>(monitor_id);
  return it->second;
}

SessionMediaObservationSnapshot SessionMediaObservation::Snapshot() const {
  SessionMediaObservationSnapshot out;
  std::lock_guard lock(mu_);
  out.monitors.reserve(monitors_.size());
  for (const auto& [id, monitor] : monitors_) out.monitors.push_back(monitor->Snapshot());
  return out;
}

json::Value MonitorMediaSnapshotJSON(const MonitorMediaSnapshot& s) {
  json::Value v = json::Value::object();
  v["monitorId"] = s.monitor_id;
  v["inFlightWrites"] = s.in_flight_writes;
  v["peakInFlightWrites"] = s.peak_in_flight_writes;
  v["overlapWrites"] = s.overlap_writes;
  v["commits"] = s.commits;
  v["publisherOrderRegressions"] = s.publisher_order_regressions;
  v["lateOlderAdmissionCommits"] = s.late_older_admission_commits;
  return v;
}

json::Value SessionMediaObservationSnapshotJSON(const SessionMediaObservationSnapshot& s) {
  json::Value v = json::Value::object();
  v["sessionId"] = s.session_id;
  v["monitors"] = json::ListNullIfEmpty(s.monitors, MonitorMediaSnapshotJSON);
  return v;
}

}  // namespace qv::video
