// How an encoded frame reaches the screen track: only the producer that
// holds the primary write authority passes admission, and every frame goes
// out as a sample pair on the track's sample clock (an empty sample that
// carries the time since the last committed write into the RTP timestamp,
// then the frame with no duration of its own). So a frame's RTP timestamp
// follows real time however unevenly frames come, and a replaced producer
// can no longer put a frame on the track.
//
// Threads: any producer task calls the writer; the stream publishes the
// authority under its own lock. Lock order in a pair write: the clock's io
// lock, then the authority's lock (admission only), then the clock's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/peer/sample_track.h"
#include "video/telemetry/media_observation.h"
#include "webrtc/mediaregistry/media_registry.h"

namespace qv::video {
class H264SessionPolicy;
}  // namespace qv::video

namespace qv::webrtc {

// Whether the peer's H.264 session policy still lets it write media: true
// without a policy and while the policy is active. Once the grant behind the
// policy is revoked, every primary and monitor write of the peer is refused.
std::function<bool()> WritePolicyActive(std::shared_ptr<video::H264SessionPolicy> policy);
// An empty test stands for a peer without a policy: writes are allowed.
inline bool WritePolicyAllows(const std::function<bool()>& write_policy_active) {
  return !write_policy_active || write_policy_active();
}

// The phase of one producer: preparing, publishing, draining, closed. It
// only moves forward; draining moves only to closed.
enum class ProducerPhase : std::int32_t {
  kPreparing = 0,
  kPublishing = 1,
  kDraining = 2,
  kClosed = 3,
};

// Where a producer's writes are also counted: the session's observation of
// its monitor, which judges the order of commits across producers, with the
// producer's rank and the process-wide numbering of admitted writes. All
// empty for a producer that is not listed.
struct ProducerTie {
  std::string kind{};  // "primary" or "monitor"
  std::uint64_t order = 0;
  std::shared_ptr<video::MonitorMediaObservation> monitor{};
  std::shared_ptr<std::atomic<std::uint64_t>> sequence{};
};

// The write counters and the phase of one producer (a stream generation or
// a monitor run). Thread-safe: all atomics.
class ProducerObservation {
 public:
  explicit ProducerObservation(std::uint64_t producer_id, ProducerTie tie = {})
      : producer_id_(producer_id), tie_(std::move(tie)) {}
  std::uint64_t producer_id() const { return producer_id_; }

  // Moves the phase under the forward-only rule.
  void SetPhase(ProducerPhase next);
  ProducerPhase phase() const { return static_cast<ProducerPhase>(phase_.load()); }

  // One admitted write: its sequence number, taken from the tie's sequence,
  // or from `fallback` without one. Counts the write in flight here and on
  // the tied monitor (an overlap when another write there is in flight).
  std::uint64_t BeginWrite(std::atomic<std::uint64_t>& fallback);
  // The write of `seq` ended. A written frame is committed to the tied
  // monitor, which tells whether it came out of producer order.
  void EndWrite(std::uint64_t seq, bool written, bool failed);
  void NoteDenied() { admission_denied_.fetch_add(1); }

  std::int64_t in_flight() const { return in_flight_.load(); }
  std::int64_t peak_in_flight() const { return peak_in_flight_.load(); }
  std::int64_t successful_writes() const { return successful_writes_.load(); }
  std::int64_t failed_writes() const { return failed_writes_.load(); }
  std::int64_t admission_denied() const { return admission_denied_.load(); }
  std::int64_t commit_regressions() const { return commit_regressions_.load(); }
  // Everything above and the tied monitor's in-flight, peak and overlap
  // counts, as the process media snapshot lists them.
  mediaregistry::ObservedCounts Counts() const;

