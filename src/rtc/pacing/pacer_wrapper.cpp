#include "rtc/pacing/pacer_wrapper.h"

#include <algorithm>
#include <utility>

#include "rtc/media/default_interceptors.h"

namespace qv::rtc::pacing {

PacerWrapper::PacerWrapper(PacerWrapperOptions options, Output output)
    : clock_(*options.clock),
      initial_bps_(options.initial_bps),
      output_(std::move(output)),
      target_(options.initial_bps),
      window_start_(options.clock->Monotonic()) {
  auto observed = [this](std::vector<std::uint8_t> packet, int probe_cluster) {
    ObserveSent(packet);
    output_(std::move(packet), probe_cluster);
  };
  if (options.leaky_bucket) {
    auto made = rtc::media::LeakyBucketPacerFactory()(clock_, std::move(observed));
    // The stack's factory cannot fail; should it ever, pace with the bucket.
    if (made) inner_ = std::move(*made);
  }
  if (!inner_) {
    auto tb = std::make_unique<TokenBucketPacer>(
        TokenBucketPacerOptions{.clock = options.clock,
                                .initial_bps = options.initial_bps,
                                .encoder_target = std::move(options.encoder_target),
                                .manual_target = std::move(options.manual_target),
                                .rtx_priority = options.rtx_priority,
                                .log = std::move(options.log)},
        std::move(observed));
    token_bucket_ = tb.get();
    tb->SetDropReporter([this](std::size_t n) { NoteDropped(n); });
    tb->SetWriteNotifier([this](WriteDisposition d, const RtpFacts& f) { NoteInnerWrite(d, f); });
    tb->SetRetxDropReporter([this](const PacketKey& k) { NoteRetxDropped(k); });
    inner_notifies_ = true;
    inner_ = std::move(tb);
  }
}

PacerWrapper::~PacerWrapper() { Close(); }

void PacerWrapper::SetTransportCcSource(TokenBucketPacer::TransportCcSource f) {
  if (token_bucket_) token_bucket_->SetTransportCcSource(std::move(f));
}

void PacerWrapper::SetAudioStreamSource(TokenBucketPacer::AudioPredicate f) {
  if (!token_bucket_ || !inner_notifies_) return;
  audio_stream_ = f;
  token_bucket_->SetAudioStreamSource(std::move(f));
}

void PacerWrapper::SetPaddingSource(TokenBucketPacer::PaddingSource f) {
  if (token_bucket_) token_bucket_->SetPaddingSource(std::move(f));
}

void PacerWrapper::SetEstimatePaddingWanted(bool wanted) {
  if (token_bucket_) token_bucket_->SetEstimatePaddingWanted(wanted);
}

void PacerWrapper::SetPaddingCeiling(SharedTarget ceiling) {
  if (token_bucket_) token_bucket_->SetPaddingCeiling(std::move(ceiling));
}

void PacerWrapper::Start() {
  if (token_bucket_) token_bucket_->Start();
}

void PacerWrapper::SetPacingRate(std::int64_t bps) {
  {
    std::lock_guard lock(mu_);
    target_ = bps;
    target_set_ = true;
  }
  inner_->SetPacingRate(bps);
}

void PacerWrapper::CreateProbeCluster(const rtc::cc::ProbeCluster& cluster) {
  inner_->CreateProbeCluster(cluster);
}

Result<void> PacerWrapper::Enqueue(std::vector<std::uint8_t> packet) {
  if (!inner_notifies_) {
    const RtpFacts facts = ReadRtpFacts(packet);
    const auto now = clock_.Monotonic();
    std::lock_guard lock(mu_);
    if (!closed_ && !facts.padding_only) EnqueueLocked(now, facts, true);
  }
  return inner_->Enqueue(std::move(packet));
}

void PacerWrapper::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    age_q_.clear();
    retx_pending_.clear();
  }
  inner_->Close();
}

std::chrono::nanoseconds PacerWrapper::QueueAge() const {
  const auto now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  if (age_q_.empty()) return {};
  return std::max(now - age_q_.front(), Clock::MonoTime::duration::zero());
}

std::int64_t PacerWrapper::EffectiveBitrate() const {
  if (token_bucket_) {
    if (const auto v = token_bucket_->EffectiveBitrate(); v > 0) return v;
  }
  std::lock_guard lock(mu_);
  if (target_set_) return static_cast<std::int64_t>(static_cast<double>(target_) * 1.5);
  return initial_bps_;
}

