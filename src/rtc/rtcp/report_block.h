// Report-block arithmetic (RFC 3550 §6.4, Appendix A): NTP time, loss
// fractions, the 24-bit cumulative loss, jitter, and the round-trip time a
// sender reads from the LSR/DLSR of a block that answers its SR. Values and a
// small per-source accumulator; no threads, no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "rtc/rtcp/packets.h"

namespace qv::rtc::rtcp {

// NTP time: seconds since 1900-01-01 in the high word, the fraction in the
// low word.
using WallTime = std::chrono::system_clock::time_point;
inline constexpr int64_t kNtpUnixOffsetSeconds = 2208988800;  // 1900 to 1970

uint64_t ToNtp(WallTime t);
WallTime FromNtp(uint64_t ntp);

// The middle 32 bits (16.16 seconds), as LSR carries them.
uint32_t CompactNtp(uint64_t ntp);
// A duration in 1/65536 s units (as DLSR) and back, rounded to nearest.
std::chrono::microseconds CompactNtpToDuration(uint32_t compact);
uint32_t DurationToCompactNtp(std::chrono::microseconds d);

// RFC 3550 A.3: lost/expected in 1/256 over one interval; 0 when nothing was
// expected or more arrived than expected (duplicates).
uint8_t FractionLost(int64_t expected_interval, int64_t received_interval);

// The cumulative loss clamped to the 24-bit signed field.
int32_t ClampCumulativeLost(int64_t lost);

// Round-trip time from a report block answering an SR we sent (RFC 3550
// §6.4.1): now − LSR − DLSR, on the sender's NTP clock. nullopt when the
// block echoes no SR (LSR 0). A result below zero, which clock steps can
// make, counts as zero.
std::optional<std::chrono::microseconds> RoundTripTime(const ReportBlock& block, uint64_t ntp_now);

// The receiving side of one source: sequence extension, loss and jitter
// (RFC 3550 A.1, A.3, A.8), and the report block that describes them. Owned
// and called by one thread.
class ReceiveStatistics {
 public:
  explicit ReceiveStatistics(uint32_t clock_rate) : clock_rate_(clock_rate) {}

  // One RTP packet of the source; `arrival` is on any monotonic clock.
  void OnPacket(uint16_t sequence_number, uint32_t rtp_timestamp,
                std::chrono::microseconds arrival);
  // The source's latest SR, so the next block can answer it.
  void OnSenderReport(const SenderReport& sr, uint64_t ntp_arrival);

  uint32_t ExtendedHighestSequence() const;
  int64_t CumulativeLost() const;
  uint32_t Jitter() const { return static_cast<uint32_t>(jitter_q4_ >> 4); }

  // The block for this source at `ntp_now`; starts a new loss interval.
  ReportBlock MakeReportBlock(uint32_t ssrc, uint64_t ntp_now);

 private:
  static constexpr uint16_t kMaxDropout = 3000;
  static constexpr uint16_t kMaxMisorder = 100;

  void Restart(uint16_t sequence_number);

  uint32_t clock_rate_;
  bool started_ = false;
  uint16_t max_seq_ = 0;
  uint32_t cycles_ = 0;  // count of wraps, times 65536
  uint32_t base_seq_ = 0;
  uint32_t bad_seq_ = 0x10000 + 1;  // a number no 16-bit sequence matches
  int64_t received_ = 0;
  int64_t expected_prior_ = 0;
  int64_t received_prior_ = 0;
  bool have_transit_ = false;
  int64_t transit_ = 0;
  int64_t jitter_q4_ = 0;  // jitter in timestamp units, times 16
  uint32_t last_sr_ = 0;
  uint64_t last_sr_arrival_ = 0;
};

}  // namespace qv::rtc::rtcp
