#include "video/policy/media_observation.h"

#include <nlohmann/json.hpp>

namespace qv::video {

json::Value ToJSON(const MonitorMediaSnapshot& s) {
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

json::Value ToJSON(const SessionMediaObservationSnapshot& s) {
  json::Value v = json::Value::object();
  v["sessionId"] = s.session_id;
  v["monitors"] =
      json::ListOrNull(s.monitors, [](const MonitorMediaSnapshot& m) { return ToJSON(m); });
  return v;
}

void MonitorMediaObservation::BeginAdmittedPair() {
  const std::int64_t n = in_flight_.fetch_add(1) + 1;
  std::int64_t peak = peak_in_flight_.load();
  // Only ever raises: a lower value seen here loses to a concurrent higher one.
  while (peak < n && !peak_in_flight_.compare_exchange_weak(peak, n)) {
  }
  if (n > 1) overlap_write_.fetch_add(1);
}

void MonitorMediaObservation::EndAdmittedPair() { in_flight_.fetch_sub(1); }

MonitorMediaObservation::CommitVerdict MonitorMediaObservation::Commit(std::string_view /*kind*/,
                                                                       std::uint64_t producer_order,
                                                                       std::uint64_t admission_seq,
                                                                       std::uint64_t producer_id) {
  commits_.fetch_add(1);
  std::shared_ptr<const Ledger> next;  // made at most once, even when the swap is retried
  std::shared_ptr<const Ledger> current = ledger_.load();
  while (true) {
    if (current && current->producer_order > producer_order) {
      if (current->admission_seq < admission_seq) {
        order_regressions_.fetch_add(1);
        return {true, false};
      }
      late_older_.fetch_add(1);
      return {false, true};
    }
    if (current && current->producer_order == producer_order &&
        current->admission_seq >= admission_seq) {
      return {};
    }
    if (!next)
      next = std::make_shared<const Ledger>(Ledger{producer_order, admission_seq, producer_id});
    // On failure `current` is reloaded and the decision is made again.
    if (ledger_.compare_exchange_weak(current, next)) return {};
  }
}

MonitorMediaSnapshot MonitorMediaObservation::Snapshot() const {
  MonitorMediaSnapshot s;
  s.monitor_id = monitor_id_;
  s.in_flight_writes = in_flight_.load();
  s.peak_in_flight_writes = peak_in_flight_.load();
  s.overlap_writes = overlap_write_.load();
  s.commits = commits_.load();
  s.publisher_order_regressions = order_regressions_.load();
  s.late_older_admission_commits = late_older_.load();
  return s;
}

std::shared_ptr<MonitorMediaObservation> SessionMediaObservation::Monitor(std::int64_t monitor_id) {
  std::lock_guard lock(mu_);
  auto& slot = monitors_[monitor_id];
  if (!slot) slot = std::make_shared<MonitorMediaObservation>(monitor_id);
  return slot;
}

SessionMediaObservationSnapshot SessionMediaObservation::Snapshot() const {
  SessionMediaObservationSnapshot s;
  s.monitors.emplace();
  std::lock_guard lock(mu_);
  s.monitors->reserve(monitors_.size());
  for (const auto& [id, monitor] : monitors_) s.monitors->push_back(monitor->Snapshot());
  return s;
}

}  // namespace qv::video
