#include "webrtc/stream/write_admission.h"

#include "core/log.h"
#include "video/contracts/errors.h"
#include "video/policy/session_policy.h"

namespace qv::webrtc {

std::function<bool()> WritePolicyActive(std::shared_ptr<video::H264SessionPolicy> policy) {
  if (!policy) return [] { return true; };
  return [policy = std::move(policy)] { return policy->IsActive(); };
}

void ProducerObservation::SetPhase(ProducerPhase next) {
  const auto want = static_cast<std::int32_t>(next);
  std::int32_t cur = phase_.load();
  while (true) {
    if (cur == static_cast<std::int32_t>(ProducerPhase::kClosed)) return;
    if (cur == static_cast<std::int32_t>(ProducerPhase::kDraining) &&
        next != ProducerPhase::kClosed) {
      return;
    }
    if (phase_.compare_exchange_weak(cur, want)) return;
  }
}

std::uint64_t ProducerObservation::BeginWrite(std::atomic<std::uint64_t>& fallback) {
  std::atomic<std::uint64_t>& sequence = tie_.sequence ? *tie_.sequence : fallback;
  const std::uint64_t seq = sequence.fetch_add(1) + 1;
  const std::int64_t now = in_flight_.fetch_add(1) + 1;
  std::int64_t peak = peak_in_flight_.load();
  while (now > peak && !peak_in_flight_.compare_exchange_weak(peak, now)) {
  }
  if (tie_.monitor) tie_.monitor->BeginAdmittedPair();
  return seq;
}

void ProducerObservation::EndWrite(std::uint64_t seq, bool written, bool failed) {
  if (tie_.monitor) tie_.monitor->EndAdmittedPair();
  in_flight_.fetch_sub(1);
  if (failed) failed_writes_.fetch_add(1);
  if (!written) return;
  successful_writes_.fetch_add(1);
  if (tie_.monitor &&
      tie_.monitor->Commit(tie_.kind, tie_.order, seq, producer_id_).order_regression) {
    commit_regressions_.fetch_add(1);
  }
}

mediaregistry::ObservedCounts ProducerObservation::Counts() const {
  mediaregistry::ObservedCounts c{.phase = phase_.load(),
                                  .in_flight = in_flight(),
                                  .peak_in_flight = peak_in_flight(),
                                  .successful_writes = successful_writes(),
                                  .failed_writes = failed_writes(),
                                  .admission_denied = admission_denied(),
                                  .commit_order_regressions = commit_regressions()};
  if (tie_.monitor) {
    c.monitor_in_flight = tie_.monitor->InFlightWrites();
    c.monitor_peak_in_flight = tie_.monitor->PeakInFlightWrites();
    c.monitor_overlap = tie_.monitor->OverlapWriteCount();
  }
  return c;
}

ObservedProducer RegisterObservedProducer(const mediaregistry::PeerMedia& media,
                                          std::string_view kind, int monitor_id,
                                          std::uint64_t track_id, std::uint64_t run_id,
                                          std::uint64_t encoder_id, std::uint64_t fallback_id) {
  ObservedProducer out;
  out.registry_id = media.RegisterProducer(kind, monitor_id, track_id, run_id, encoder_id);
  if (out.registry_id == 0) {
    out.observation = std::make_shared<ProducerObservation>(fallback_id);
    return out;
  }
  out.observation = std::make_shared<ProducerObservation>(
      out.registry_id, ProducerTie{.kind = std::string(kind),
                                   .order = media.registry->NextProducerOrder(),
                                   .monitor = media.MonitorObservation(monitor_id),
                                   .sequence = media.registry->AdmissionSequence()});
  media.Observe(out.registry_id, [o = out.observation] { return o->Counts(); });
  return out;
}

// ---- Track clocks ---------------------------------------------------------------

void TrackClock::MarkBound(const std::string& binding_id, Clock::MonoTime now) {
  std::shared_ptr<std::function<void()>> listener;
  {
    std::lock_guard lock(mu_);
    ++bindings_[binding_id];
    ++epoch_;
    if (!at_) at_ = now;
    listener = listener_;
  }
  if (listener && *listener) (*listener)();
}

void TrackClock::SetBindListener(std::uint64_t owner, std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_owner_ = owner;
  listener_ = std::make_shared<std::function<void()>>(std::move(listener));
}

void TrackClock::ClearBindListener(std::uint64_t owner) {
  std::lock_guard lock(mu_);
  if (listener_owner_ != owner) return;
  listener_owner_ = 0;
  listener_.reset();
}

void TrackClock::MarkUnbound(const std::string& binding_id) {
  std::lock_guard lock(mu_);
  if (auto it = bindings_.find(binding_id); it != bindings_.end()) {
    if (it->second < 2) {
      bindings_.erase(it);
    } else {
      --it->second;
    }
  }
  ++epoch_;
}

TrackClock::Binding TrackClock::binding() const {
  std::lock_guard lock(mu_);
  return {.bound = !bindings_.empty(), .epoch = epoch_};
}

std::chrono::nanoseconds TrackClock::PeekAdvance(Clock::MonoTime now) const {
  std::lock_guard lock(mu_);
  if (!at_ || now < *at_) return std::chrono::nanoseconds{0};
  return now - *at_;
}

void TrackClock::CommitAdvance(Clock::MonoTime now) {
  std::lock_guard lock(mu_);
  if (!at_ || now >= *at_) at_ = now;
}

void TrackClock::ContinueFrom(const TrackClock& previous) {
  std::optional<Clock::MonoTime> at;
  {
    std::lock_guard lock(previous.mu_);
    at = previous.at_;
  }
  std::lock_guard lock(mu_);
  if (!at_) at_ = at;
}

namespace {

std::atomic<std::uint64_t> process_track_binds{0};
std::atomic<std::uint64_t> process_track_unbinds{0};

}  // namespace

TrackBindCounts ProcessTrackBindCounts() {
  return {.binds = process_track_binds.load(), .unbinds = process_track_unbinds.load()};
}

TrackClocks::~TrackClocks() { RetireAll(); }

std::shared_ptr<TrackClock> TrackClocks::For(
    const std::shared_ptr<rtc::peer::StaticSampleTrack>& track) {
  if (!track) return nullptr;
  std::shared_ptr<TrackClock> made;
  {
    std::lock_guard lock(mu_);
    auto& slot = clocks_[track.get()];
    if (slot) return slot;
    slot = std::make_shared<TrackClock>(track);
    made = slot;
  }
  std::weak_ptr<TrackClock> weak = made;
  Clock* clock = &clock_;
  track->OnBind([weak, clock, binds = binds_](const std::string& id) {
    if (auto c = weak.lock()) c->MarkBound(id, clock->Monotonic());
    binds->fetch_add(1);
    process_track_binds.fetch_add(1);
  });
  track->OnUnbind([weak, unbinds = unbinds_](const std::string& id) {
    if (auto c = weak.lock()) c->MarkUnbound(id);
    unbinds->fetch_add(1);
    process_track_unbinds.fetch_add(1);
  });
  // A sender that bound the track before its clock existed: the clock starts
  // now, which is as close to the bind as can be known.
  if (auto id = track->BindingId()) made->MarkBound(*id, clock_.Monotonic());
  return made;
}

void TrackClocks::Unhook(rtc::peer::StaticSampleTrack& track) {
  track.OnBind(nullptr);
  track.OnUnbind(nullptr);
}

void TrackClocks::Retire(const std::shared_ptr<rtc::peer::StaticSampleTrack>& track) {
  if (!track) return;
  std::shared_ptr<TrackClock> gone;
  {
    std::lock_guard lock(mu_);
    auto it = clocks_.find(track.get());
    if (it == clocks_.end()) return;
    gone = std::move(it->second);
    clocks_.erase(it);
  }
  Unhook(*track);
}

void TrackClocks::RetireAll() {
  std::map<const rtc::peer::StaticSampleTrack*, std::shared_ptr<TrackClock>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(clocks_);
  }
  for (auto& [_, c] : gone) Unhook(*c->inner());
}

