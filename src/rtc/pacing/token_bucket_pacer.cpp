#include "rtc/pacing/token_bucket_pacer.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "core/format.h"
#include "core/log.h"

namespace qv::rtc::pacing {
namespace {

constexpr std::chrono::seconds kDropLogInterval{5};

std::int64_t Load(const SharedTarget& t) { return t ? t->load(std::memory_order_relaxed) : 0; }

}  // namespace

TokenBucketPacer::TokenBucketPacer(TokenBucketPacerOptions options, Output output)
    : clock_(*options.clock),
      encoder_target_(std::move(options.encoder_target)),
      manual_target_(std::move(options.manual_target)),
      log_(std::move(options.log)),
      output_(std::move(output)),
      pad_to_estimate_(options.pad_to_estimate),
      bucket_(options.initial_bps, options.clock->Monotonic()),
      padding_(options.clock->Monotonic()) {
  bucket_.SetRtxPriority(options.rtx_priority);
}

TokenBucketPacer::~TokenBucketPacer() { Close(); }

void TokenBucketPacer::Log(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    log::Print(line);
  }
}

bool TokenBucketPacer::DropLogDue(Clock::MonoTime now, std::optional<Clock::MonoTime>& last) {
  if (last && now - *last < kDropLogInterval) return false;
  last = now;
  return true;
}

void TokenBucketPacer::SetDropReporter(DropReporter f) {
  std::lock_guard lock(mu_);
  drop_reporter_ = std::move(f);
}

void TokenBucketPacer::SetWriteNotifier(WriteNotifier f) {
  std::lock_guard lock(mu_);
  write_notifier_ = std::move(f);
}

void TokenBucketPacer::SetRetxDropReporter(RetxDropReporter f) {
  std::lock_guard lock(mu_);
  retx_drop_reporter_ = std::move(f);
}

void TokenBucketPacer::SetAudioStreamSource(AudioPredicate f) {
  std::lock_guard lock(mu_);
  audio_stream_ = std::move(f);
}

void TokenBucketPacer::SetTransportCcSource(TransportCcSource f) {
  bool disabled = false;
  {
    std::lock_guard lock(mu_);
    twcc_source_set_ = static_cast<bool>(f);
    twcc_source_ = std::move(f);
    if (!twcc_source_set_ && bucket_.rtx_priority()) {
      bucket_.SetRtxPriority(false);
      disabled = true;
    }
  }
  if (disabled) Log("[PACER] rtx priority disabled: no transport-cc source");
}

void TokenBucketPacer::SetPaddingSource(PaddingSource f) {
  std::lock_guard lock(mu_);
  padding_source_ = std::move(f);
}

void TokenBucketPacer::SetEstimatePaddingWanted(bool wanted) {
  std::lock_guard lock(mu_);
  estimate_padding_wanted_ = wanted;
}

void TokenBucketPacer::SetPaddingCeiling(SharedTarget ceiling) {
  std::lock_guard lock(mu_);
  padding_ceiling_ = std::move(ceiling);
}

void TokenBucketPacer::SetRtxPriority(bool on) {
  std::lock_guard lock(mu_);
  bucket_.SetRtxPriority(on);
}

void TokenBucketPacer::Start() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || started_) return;
    started_ = true;
    bucket_.Refresh(clock_.Monotonic(), Load(encoder_target_), Load(manual_target_));
    effective_bps_.store(bucket_.pacing_rate());
  }
  loop_ = StartLoop([this](std::stop_token st) { RunLoop(st); });
}

