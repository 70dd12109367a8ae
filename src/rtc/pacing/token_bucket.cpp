#include "rtc/pacing/token_bucket.h"

#include <algorithm>

#include "rtc/rtp/rtp_packet.h"

namespace qv::rtc::pacing {

bool CarriesTwoByteExtension(std::span<const std::uint8_t> packet) {
  auto parsed = rtc::rtp::ParseRtp(packet);
  if (!parsed) return false;
  return std::ranges::any_of(parsed->header.extensions,
                             [](const auto& e) { return e.value.size() == 2; });
}

std::optional<std::span<const std::uint8_t>> FindExtension(std::span<const std::uint8_t> p,
                                                           std::uint8_t id) {
  if (p.size() < 12 || (p[0] & 0x10) == 0) return std::nullopt;
  std::size_t pos = 12 + 4 * std::size_t{static_cast<std::uint8_t>(p[0] & 0x0F)};
  if (pos + 4 > p.size()) return std::nullopt;
  const std::uint16_t profile = static_cast<std::uint16_t>(p[pos] << 8 | p[pos + 1]);
  const std::size_t words = static_cast<std::size_t>(p[pos + 2] << 8 | p[pos + 3]);
  pos += 4;
  const std::size_t end = pos + 4 * words;
  if (end > p.size()) return std::nullopt;
  const bool one_byte = profile == 0xBEDE;
  const bool two_byte = (profile & 0xFFF0) == 0x1000;
  if (!one_byte && !two_byte) return std::nullopt;
  while (pos < end) {
    if (p[pos] == 0) {  // padding
      ++pos;
      continue;
    }
    std::uint8_t eid;
    std::size_t len;
    if (one_byte) {
      eid = p[pos] >> 4;
      if (eid == 15) return std::nullopt;
      len = std::size_t{static_cast<std::uint8_t>(p[pos] & 0x0F)} + 1;
      pos += 1;
    } else {
      if (pos + 2 > end) return std::nullopt;
      eid = p[pos];
      len = p[pos + 1];
      pos += 2;
    }
    if (pos + len > end) return std::nullopt;
    if (eid == id) return p.subspan(pos, len);
    pos += len;
  }
  return std::nullopt;
}

std::int64_t ComputePacingRate(std::int64_t gcc, std::int64_t encoder, std::int64_t manual,
                               std::int64_t queued_bytes) {
  double base = TokenBucket::kPacingFactor * static_cast<double>(gcc);
  if (manual > 0) base = std::max(base, TokenBucket::kPacingFactor * static_cast<double>(manual));
  const double factor = manual == -1 ? 1.0 : TokenBucket::kEncoderPacingFactor;
  double rate = std::max(factor * static_cast<double>(encoder), base);
  rate = std::max(rate, static_cast<double>(TokenBucket::kMinPacingRate));
  if (encoder > 0 && queued_bytes > 0) {
    const double drain = static_cast<double>(queued_bytes) * 8 * 0.5;
    if (drain > rate) rate = std::max(rate, std::min(drain, 4 * static_cast<double>(encoder)));
  }
  return static_cast<std::int64_t>(rate);
}

void TokenBucket::SeqHistory::Add(std::uint64_t key) {
  const std::uint64_t stamp = ++next_stamp_;
  entries_[key] = stamp;
  order_.emplace_back(key, stamp);
  while (entries_.size() > kHistoryLimit) {
    auto [k, s] = order_.front();
    order_.pop_front();
    auto it = entries_.find(k);
    if (it != entries_.end() && it->second == s) entries_.erase(it);
  }
  // Refreshed and forgotten entries leave stale places behind; drop them
  // before they outgrow the live ones.
  if (order_.size() > 2 * kHistoryLimit + 64) {
    std::erase_if(order_, [this](const auto& e) {
      auto it = entries_.find(e.first);
      return it == entries_.end() || it->second != e.second;
    });
  }
}

TokenBucket::TokenBucket(std::int64_t initial_bps, Clock::MonoTime now)
    : gcc_target_(initial_bps), last_update_(now) {}

void TokenBucket::RememberSeq(const PacketKey& key) {
  if (!rtx_priority_) return;
  auto it = histories_.find(key.ssrc);
  if (it == histories_.end()) {
    if (histories_.size() >= kMaxHistories) {
      auto lru = std::ranges::min_element(histories_, [](const auto& a, const auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      histories_.erase(lru);
    }
    it = histories_.try_emplace(key.ssrc).first;
  }
  it->second.last_use = ++history_clock_;
  it->second.Add(HistoryKey(key.seq, key.timestamp));
}

void TokenBucket::ForgetSeq(const PacketKey& key) {
  auto it = histories_.find(key.ssrc);
  if (it == histories_.end()) return;
  it->second.Forget(HistoryKey(key.seq, key.timestamp));
  if (it->second.Empty()) histories_.erase(it);
}

void TokenBucket::CountKey(const PacketKey& key) { ++queued_keys_[key]; }

void TokenBucket::UncountKey(const PacketKey& key) {
  auto it = queued_keys_.find(key);
  if (it != queued_keys_.end() && --it->second <= 0) queued_keys_.erase(it);
}

void TokenBucket::SetRtxPriority(bool on) {
  rtx_priority_ = on;
  if (!on) histories_.clear();
}

TokenBucket::EnqueueResult TokenBucket::Enqueue(std::vector<std::uint8_t> bytes,
                                                const RtpFacts& facts, bool audio,
                                                Clock::MonoTime now) {
  EnqueueResult r;
  Packet p{
      .bytes = std::move(bytes), .facts = facts, .retx = false, .audio = audio, .enqueued = now};
  if (audio) {
    r.audio = true;
    audio_bytes_ += p.cost();
    audio_.push_back(std::move(p));
    audio_waits_.active = true;
    r.audio_dropped = EnforceAudioLimits(now);
    counters_.audio_dropped += static_cast<std::int64_t>(r.audio_dropped);
    return r;
  }
  const PacketKey key{facts.ssrc, facts.seq, facts.timestamp};
  if (rtx_priority_) {
    if (queued_keys_.contains(key)) {
      r.disposition = WriteDisposition::kDuplicate;
    } else if (auto h = histories_.find(key.ssrc);
               h != histories_.end() && h->second.Contains(HistoryKey(key.seq, key.timestamp))) {
      r.disposition = WriteDisposition::kRetransmission;
    }
  }
  switch (r.disposition) {
    case WriteDisposition::kDuplicate:
      ++counters_.rtx_dup_dropped;
      break;
    case WriteDisposition::kRetransmission:
      p.retx = true;
      rtx_bytes_ += p.cost();
      rtx_.push_back(std::move(p));
      CountKey(key);
      RememberSeq(key);
      EnforceRtxLimits(r.rtx_dropped);
      break;
    case WriteDisposition::kNewMedia:
      queued_bytes_ += p.cost();
      queue_.push_back(std::move(p));
      CountKey(key);
      RememberSeq(key);
      r.media_dropped = EnforceQueueLimits();
      break;
  }
  return r;
}

std::size_t TokenBucket::EnforceQueueLimits() {
  std::size_t removed = 0;
  while (queue_.size() > kMaxMediaPackets || queued_bytes_ > kMaxMediaBytes) {
    // The oldest frame goes whole: its packets behind newer frames too, since
    // a frame with a hole is of no use to the decoder.
    const std::uint32_t ssrc = queue_.front().facts.ssrc;
    const std::uint32_t ts = queue_.front().facts.timestamp;
    std::erase_if(queue_, [&](const Packet& p) {
      if (p.facts.ssrc != ssrc || p.facts.timestamp != ts) return false;
      const PacketKey key{p.facts.ssrc, p.facts.seq, p.facts.timestamp};
      queued_bytes_ -= p.cost();
      UncountKey(key);
      ForgetSeq(key);
      ++counters_.dropped_pkts;
      counters_.dropped_bytes += p.cost();
      ++removed;
      return true;
    });
    ++counters_.dropped_frames;
  }
  return removed;
}

void TokenBucket::EnforceRtxLimits(std::vector<PacketKey>& dropped) {
  while (rtx_.size() > kMaxRtxPackets || rtx_bytes_ > kMaxRtxBytes) {
    const Packet& p = rtx_.front();
    const PacketKey key{p.facts.ssrc, p.facts.seq, p.facts.timestamp};
    rtx_bytes_ -= p.cost();
    UncountKey(key);
    ++counters_.rtx_dropped;
    dropped.push_back(key);
    rtx_.pop_front();
  }
}

std::size_t TokenBucket::EnforceAudioLimits(Clock::MonoTime now) {
  std::size_t removed = 0;
  while (!audio_.empty() && (audio_.size() > kMaxAudioPackets || audio_bytes_ > kMaxAudioBytes ||
                             now - audio_.front().enqueued > kMaxAudioWait)) {
    audio_bytes_ -= audio_.front().cost();
    audio_.pop_front();
    ++removed;
  }
  return removed;
}

void TokenBucket::Refresh(Clock::MonoTime now, std::int64_t encoder, std::int64_t manual) {
  effective_bps_ = ComputePacingRate(gcc_target_, encoder, manual, queued_bytes_);
  last_update_ = now;
}

void TokenBucket::DrainAudio(Clock::MonoTime now, Due& out) {
  while (!audio_.empty()) {
    Packet p = std::move(audio_.front());
    audio_.pop_front();
    audio_bytes_ -= p.cost();
    audio_waits_.active = true;
    const auto wait = std::max(now - p.enqueued, Clock::MonoTime::duration::zero());
    if (wait > kMaxAudioWait) {
      ++counters_.audio_dropped;
      ++out.audio_dropped;
      continue;
    }
    tokens_ -= static_cast<double>(p.cost());
    if (audio_waits_.waits.size() < kMaxAudioWaitSamples) audio_waits_.waits.push_back(wait);
    audio_waits_.max = std::max<std::chrono::nanoseconds>(audio_waits_.max, wait);
    out.packets.push_back(std::move(p));
  }
}

void TokenBucket::TakeWhileTokens(std::deque<Packet>& q, std::int64_t& bytes, Due& out) {
  while (!q.empty() && tokens_ > 0) {
    Packet p = std::move(q.front());
    q.pop_front();
    bytes -= p.cost();
    tokens_ -= static_cast<double>(p.cost());
    UncountKey({p.facts.ssrc, p.facts.seq, p.facts.timestamp});
    out.packets.push_back(std::move(p));
  }
}

void TokenBucket::Step(Clock::MonoTime now, std::int64_t encoder, std::int64_t manual, Due& out) {
  Refill(now, encoder, manual);
  if (!audio_.empty()) DrainAudio(now, out);
  TakeWhileTokens(rtx_, rtx_bytes_, out);
  TakeWhileTokens(queue_, queued_bytes_, out);
}

void TokenBucket::Refill(Clock::MonoTime now, std::int64_t encoder, std::int64_t manual) {
  const std::int64_t rate = ComputePacingRate(gcc_target_, encoder, manual, queued_bytes_);
  effective_bps_ = rate;
  burst_cap_ = static_cast<double>(rate) * kBurstSeconds * 0.125;
  if (now > last_update_) {
    tokens_ += std::chrono::duration<double>(now - last_update_).count() *
               static_cast<double>(rate) * 0.125;
    last_update_ = now;
  }
  tokens_ = std::min(tokens_, burst_cap_);
}

bool TokenBucket::TakeForProbe(Due& out) {
  auto& q = !rtx_.empty() ? rtx_ : queue_;
  if (q.empty()) return false;
  auto& bytes = !rtx_.empty() ? rtx_bytes_ : queued_bytes_;
  Packet p = std::move(q.front());
  q.pop_front();
  bytes -= p.cost();
  tokens_ = std::max(std::min(tokens_, 0.0), tokens_ - static_cast<double>(p.cost()));
  UncountKey({p.facts.ssrc, p.facts.seq, p.facts.timestamp});
  out.packets.push_back(std::move(p));
  return true;
}

void TokenBucket::Clear() {
  queue_.clear();
  rtx_.clear();
  audio_.clear();
  queued_bytes_ = rtx_bytes_ = audio_bytes_ = 0;
  queued_keys_.clear();
  histories_.clear();
  tokens_ = 0;
}

TokenBucket::AudioWaits TokenBucket::TakeAudioWaits() {
  AudioWaits out = std::move(audio_waits_);
  out.active = out.active || !audio_.empty();
  audio_waits_ = {};
  return out;
}

}  // namespace qv::rtc::pacing