// Called by the token bucket with its lock held.
void PacerWrapper::NoteInnerWrite(WriteDisposition d, const RtpFacts& facts) {
  const auto now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  if (closed_) return;
  switch (d) {
    case WriteDisposition::kRetransmission:
      EnqueueLocked(now, facts, false);
      ++retx_pending_[PacketKey{facts.ssrc, facts.seq, facts.timestamp}];
      break;
    case WriteDisposition::kDuplicate:
      ExpireLocked(now);
      break;
    case WriteDisposition::kNewMedia:
      EnqueueLocked(now, facts, true);
      break;
  }
}

void PacerWrapper::NoteDropped(std::size_t count) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < count && !age_q_.empty(); ++i) age_q_.pop_front();
}

void PacerWrapper::NoteRetxDropped(const PacketKey& key) {
  std::lock_guard lock(mu_);
  if (auto it = retx_pending_.find(key); it != retx_pending_.end()) {
    if (--it->second <= 0) retx_pending_.erase(it);
  } else if (!age_q_.empty()) {
    age_q_.pop_front();
  }
  const std::uint64_t k = std::uint64_t{key.ssrc} << 16 | key.seq;
  if (auto it = by_key_.find(k); it != by_key_.end() && !it->second.empty()) {
    RemovePendingLocked(it->second.front());
  }
}

void PacerWrapper::EnqueueLocked(Clock::MonoTime now, const RtpFacts& facts, bool track_age) {
  ExpireLocked(now);
  auto frame = FrameLocked(facts, now);
  const auto size = static_cast<std::int64_t>(facts.size);
  frame->bytes += size;
  frame->pkts += 1;
  frame->last_enqueue = now;
  if (facts.marker) frame->marker_seen = true;
  const std::uint64_t key = SeqKey(facts);
  auto it = pending_.insert(pending_.end(), Pending{key, now, size, std::move(frame)});
  by_key_[key].push_back(it);
  queued_bytes_ += size;
  ++queued_pkts_;
  if (track_age) age_q_.push_back(now);
  while (pending_.size() > kMaxPending) RemovePendingLocked(pending_.begin());
}

std::shared_ptr<PacerWrapper::Frame> PacerWrapper::FrameLocked(const RtpFacts& facts,
                                                               Clock::MonoTime now) {
  const std::uint64_t key = FrameKey(facts);
  if (auto it = frames_.find(key); it != frames_.end()) return it->second;
  auto frame = std::make_shared<Frame>();
  frame->ssrc = facts.ssrc;
  frame->timestamp = facts.timestamp;
  frame->first_enqueue = frame->last_enqueue = now;
  frames_.emplace(key, frame);
  frame_q_.push_back(frame);
  while (frame_q_.size() > kMaxFrames) {
    const auto& old = frame_q_.front();
    const std::uint64_t k = std::uint64_t{old->ssrc} << 32 | old->timestamp;
    if (auto it = frames_.find(k); it != frames_.end() && it->second == old) frames_.erase(it);
    frame_q_.pop_front();
  }
  return frame;
}

void PacerWrapper::RemovePendingLocked(PendingList::iterator it) {
  if (auto k = by_key_.find(it->key); k != by_key_.end()) {
    auto& list = k->second;
    if (auto pos = std::ranges::find(list, it); pos != list.end()) list.erase(pos);
    if (list.empty()) by_key_.erase(k);
  }
  queued_bytes_ -= it->size;
  --queued_pkts_;
  pending_.erase(it);
}

void PacerWrapper::ExpireLocked(Clock::MonoTime now) {
  const auto cutoff = now - kExpiry;
  while (!pending_.empty() && pending_.front().enqueued <= cutoff) {
    RemovePendingLocked(pending_.begin());
  }
  while (!frame_q_.empty() && frame_q_.front()->last_enqueue <= cutoff) {
    auto frame = frame_q_.front();
    frame_q_.pop_front();
    const std::uint64_t k = std::uint64_t{frame->ssrc} << 32 | frame->timestamp;
    if (auto it = frames_.find(k); it != frames_.end() && it->second == frame) frames_.erase(it);
    if (frame->reported) continue;
    frame->reported = true;
    if (frame->bytes >= kLargeFrameBytes && now - frame->first_enqueue >= kLargeFrameWait) {
      EnqueueLargeLocked({.bytes = frame->bytes,
                          .pkts = frame->pkts,
                          .wait = now - frame->first_enqueue,
                          .incomplete = true},
                         now);
    }
  }
}