 private:
  const std::uint64_t producer_id_;
  const ProducerTie tie_;
  std::atomic<std::int32_t> phase_{0};
  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<std::int64_t> peak_in_flight_{0};
  std::atomic<std::int64_t> successful_writes_{0};
  std::atomic<std::int64_t> failed_writes_{0};
  std::atomic<std::int64_t> admission_denied_{0};
  std::atomic<std::int64_t> commit_regressions_{0};
};

// A producer as the process media registry lists it: its registry id (0:
// the peer is not listed) and its observation, which is made either way
// and then carries `fallback_id` and no tie.
struct ObservedProducer {
  std::uint64_t registry_id = 0;
  std::shared_ptr<ProducerObservation> observation;
};
ObservedProducer RegisterObservedProducer(const mediaregistry::PeerMedia& media,
                                          std::string_view kind, int monitor_id,
                                          std::uint64_t track_id, std::uint64_t run_id,
                                          std::uint64_t encoder_id, std::uint64_t fallback_id);

// The sample clock of one track: which senders have it bound, an epoch that
// every bind and unbind raises, and the time up to which the track's RTP
// clock has been advanced. Time is monotonic: a wall-clock step must not
// move RTP timestamps.
class TrackClock {
 public:
  explicit TrackClock(std::shared_ptr<rtc::peer::StaticSampleTrack> track)
      : inner_(std::move(track)) {}

  struct Binding {
    bool bound = false;
    std::uint64_t epoch = 0;
  };

  void MarkBound(const std::string& binding_id, Clock::MonoTime now);
  void MarkUnbound(const std::string& binding_id);
  Binding binding() const;
  // Time since the clock's position; 0 before the first bind or when `now`
  // lies before it.
  std::chrono::nanoseconds PeekAdvance(Clock::MonoTime now) const;
  // Moves the position to `now`, never backwards.
  void CommitAdvance(Clock::MonoTime now);
  // Takes `previous`'s position when this clock has none yet, so a track
  // that continues another's timestamps also keeps its pace: the first
  // frame carries the time since the previous track's last frame.
  void ContinueFrom(const TrackClock& previous);

  // Called after each bind, outside the clock's lock, so a waiting producer
  // can encode for the new sender at once. One listener at a time: a later
  // owner replaces an earlier one, and only the owner in place clears it.
  void SetBindListener(std::uint64_t owner, std::function<void()> listener);
  void ClearBindListener(std::uint64_t owner);

  // Listens as `owner` for as long as the returned object lives.
  class BindListening {
   public:
    BindListening(TrackClock& clock, std::uint64_t owner) : clock_(clock), owner_(owner) {}
    BindListening(const BindListening&) = delete;
    BindListening& operator=(const BindListening&) = delete;
    ~BindListening() { clock_.ClearBindListener(owner_); }

   private:
    TrackClock& clock_;
    const std::uint64_t owner_;
  };
  [[nodiscard]] BindListening ListenForBinds(std::uint64_t owner, std::function<void()> listener) {
    SetBindListener(owner, std::move(listener));
    return BindListening(*this, owner);
  }

  const std::shared_ptr<rtc::peer::StaticSampleTrack>& inner() const { return inner_; }
  // Held for the whole of one pair write, so pairs never interleave.
  std::mutex& io_mu() { return io_mu_; }

 private:
  const std::shared_ptr<rtc::peer::StaticSampleTrack> inner_;
  std::mutex io_mu_;
  mutable std::mutex mu_;
  std::map<std::string, int> bindings_;              // guarded by mu_
  std::uint64_t epoch_ = 0;                          // guarded by mu_
  std::optional<Clock::MonoTime> at_;                // guarded by mu_
  std::uint64_t listener_owner_ = 0;                 // guarded by mu_
  std::shared_ptr<std::function<void()>> listener_;  // guarded by mu_
};

// The clocks of a peer's tracks. A clock is made on first use and watches
// its track's binds and unbinds (it takes the track's bind hooks).
class TrackClocks {
 public:
  explicit TrackClocks(Clock& clock) : clock_(clock) {}
  ~TrackClocks();

