// The process media registry: one table of the live media peers and of the
// producers (primary stream generations, monitor runs) that write on their
// tracks, kept for the session diagnostics ("processMedia"). The process
// owns one and hands it to every peer; it outlives them. Thread-safe: one
// lock for the table; the producers' counters are read through each
// producer's own (lock-free) observation, never under a caller's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "video/policy/session_policy.h"

namespace qv::webrtc::mediaregistry {

// What a producer's write observation counts, as the snapshot shows it.
struct ObservedCounts {
  std::int32_t phase = 0;  // 0 preparing, 1 publishing, 2 draining, 3 closed
  std::int64_t in_flight = 0;
  std::int64_t peak_in_flight = 0;
  std::int64_t successful_writes = 0;
  std::int64_t failed_writes = 0;
  std::int64_t admission_denied = 0;
  std::int64_t commit_order_regressions = 0;
  std::int64_t monitor_in_flight = 0;
  std::int64_t monitor_peak_in_flight = 0;
  std::int64_t monitor_overlap = 0;
};

// "preparing", "publishing", "draining", "closed", else "unknown".
std::string_view PhaseName(std::int32_t phase);

struct ProcessMediaPeer {
  std::uint64_t peer_id = 0;
  std::string state{};  // "open" or "closing"
};

struct ProducerInfo {
  std::uint64_t peer_id = 0;
  int monitor_id = 0;
  std::uint64_t track_id = 0;
  std::uint64_t run_id = 0;
  std::uint64_t encoder_id = 0;
  std::string kind{};  // "primary" or "monitor"
  std::uint64_t session_scope_id = 0;
  bool session_scope_known = false;
  std::string scope_source{};
};

struct ProcessMediaProducer {
  std::uint64_t producer_id = 0;
  ProducerInfo info{};
  std::string state{};  // "starting" or "running"
  std::string phase{};  // empty without an observation
  ObservedCounts counts{};
};

struct ProcessMediaSnapshot {
  std::vector<ProcessMediaPeer> peers;  // ascending ids
  std::vector<ProcessMediaProducer> producers;
};

// {"livePeers","liveProducers","peers":[...],"producers":[...]}.
json::Value SnapshotJSON(const ProcessMediaSnapshot& snapshot);

class ProcessMediaRegistry {
 public:
  // A new peer, "open".
  std::uint64_t RegisterPeer();
  // Id 0 does nothing; "closed" removes the peer; another state replaces
  // the stored one of a listed peer.
  void SetPeerState(std::uint64_t peer_id, std::string_view state);

  // A new producer, "starting"; peer id 0 (a peer that is not registered)
  // gives 0 and lists nothing.
  std::uint64_t RegisterProducer(ProducerInfo info);
  // The producer's counters for the snapshot; called outside the table's
  // lock, must not call the registry.
  void Observe(std::uint64_t producer_id, std::function<ObservedCounts()> observe);
  // Id 0 does nothing; "closed" removes the producer; another state
  // replaces the stored one of a listed producer.
  void SetProducerState(std::uint64_t producer_id, std::string_view state);

  ProcessMediaSnapshot Snapshot() const;

  // The rank in time of a new producer (1, 2, ...): a frame of an older
  // producer that is committed after a newer producer's is out of order.
  std::uint64_t NextProducerOrder() { return order_.fetch_add(1) + 1; }
  // Numbers the admitted writes of every listed producer of the process, so
  // writes of different peers and kinds on one monitor compare.
  const std::shared_ptr<std::atomic<std::uint64_t>>& AdmissionSequence() const {
    return admission_sequence_;
  }

 private:
  struct Producer {
    ProducerInfo info;
    std::string state;
    std::function<ObservedCounts()> observe;
  };

  mutable std::mutex mu_;
  std::uint64_t last_peer_ = 0;                  // guarded by mu_
  std::uint64_t last_producer_ = 0;              // guarded by mu_
  std::map<std::uint64_t, std::string> peers_;   // guarded by mu_
  std::map<std::uint64_t, Producer> producers_;  // guarded by mu_
  std::atomic<std::uint64_t> order_{0};
  const std::shared_ptr<std::atomic<std::uint64_t>> admission_sequence_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// A peer's own registration, as its media producers register. Their scope
// is the approved session's diagnostic id ("approved_session_policy") when
// the peer carries a policy that has one, else the peer's registry id
// ("peer_fallback"). Null registry or id 0: nothing is registered. Holds
// the registry, so a producer that ends after its peer still finds it.
struct PeerMedia {
  std::shared_ptr<ProcessMediaRegistry> registry;
  std::uint64_t peer_id = 0;
  std::shared_ptr<video::H264SessionPolicy> policy{};

  bool listed() const { return registry != nullptr && peer_id != 0; }
  // The session's write observation of the monitor, when the scope is an
  // approved session; null otherwise.
  std::shared_ptr<video::MonitorMediaObservation> MonitorObservation(int monitor_id) const;

  std::uint64_t RegisterProducer(std::string_view kind, int monitor_id, std::uint64_t track_id,
                                 std::uint64_t run_id, std::uint64_t encoder_id) const;
  void SetProducerState(std::uint64_t producer_id, std::string_view state) const;
  void Observe(std::uint64_t producer_id, std::function<ObservedCounts()> observe) const;
};

}  // namespace qv::webrtc::mediaregistry