void TokenBucketPacer::RunLoop(std::stop_token st) {
  pthread_setname_np(pthread_self(), "qv-pacer");
  auto next = clock_.Monotonic() + TokenBucket::kTick;
  while (!st.stop_requested()) {
    bool audio = false;
    bool frame = false;
    // A probe cluster's packets leave between ticks, at its rate; a cluster
    // asked for after this reading wakes the loop.
    const auto probe_at = NextProbeStep();
    {
      std::unique_lock lock(wake_mu_);
      const auto wake_at = probe_at ? std::min(next, *probe_at) : next;
      const auto wait = wake_at - clock_.Monotonic();
      if (wait > std::chrono::nanoseconds::zero()) {
        WaitFor(clock_, lock, wake_cv_, st, wait,
                [this] { return audio_wake_ || frame_wake_ || probe_wake_; });
      }
      audio = std::exchange(audio_wake_, false);
      frame = std::exchange(frame_wake_, false);
      probe_wake_ = false;
    }
    if (st.stop_requested()) break;
    const auto now = clock_.Monotonic();
    const auto probe = NextProbeStep();
    if (now >= next) {
      Tick(now);
      next += TokenBucket::kTick;
      if (next <= now) next = now + TokenBucket::kTick;  // overran: skip, keep the phase
    } else if (frame || (probe && *probe <= now)) {
      Poll(now);  // audio first, then repairs and media, as at a tick
    } else if (audio) {
      Release(now, Step::kAudio);
    }
  }
}

void TokenBucketPacer::Tick(Clock::MonoTime now) { Release(now, Step::kTick); }

void TokenBucketPacer::Poll(Clock::MonoTime now) { Release(now, Step::kBetween); }

std::optional<Clock::MonoTime> TokenBucketPacer::NextProbeStep() const {
  std::lock_guard lock(mu_);
  return probe_.NextStep();
}

void TokenBucketPacer::Release(Clock::MonoTime now, Step step) {
  const std::int64_t enc = Load(encoder_target_);
  const std::int64_t man = Load(manual_target_);
  TokenBucket::Due due;
  std::string audio_line;
  PaddingSource padding;
  std::int64_t padding_bytes = 0;
  bool probing = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::int64_t probe_padding = 0;
    if (step == Step::kAudio) {
      bucket_.DrainAudio(now, due);
    } else {
      // The ceiling in force now bounds the clusters, also those asked for
      // before it came.
      probe_.Cap(Load(padding_ceiling_));
      const bool queued = bucket_.queued_packets() > 0 || bucket_.rtx_packets() > 0;
      if (probe_.Active(now, queued)) {
        probing = true;
        // While a cluster runs, it alone decides when repairs and media
        // leave: at its rate, which the estimator reads back from the
        // feedback.
        bucket_.Refill(now, enc, man);
        if (bucket_.audio_packets() > 0) bucket_.DrainAudio(now, due);
        probe_padding = ProbeLocked(now, due);
      } else {
        // Padding a cluster asked for and did not send leaves here, with the
        // media: its numbers are in the stream's sequence, and a hole there
        // would hold the receiver's next frame. It is at most the cluster's
        // padding step ahead, and the planner counts it against its own.
        // The level grows with the time since the last step whenever it is
        // stepped, so stepping between ticks sends no more than the ticks
        // would over the same time.
        bucket_.Step(now, enc, man, due);
      }
      effective_bps_.store(bucket_.pacing_rate(), std::memory_order_relaxed);
    }
    if (due.audio_dropped > 0 && DropLogDue(now, last_audio_log_)) {
      audio_line = Sprintf("[PACER] audio queue dropped_pkts=%d queued_pkts=%d",
                           bucket_.counters().audio_dropped, bucket_.audio_packets());
    }
    for (const auto& p : due.packets) padding_.OnSent(p.cost());
    // The planner's padding stays with the ticks.
    if (step == Step::kTick && padding_source_ && pad_to_estimate_ && estimate_padding_wanted_) {
      const bool idle = bucket_.queued_packets() == 0 && bucket_.rtx_packets() == 0;
      padding_bytes = padding_.Due(
          now, PaddingPlanner::Target(bucket_.target(), enc, Load(padding_ceiling_)), idle);
    }
    // A cluster's padding comes on top of the planner's cap; whatever the
    // planner asks for counts towards the cluster as it leaves.
    padding_bytes = std::max(padding_bytes, probe_padding);
    if (padding_bytes > 0 && padding_source_) padding = padding_source_;
  }
  if (!audio_line.empty()) Log(audio_line);
  Send(due);
  if (padding) {
    padding_requested_.fetch_add(padding_bytes, std::memory_order_relaxed);
    padding(padding_bytes);
    // The padding came back through Enqueue: it leaves on this tick, as far
    // as the level allows, so that a frame completed before the next tick
    // does not go out behind it. A running cluster keeps its own timing
    // (its padding leaves at its rate, from its next step).
    if (step == Step::kTick && !probing) Release(now, Step::kBetween);
  }
}

