#include "rtc/rtcp/report_block.h"

#include <algorithm>
#include <cstdlib>

namespace qv::rtc::rtcp {

using std::chrono::microseconds;

uint64_t ToNtp(WallTime t) {
  const int64_t us = std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count();
  const int64_t unix_seconds = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
  const int64_t sub_us = us - unix_seconds * 1000000;
  const auto seconds = static_cast<uint64_t>(unix_seconds + kNtpUnixOffsetSeconds);
  // Rounded to nearest: 2^32 / 10^6 is not whole.
  const uint64_t fraction = ((static_cast<uint64_t>(sub_us) << 32) + 500000) / 1000000;
  return (seconds << 32) + fraction;
}

WallTime FromNtp(uint64_t ntp) {
  const auto seconds = static_cast<int64_t>(ntp >> 32) - kNtpUnixOffsetSeconds;
  const auto sub_us = static_cast<int64_t>(((ntp & 0xFFFFFFFFu) * 1000000 + (1ull << 31)) >> 32);
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(microseconds(seconds * 1000000 + sub_us)));
}

uint32_t CompactNtp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

microseconds CompactNtpToDuration(uint32_t compact) {
  return microseconds((uint64_t{compact} * 1000000 + 0x8000) >> 16);
}

uint32_t DurationToCompactNtp(microseconds d) {
  if (d.count() <= 0) return 0;
  const uint64_t units = ((static_cast<uint64_t>(d.count()) << 16) + 500000) / 1000000;
  return static_cast<uint32_t>(std::min<uint64_t>(units, 0xFFFFFFFFu));
}

uint8_t FractionLost(int64_t expected_interval, int64_t received_interval) {
  const int64_t lost = expected_interval - received_interval;
  if (expected_interval <= 0 || lost <= 0) return 0;
  return static_cast<uint8_t>(std::min<int64_t>(255, (lost << 8) / expected_interval));
}

int32_t ClampCumulativeLost(int64_t lost) {
  return static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
}

std::optional<microseconds> RoundTripTime(const ReportBlock& block, uint64_t ntp_now) {
  if (block.last_sr == 0) return std::nullopt;
  // Modulo 2^32 on purpose: the compact times wrap every 18 hours.
  const uint32_t rtt = CompactNtp(ntp_now) - block.last_sr - block.delay_since_last_sr;
  if (static_cast<int32_t>(rtt) < 0) return microseconds(0);
  return CompactNtpToDuration(rtt);
}

void ReceiveStatistics::Restart(uint16_t sequence_number) {
  started_ = true;
  max_seq_ = sequence_number;
  cycles_ = 0;
  base_seq_ = sequence_number;
  bad_seq_ = 0x10000 + 1;
  received_ = 0;
  expected_prior_ = 0;
  received_prior_ = 0;
}

void ReceiveStatistics::OnPacket(uint16_t seq, uint32_t rtp_timestamp, microseconds arrival) {
  if (!started_) {
    Restart(seq);
  } else {
    const auto udelta = static_cast<uint16_t>(seq - max_seq_);
    if (udelta < kMaxDropout) {
      if (seq < max_seq_) cycles_ += 0x10000;
      max_seq_ = seq;
    } else if (udelta <= 0x10000 - kMaxMisorder) {
      // A big jump: believe it only when the next packet follows it (the
      // sender restarted), as RFC 3550 A.1 does.
      if (seq != bad_seq_) {
        bad_seq_ = (uint32_t{seq} + 1) & 0xFFFF;
        return;
      }
      Restart(seq);
      have_transit_ = false;
    }
    // Otherwise a duplicate or a late packet: counted, max unchanged.
  }
  ++received_;

  // Interarrival jitter (RFC 3550 A.8) in timestamp units.
  const int64_t arrival_units = arrival.count() * int64_t{clock_rate_} / 1000000;
  const int64_t transit = arrival_units - int64_t{rtp_timestamp};
  if (have_transit_) {
    // Timestamps wrap at 2^32; the difference of two transits is small.
    const auto d = static_cast<int32_t>(static_cast<uint32_t>(transit - transit_));
    jitter_q4_ += std::abs(int64_t{d}) - ((jitter_q4_ + 8) >> 4);
  }
  transit_ = transit;
  have_transit_ = true;
}

void ReceiveStatistics::OnSenderReport(const SenderReport& sr, uint64_t ntp_arrival) {
  last_sr_ = CompactNtp(sr.ntp_time);
  last_sr_arrival_ = ntp_arrival;
}

uint32_t ReceiveStatistics::ExtendedHighestSequence() const { return cycles_ + max_seq_; }

int64_t ReceiveStatistics::CumulativeLost() const {
  if (!started_) return 0;
  const int64_t expected = int64_t{ExtendedHighestSequence()} - base_seq_ + 1;
  return expected - received_;
}

ReportBlock ReceiveStatistics::MakeReportBlock(uint32_t ssrc, uint64_t ntp_now) {
  ReportBlock b;
  b.ssrc = ssrc;
  if (started_) {
    const int64_t expected = int64_t{ExtendedHighestSequence()} - base_seq_ + 1;
    b.fraction_lost = FractionLost(expected - expected_prior_, received_ - received_prior_);
    expected_prior_ = expected;
    received_prior_ = received_;
    b.cumulative_lost = ClampCumulativeLost(CumulativeLost());
    b.extended_highest_sequence = ExtendedHighestSequence();
    b.jitter = Jitter();
  }
  if (last_sr_ != 0) {
    b.last_sr = last_sr_;
    b.delay_since_last_sr = CompactNtp(ntp_now) - CompactNtp(last_sr_arrival_);
  }
  return b;
}

}  // namespace qv::rtc::rtcp