// ---- Write authority ------------------------------------------------------------

PrimaryWriteAuthority::Lease::~Lease() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  if (owner_->lease_ > 0) --owner_->lease_;
}

void PrimaryWriteAuthority::Publish(std::uint64_t generation,
                                    const rtc::peer::StaticSampleTrack* track) {
  std::lock_guard lock(mu_);
  generation_ = generation;
  track_ = track;
}

PrimaryWriteAuthority::Lease PrimaryWriteAuthority::Admit(std::uint64_t generation,
                                                          const rtc::peer::StaticSampleTrack* track,
                                                          bool peer_closed, bool generation_stopped,
                                                          bool policy_active) {
  if (generation == 0 || track == nullptr) return Lease();
  {
    std::lock_guard lock(mu_);
    if (generation == generation_ && track == track_ && !peer_closed && !generation_stopped &&
        policy_active) {
      ++lease_;
      return Lease(this);
    }
  }
  denied_.fetch_add(1);
  return Lease();
}

bool PrimaryWriteAuthority::QuietFor(std::uint64_t generation) const {
  std::lock_guard lock(mu_);
  return generation_ == generation && lease_ == 0;
}

// ---- The pair write -------------------------------------------------------------

namespace {

void NoteWriteOwnership(const PairEnv& env, const PairWriter& w) {
  const std::uint64_t current = env.current_generation.load();
  if (w.generation == current) return;
  env.counters.stale_write_candidates.fetch_add(1);
  if (env.counters.stale_write_log_gen.exchange(w.generation) == w.generation) return;
  log::Printf(
      "[VIDEO] stale-write-candidate gen=%d track=%d encoder=%d currentGen=%d activeForTrack=%d",
      w.generation, w.track_id, w.encoder_id, current, env.producers_for_track);
}

}  // namespace