  // Null for no track.
  std::shared_ptr<TrackClock> For(const std::shared_ptr<rtc::peer::StaticSampleTrack>& track);
  void Retire(const std::shared_ptr<rtc::peer::StaticSampleTrack>& track);
  void RetireAll();

  std::uint64_t binds() const { return binds_->load(); }
  std::uint64_t unbinds() const { return unbinds_->load(); }

 private:
  void Unhook(rtc::peer::StaticSampleTrack& track);

  Clock& clock_;
  std::mutex mu_;
  std::map<const rtc::peer::StaticSampleTrack*, std::shared_ptr<TrackClock>> clocks_;  // mu_
  // Shared with the hooks, which may outlive a retired clock's map entry.
  const std::shared_ptr<std::atomic<std::uint64_t>> binds_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::shared_ptr<std::atomic<std::uint64_t>> unbinds_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The binds and unbinds every track clock of the process has seen, for
// the session diagnostics.
struct TrackBindCounts {
  std::uint64_t binds = 0;
  std::uint64_t unbinds = 0;
};
TrackBindCounts ProcessTrackBindCounts();

// Who may write the primary track: one generation on one track, or nobody.
// A lease counts admitted writes still in progress.
class PrimaryWriteAuthority {
 public:
  // Releases its admission when destroyed.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(PrimaryWriteAuthority* owner) : owner_(owner) {}
    Lease(Lease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    PrimaryWriteAuthority* owner_ = nullptr;
  };

  // Generation 0 and a null track: nobody may write.
  void Publish(std::uint64_t generation, const rtc::peer::StaticSampleTrack* track);
  // Admitted only for the published generation on the published track, while
  // the peer is open, the generation not stopped and the peer's H.264 session
  // policy active. A refusal that named a generation and a track is counted.
  Lease Admit(std::uint64_t generation, const rtc::peer::StaticSampleTrack* track, bool peer_closed,
              bool generation_stopped, bool policy_active);
  // The authority is this generation's and none of its writes is running.
  bool QuietFor(std::uint64_t generation) const;
  std::int64_t denied() const { return denied_.load(); }

 private:
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;                         // guarded by mu_
  const rtc::peer::StaticSampleTrack* track_ = nullptr;  // guarded by mu_
  std::int64_t lease_ = 0;                               // guarded by mu_
  std::atomic<std::int64_t> denied_{0};
};

// The peer-wide counters of primary writes.
struct WriteCounters {
  std::atomic<std::int64_t> stale_write_candidates{0};
  std::atomic<std::uint64_t> stale_write_log_gen{0};
  std::atomic<std::int64_t> idle_clock_advances{0};
  std::atomic<std::uint64_t> admission_sequence{0};
};

// One primary pair write's identity.
struct PairWriter {
  std::uint64_t generation = 0;
  bool stopped = false;  // the generation's stop signal is closed
  ProducerObservation* observation = nullptr;
  // For the stale-write line.
  std::uint64_t track_id = 0;
  std::uint64_t encoder_id = 0;
};

struct PairEnv {
  Clock& clock;
  PrimaryWriteAuthority& authority;
  WriteCounters& counters;
  const std::atomic<std::uint64_t>& current_generation;
  const std::atomic<bool>& peer_closed;
  // The producer count of the writer's track, for the stale-write line.
  std::int64_t producers_for_track = 0;
  // The peer's write policy test (WritePolicyActive); null or empty: active.
  const std::function<bool()>* write_policy_active = nullptr;
};

// The primary pair write: true when the frame went out on a track that
// stayed bound to the same senders for the whole pair; false without error
// for an unbound track or empty data. A refused admission fails with
// video::ErrWriteAdmissionDenied.
Result<bool> WriteVideoSamplePair(const PairEnv& env, const PairWriter& writer, TrackClock& clock,
                                  std::span<const std::uint8_t> data);

}  // namespace qv::webrtc