void TokenBucketPacer::Send(TokenBucket::Due& due) {
  for (auto& p : due.packets) {
    if (p.retx) rtx_sent_.fetch_add(1, std::memory_order_relaxed);
    if (p.audio) {
      audio_sent_.fetch_add(1, std::memory_order_relaxed);
      audio_sent_bytes_.fetch_add(p.cost(), std::memory_order_relaxed);
    }
    output_(std::move(p.bytes), p.probe_cluster);
  }
}

std::int64_t TokenBucketPacer::ProbeLocked(Clock::MonoTime now, TokenBucket::Due& due) {
  const std::optional<int> id = probe_.Current();
  if (!id) return 0;
  probe_.OnStep(now);
  // Repairs, then media, then padding, at the cluster's rate; one step never
  // lets out more than the bucket's burst (audio included).
  double burst = 0;
  for (const auto& p : due.packets) burst += static_cast<double>(p.cost());
  std::int64_t sent = 0;
  while (probe_.Current() == id && probe_.MaySend(now) && burst < bucket_.burst_cap()) {
    if (!bucket_.TakeForProbe(due)) break;
    auto& p = due.packets.back();
    burst += static_cast<double>(p.cost());
    p.probe_cluster = *id;
    probe_.OnSent(p.cost());
    ++sent;
  }
  probe_sent_.fetch_add(sent, std::memory_order_relaxed);
  // Padding once nothing else waits; it comes back through Enqueue and
  // leaves at the cluster's next steps.
  if (probe_.Current() != id || bucket_.queued_packets() > 0 || bucket_.rtx_packets() > 0) {
    return 0;
  }
  // Only as much as the cluster sends before its next steps: the rest is
  // asked for as it goes.
  const std::int64_t wanted = probe_.PaddingWanted();
  // A cluster that found nothing at all to send (the stream has not sent its
  // first frame, or its padding is still on the way) starts over once the
  // padding is queued, rather than timing its rate from an empty start.
  if (probe_.Unstarted()) probe_.Defer(now);
  return wanted;
}

void TokenBucketPacer::SetPacingRate(std::int64_t bps) {
  std::lock_guard lock(mu_);
  bucket_.SetTarget(bps);
}

void TokenBucketPacer::CreateProbeCluster(const rtc::cc::ProbeCluster& cluster) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The path's ceiling bounds everything the session sends, probes too;
    // each step caps the clusters again with the ceiling then in force.
    probe_.Add(cluster, clock_.Monotonic());
    probe_.Cap(Load(padding_ceiling_));
  }
  {
    std::lock_guard lock(wake_mu_);
    probe_wake_ = true;
  }
  wake_cv_.notify_one();
}