Result<bool> WriteVideoSamplePair(const PairEnv& env, const PairWriter& w, TrackClock& clock,
                                  std::span<const std::uint8_t> data) {
  std::lock_guard io(clock.io_mu());
  const bool policy_active =
      env.write_policy_active == nullptr || WritePolicyAllows(*env.write_policy_active);
  auto lease = env.authority.Admit(w.generation, clock.inner().get(), env.peer_closed.load(),
                                   w.stopped, policy_active);
  if (!lease) {
    if (w.observation) w.observation->NoteDenied();
    NoteWriteOwnership(env, w);
    return Fail(video::ErrWriteAdmissionDenied());
  }
  NoteWriteOwnership(env, w);
  bool written = false;
  bool failed = false;
  const std::uint64_t seq =
      w.observation ? w.observation->BeginWrite(env.counters.admission_sequence) : 0;
  struct EndWrite {
    ProducerObservation* o;
    std::uint64_t seq;
    bool& written;
    bool& failed;
    ~EndWrite() {
      if (o) o->EndWrite(seq, written, failed);
    }
  } end{w.observation, seq, written, failed};

  auto& track = *clock.inner();
  const TrackClock::Binding before = clock.binding();
  if (!before.bound) {
    // Nobody receives it, and the clock must not move before the first bind.
    if (!data.empty()) {
      if (auto ok = track.WriteSample({data, std::chrono::nanoseconds{0}}); !ok) {
        failed = true;
        return Fail(ok.error());
      }
      written = true;
    }
    return false;
  }
  const Clock::MonoTime now = env.clock.Monotonic();
  const std::chrono::nanoseconds d = clock.PeekAdvance(now);
  env.counters.idle_clock_advances.fetch_add(1);
  if (auto ok = track.WriteSample({{}, d}); !ok) return Fail(ok.error());
  clock.CommitAdvance(now);
  if (data.empty()) return false;
  if (auto ok = track.WriteSample({data, std::chrono::nanoseconds{0}}); !ok) {
    failed = true;
    return Fail(ok.error());
  }
  written = true;
  const TrackClock::Binding after = clock.binding();
  return after.bound && after.epoch == before.epoch;
}

}  // namespace qv::webrtc