void PacerWrapper::MaybeCompleteFrameLocked(Frame& frame, Clock::MonoTime now) {
  if (frame.reported || !frame.marker_seen || frame.sent_pkts != frame.pkts) return;
  frame.reported = true;
  if (frame.bytes >= kLargeFrameBytes) {
    EnqueueLargeLocked({.bytes = frame.bytes,
                        .pkts = frame.pkts,
                        .wait = frame.last_sent - frame.first_enqueue,
                        .incomplete = false},
                       now);
  }
}

void PacerWrapper::EnqueueLargeLocked(PacerLargeEvent event, Clock::MonoTime now) {
  if (last_large_ && now - *last_large_ < kLargeEventSpacing) return;
  last_large_ = now;
  if (large_events_.size() >= kMaxLargeEvents) large_events_.erase(large_events_.begin());
  large_events_.push_back(event);
}

void PacerWrapper::ObserveSent(std::span<const std::uint8_t> packet) {
  const RtpFacts facts = ReadRtpFacts(packet);
  if (audio_stream_ && audio_stream_(facts.ssrc)) return;
  const auto now = clock_.Monotonic();
  const auto size = static_cast<std::int64_t>(facts.size);
  std::lock_guard lock(mu_);
  if (facts.padding_only) {  // never noted on the way in
    padding_bytes_ += size;
    return;
  }
  ExpireLocked(now);
  if (auto it = retx_pending_.find(PacketKey{facts.ssrc, facts.seq, facts.timestamp});
      it != retx_pending_.end()) {
    if (--it->second <= 0) retx_pending_.erase(it);
  } else if (!age_q_.empty()) {
    age_q_.pop_front();
  }
  if (auto k = by_key_.find(SeqKey(facts)); k != by_key_.end() && !k->second.empty()) {
    auto it = k->second.front();
    auto frame = it->frame;
    const auto pending_size = it->size;
    const auto wait = std::max(now - it->enqueued, Clock::MonoTime::duration::zero());
    RemovePendingLocked(it);
    if (waits_.size() < kMaxWaits) waits_.push_back(wait);
    wait_max_ = std::max<std::chrono::nanoseconds>(wait_max_, wait);
    if (frame) {
      frame->sent_pkts += 1;
      frame->sent_bytes += pending_size;
      frame->last_sent = now;
      MaybeCompleteFrameLocked(*frame, now);
    }
  }
  sent_bytes_ += size;
  sent_pkts_ += 1;
}

PacerSnapshot PacerWrapper::SnapshotAndReset(Clock::MonoTime now) {
  PacerSnapshot s;
  std::vector<std::chrono::nanoseconds> waits;
  {
    std::lock_guard lock(mu_);
    ExpireLocked(now);
    const std::int64_t inner = token_bucket_ ? token_bucket_->EffectiveBitrate() : 0;
    if (inner > 0) {
      s.pacer_kbps = inner / 1000;
    } else if (target_set_) {
      s.pacer_kbps = static_cast<std::int64_t>(static_cast<double>(target_) * 1.5) / 1000;
    } else {
      s.pacer_kbps = initial_bps_ / 1000;
    }
    s.queued_bytes = queued_bytes_;
    s.queued_pkts = queued_pkts_;
    s.wait_max = wait_max_;
    waits = std::move(waits_);
    auto window = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_);
    if (window <= std::chrono::milliseconds::zero()) window = std::chrono::seconds(2);
    s.sent_kbps = sent_bytes_ * 8 / window.count();
    s.padding_kbps = padding_bytes_ * 8 / window.count();
    window_start_ = now;
    waits_.clear();
    wait_max_ = {};
    sent_bytes_ = sent_pkts_ = 0;
    padding_bytes_ = 0;
  }
  if (token_bucket_) s.rtx = token_bucket_->GetRetransmitCounters();
  s.budget_kbps = EffectiveBitrate() / 1000;
  s.wait_samples = static_cast<std::int64_t>(waits.size());
  if (!waits.empty()) {
    std::ranges::sort(waits);
    s.wait_p50 = waits[waits.size() / 2];
  }
  return s;
}

std::vector<PacerLargeEvent> PacerWrapper::TakeLargeEvents() {
  std::lock_guard lock(mu_);
  return std::exchange(large_events_, {});
}

std::optional<PacerAudioCounters> PacerWrapper::AudioCounters() {
  if (!token_bucket_) return std::nullopt;
  return token_bucket_->AudioCounters();
}

}  // namespace qv::rtc::pacing
