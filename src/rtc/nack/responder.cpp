#include "rtc/nack/responder.h"

#include <algorithm>

#include "core/format.h"

namespace qv::rtc::nack {

Responder::Responder(ResponderOptions options) : options_(std::move(options)) {}

Result<void> Responder::OnPacketSent(std::span<const uint8_t> packet, Timestamp sent_at) {
  const auto seq = RtpSequenceNumber(packet);
  const auto ssrc = RtpSsrc(packet);
  if (!seq || !ssrc) {
    return Fail(Errorf("nack: a sent packet of %d bytes is not RTP", packet.size()));
  }
  std::lock_guard lock(mu_);
  auto it = histories_.find(*ssrc);
  if (it == histories_.end()) {
    if (histories_.size() >= options_.max_ssrcs) {
      return Fail(
          Errorf("nack: no history for SSRC %d beyond %d streams", *ssrc, options_.max_ssrcs));
    }
    it = histories_.emplace(*ssrc, Stream{.history = PacketHistory(options_.history)}).first;
  }
  Stream& stream = it->second;
  if (!stream.newest || SeqNewer(*seq, *stream.newest)) stream.newest = *seq;
  if (RtpPaddingOnly(packet) && options_.padding_capacity > 0) {
    PaddingLog& log = stream.padding;
    if (log.entries.empty()) log.entries.resize(std::min<size_t>(options_.padding_capacity, 65536));
    log.entries[*seq % log.entries.size()] = {.used = true,
                                              .seq = *seq,
                                              .rtp_timestamp = RtpTimestamp(packet),
                                              .sent_at = sent_at,
                                              .resent_at = std::nullopt};
    // A repair of any padding packet is this one given the lost one's number
    // and timestamp and cut to its header: the receiver needs the number, the
    // pacer knows a repair by number and timestamp, and the link that lost
    // the original is likely still full.
    log.last = ShortestPadding(packet);
    return {};
  }
  stream.history.Put(packet, *seq, sent_at);
  return {};
}

void Responder::OnPacketLeft(std::span<const uint8_t> packet, Timestamp at,
                             std::optional<uint16_t> transport) {
  const auto seq = RtpSequenceNumber(packet);
  const auto ssrc = RtpSsrc(packet);
  if (!seq || !ssrc) return;
  std::lock_guard lock(mu_);
  departures_told_ = true;
  auto it = histories_.find(*ssrc);
  if (it == histories_.end()) return;
  Stream& stream = it->second;
  if (stream.holes.size() > 0) {
    // Whatever leaves with the number of an open hole after it was asked
    // for fills it, a repair or an original that was still queued.
    stream.holes.RepairLeft(*seq, transport);
    CountHolesLocked();
  }
  if (RtpPaddingOnly(packet)) {
    // Found with no age limit: a padding packet may leave long after it
    // was logged.
    if (auto* e = stream.padding.Find(*seq, at, std::chrono::milliseconds(0))) {
      e->sent_at = std::max(e->sent_at, at);
    }
    return;
  }
  stream.history.MarkLeft(*seq, at);
}

Responder::PaddingLog::Entry* Responder::PaddingLog::Find(uint16_t seq, Timestamp now,
                                                          std::chrono::milliseconds max_age) {
  if (entries.empty() || last.size() < 12) return nullptr;
  Entry& e = entries[seq % entries.size()];
  if (!e.used || e.seq != seq) return nullptr;
  if (max_age.count() > 0 && now - e.sent_at > max_age) return nullptr;
  return &e;
}

std::optional<Timestamp>* Responder::ResentAtLocked(Stream& stream, uint16_t seq, Timestamp now) {
  if (StoredPacket* stored = stream.history.Get(seq)) return &stored->resent_at;
  if (auto* e = stream.padding.Find(seq, now, options_.history.max_age)) return &e->resent_at;
  return nullptr;
}

std::vector<std::vector<uint8_t>> Responder::OnNack(uint32_t ssrc, std::span<const uint16_t> seqs,
                                                    Timestamp now) {
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(mu_);
    ++stats_.nacks_received;
    const std::chrono::microseconds rtt = RttGuardLocked(now);
    auto it = histories_.find(ssrc);
    Stream* stream = it == histories_.end() ? nullptr : &it->second;
    if (stream != nullptr) stream->holes.Expire(now, options_.history.max_age);
    for (uint16_t seq : seqs) {
      if (seen_.test(seq)) continue;
      seen_.set(seq);
      ++stats_.packets_requested;
      if (candidates.size() >= options_.max_burst) {
        ++stats_.over_burst;
        continue;
      }
      std::optional<Timestamp>* resent_at =
          stream != nullptr ? ResentAtLocked(*stream, seq, now) : nullptr;
      if (resent_at == nullptr) {
        ++stats_.missing;
        continue;
      }
      // Open whether or not it is resent now: the receiver waits on it.
      stream->holes.Asked(seq, now);
      if (*resent_at && now - **resent_at < rtt) {
        ++stats_.resent_within_rtt;
        continue;
      }
      std::vector<uint8_t> bytes;
      if (StoredPacket* stored = stream->history.Get(seq)) {
        bytes = stored->bytes;
      } else {
        // Not in the history, so ResentAtLocked found it in the padding log.
        const uint32_t ts = stream->padding.Find(seq, now, options_.history.max_age)->rtp_timestamp;
        bytes = stream->padding.last;
        bytes[2] = uint8_t(seq >> 8);
        bytes[3] = uint8_t(seq);
        bytes[4] = uint8_t(ts >> 24);
        bytes[5] = uint8_t(ts >> 16);
        bytes[6] = uint8_t(ts >> 8);
        bytes[7] = uint8_t(ts);
      }
      // Claimed now, so that a NACK handled on another thread meanwhile does
      // not resend it too; given back below when the budget refuses.
      candidates.push_back({seq, std::move(bytes), *resent_at});
      *resent_at = now;
    }
    for (uint16_t seq : seqs) seen_.reset(seq);
    CountHolesLocked();
  }

