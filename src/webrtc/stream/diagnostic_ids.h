// Diagnostic ids of tracks and the producers running for each track. Every
// stream of the process names a track by the same number, so the primary
// stream, the monitor streams, the process media registry and the session
// diagnostics agree on which producer writes which track.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace qv::webrtc {

// The process-wide id of an object by its identity: the first sight of it
// takes the next number (the first is 1); 0 for none. An object's address
// taken over by a new one after the first has gone gives the new one a
// number of its own, so two live objects never share an id.
std::uint64_t TrackDiagnosticID(const std::shared_ptr<const void>& track);

// The producer tasks running per track diagnostic id: primary generations
// and monitor runs of one peer count alike. Thread-safe.
class ProducerCounts {
 public:
  // The count after raising it.
  std::int64_t Started(std::uint64_t track_id);
  // The count after lowering it, never below 0.
  std::int64_t Finished(std::uint64_t track_id);
  std::int64_t Count(std::uint64_t track_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::int64_t> counts_;  // guarded by mu_; no entry at 0
};

}  // namespace qv::webrtc
