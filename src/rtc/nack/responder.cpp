#include "rtc/nack/responder.h"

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
    it = histories_.emplace(*ssrc, PacketHistory(options_.history)).first;
  }
  it->second.Put(packet, *seq, sent_at);
  return {};
}

std::vector<std::vector<uint8_t>> Responder::OnNack(uint32_t ssrc, std::span<const uint16_t> seqs,
                                                    Timestamp now) {
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(mu_);
    ++stats_.nacks_received;
    auto it = histories_.find(ssrc);
    PacketHistory* history = it == histories_.end() ? nullptr : &it->second;
    for (uint16_t seq : seqs) {
      if (seen_.test(seq)) continue;
      seen_.set(seq);
      ++stats_.packets_requested;
      if (candidates.size() >= options_.max_burst) {
        ++stats_.over_burst;
        continue;
      }
      StoredPacket* stored = history != nullptr ? history->Get(seq) : nullptr;
      if (stored == nullptr) {
        ++stats_.missing;
        continue;
      }
      if (stored->resent_at && now - *stored->resent_at < rtt_) {
        ++stats_.resent_within_rtt;
        continue;
      }
      // Claimed now, so that a NACK handled on another thread meanwhile does
      // not resend it too; given back below when the budget refuses.
      candidates.push_back({seq, stored->bytes, stored->resent_at});
      stored->resent_at = now;
    }
    for (uint16_t seq : seqs) seen_.reset(seq);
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
      StoredPacket* stored = it->second.Get(candidates[i].seq);
      if (stored != nullptr && stored->resent_at == now) {
        stored->resent_at = candidates[i].previous_resent_at;
      }
    }
  }
  std::vector<std::vector<uint8_t>> out;
  out.reserve(accepted);
  for (size_t i = 0; i < accepted; ++i) out.push_back(std::move(candidates[i].bytes));
  return out;
}

void Responder::SetRtt(std::chrono::microseconds rtt) {
  std::lock_guard lock(mu_);
  rtt_ = rtt;
}

void Responder::RemoveSsrc(uint32_t ssrc) {
  std::lock_guard lock(mu_);
  histories_.erase(ssrc);
}

ResponderStats Responder::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace qv::rtc::nack