Result<void> TokenBucketPacer::Enqueue(std::vector<std::uint8_t> packet) {
  const RtpFacts facts = ReadRtpFacts(packet);
  const auto now = clock_.Monotonic();
  bool priority_off = false;
  TokenBucket::EnqueueResult r;
  DropReporter drop_reporter;
  RetxDropReporter retx_reporter;
  std::string media_line, rtx_line, audio_line;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::New("token bucket pacer closed"));
    const bool audio = audio_stream_ && audio_stream_(facts.ssrc);
    // A video stream whose packets carry a transport-wide number we do not
    // know the id of would be renumbered blind: repairs could not be told
    // apart. Audio is never classified, so its extensions change nothing.
    if (!audio && bucket_.rtx_priority() && facts.has_extension) {
      const bool known = twcc_source_ && twcc_source_(facts.ssrc).value_or(0) != 0;
      if (!known && CarriesTwoByteExtension(packet)) {
        bucket_.SetRtxPriority(false);
        priority_off = true;
      }
    }
    r = bucket_.Enqueue(std::move(packet), facts, audio, now);
    // Padding carries no frame: the wrapper's queue age and rates are media's.
    if (!r.audio && !facts.padding_only && write_notifier_) write_notifier_(r.disposition, facts);
    if (r.media_dropped > 0) {
      drop_reporter = drop_reporter_;
      if (DropLogDue(now, last_drop_log_)) {
        const auto& c = bucket_.counters();
        media_line = Sprintf(
            "[PACER] queue overflow dropped_frames=%d dropped_pkts=%d dropped_bytes=%d "
            "queued_bytes=%d queued_pkts=%d",
            c.dropped_frames, c.dropped_pkts, c.dropped_bytes, bucket_.queued_bytes(),
            bucket_.queued_packets());
      }
    }
    if (!r.rtx_dropped.empty()) {
      retx_reporter = retx_drop_reporter_;
      if (DropLogDue(now, last_rtx_log_)) {
        const auto& c = bucket_.counters();
        rtx_line = Sprintf(
            "[PACER] retransmit queue dropped_pkts=%d dup_dropped=%d queued_pkts=%d "
            "queued_bytes=%d",
            c.rtx_dropped, c.rtx_dup_dropped, bucket_.rtx_packets(), bucket_.rtx_bytes());
      }
    }
    if (r.audio_dropped > 0 && DropLogDue(now, last_audio_log_)) {
      audio_line = Sprintf("[PACER] audio queue dropped_pkts=%d queued_pkts=%d",
                           bucket_.counters().audio_dropped, bucket_.audio_packets());
    }
  }
  if (priority_off) Log("[PACER] rtx priority disabled: no transport-cc source");
  // A frame is complete with its marked packet: the loop lets it out now
  // if the level allows, instead of at the next tick (up to 5 ms later on
  // every frame). Padding carries the marker of no frame.
  const bool frame_done = !r.audio && facts.marker && !facts.padding_only &&
                          r.disposition == WriteDisposition::kNewMedia;
  if (r.audio || frame_done) {
    {
      std::lock_guard lock(wake_mu_);
      if (r.audio) audio_wake_ = true;
      if (frame_done) frame_wake_ = true;
    }
    wake_cv_.notify_one();
  }
  if (drop_reporter) drop_reporter(r.media_dropped);
  if (!media_line.empty()) Log(media_line);
  if (retx_reporter) {
    for (const auto& key : r.rtx_dropped) retx_reporter(key);
  }
  if (!rtx_line.empty()) Log(rtx_line);
  if (!audio_line.empty()) Log(audio_line);
  return {};
}

void TokenBucketPacer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  loop_.Close();
  std::lock_guard lock(mu_);
  bucket_.Clear();
}

RetransmitCounters TokenBucketPacer::GetRetransmitCounters() const {
  std::lock_guard lock(mu_);
  return {.queued = static_cast<std::int64_t>(bucket_.rtx_packets()),
          .dup_dropped = bucket_.counters().rtx_dup_dropped,
          .sent = rtx_sent_.load()};
}

PacerAudioCounters TokenBucketPacer::AudioCounters() {
  TokenBucket::AudioWaits waits;
  PacerAudioCounters c;
  {
    std::lock_guard lock(mu_);
    c.queued_pkts = static_cast<std::int64_t>(bucket_.audio_packets());
    c.dropped = bucket_.counters().audio_dropped;
    waits = bucket_.TakeAudioWaits();
  }
  c.sent = audio_sent_.load();
  c.sent_bytes = audio_sent_bytes_.load();
  c.wait_max = waits.max;
  c.active = waits.active;
  if (!waits.waits.empty()) {
    std::ranges::sort(waits.waits);
    c.wait_p95 = waits.waits[waits.waits.size() * 95 / 100];
  }
  return c;
}

TokenBucket::Counters TokenBucketPacer::Counters() const {
  std::lock_guard lock(mu_);
  return bucket_.counters();
}

std::size_t TokenBucketPacer::QueuedPackets() const {
  std::lock_guard lock(mu_);
  return bucket_.queued_packets() + bucket_.rtx_packets() + bucket_.audio_packets();
}

}  // namespace qv::rtc::pacing