  size_t accepted = 0;
  if (options_.budget) {
    while (accepted < candidates.size() && options_.budget(candidates[accepted].bytes.size())) {
      ++accepted;
    }
  } else {
    accepted = candidates.size();
  }

  std::lock_guard lock(mu_);
  stats_.packets_resent += accepted;
  stats_.refused_by_budget += candidates.size() - accepted;
  if (accepted < candidates.size()) {
    auto it = histories_.find(ssrc);
    for (size_t i = accepted; it != histories_.end() && i < candidates.size(); ++i) {
      std::optional<Timestamp>* resent_at = ResentAtLocked(it->second, candidates[i].seq, now);
      if (resent_at != nullptr && *resent_at == now) *resent_at = candidates[i].previous_resent_at;
    }
  }
  std::vector<std::vector<uint8_t>> out;
  out.reserve(accepted);
  for (size_t i = 0; i < accepted; ++i) out.push_back(std::move(candidates[i].bytes));
  return out;
}

void Responder::OnTransportReceived(std::span<const uint16_t> transport) {
  if (!HasOpenHoles()) return;
  std::lock_guard lock(mu_);
  for (auto& [ssrc, stream] : histories_) stream.holes.Received(transport);
  CountHolesLocked();
}

std::optional<uint16_t> Responder::PaddingHeldBy(uint32_t ssrc, Timestamp now) {
  if (!HasOpenHoles()) return std::nullopt;
  std::lock_guard lock(mu_);
  // Without departures nothing tells when a repair left or arrived, so a
  // hole would only close by age: padding is not held on a guess.
  if (!departures_told_) return std::nullopt;
  auto it = histories_.find(ssrc);
  if (it == histories_.end()) return std::nullopt;
  Stream& stream = it->second;
  stream.holes.Expire(now, options_.history.max_age);
  CountHolesLocked();
  if (!stream.newest) return std::nullopt;
  const uint16_t behind = stream.holes.OldestBehind(*stream.newest);
  if (behind < options_.hole_reach) return std::nullopt;
  ++stats_.padding_held;
  return behind;
}

bool Responder::TooLateToJoin(uint32_t ssrc, std::span<const uint16_t> seqs) {
  std::lock_guard lock(mu_);
  auto it = histories_.find(ssrc);
  if (it == histories_.end() || !it->second.newest) return false;
  Stream& stream = it->second;
  const uint16_t newest = *stream.newest;
  // A mark half the number space behind no longer orders against new numbers.
  const uint16_t covers = stream.keyframe_covers.value_or(0);
  const bool covering =
      stream.keyframe_covers.has_value() && uint16_t(newest - covers) < uint16_t{0x8000};
  const bool late = std::ranges::any_of(seqs, [&](uint16_t seq) {
    if (covering && !SeqNewer(seq, covers)) return false;
    return SeqNewer(newest, seq) && uint16_t(newest - seq) >= options_.join_reach;
  });
  if (late) {
    ++stats_.too_late_to_join;
    stream.keyframe_covers = newest;
  }
  return late;
}

void Responder::CountHolesLocked() {
  size_t n = 0;
  for (const auto& [ssrc, stream] : histories_) n += stream.holes.size();
  open_holes_.store(n, std::memory_order_relaxed);
}

void Responder::SetRtt(std::chrono::microseconds rtt, Timestamp at) {
  std::lock_guard lock(mu_);
  // A sample no smaller than a later one can never be the window's minimum.
  while (!rtt_samples_.empty() && rtt_samples_.back().rtt >= rtt) rtt_samples_.pop_back();
  if (rtt_samples_.size() >= kMaxRttSamples) rtt_samples_.pop_front();
  rtt_samples_.push_back({at, rtt});
}

std::chrono::microseconds Responder::RttGuardLocked(Timestamp now) {
  // The newest sample stays whatever its age: the last word on the path.
  while (rtt_samples_.size() > 1 && now - rtt_samples_.front().at > kRttWindow) {
    rtt_samples_.pop_front();
  }
  return rtt_samples_.empty() ? std::chrono::microseconds(kDefaultRtt) : rtt_samples_.front().rtt;
}

void Responder::RemoveSsrc(uint32_t ssrc) {
  std::lock_guard lock(mu_);
  histories_.erase(ssrc);
  CountHolesLocked();
}

ResponderStats Responder::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace qv::rtc::nack
