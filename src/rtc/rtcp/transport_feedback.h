// Transport-wide congestion-control feedback (RTPFB FMT 15, from
// draft-holmer-rmcat-transport-wide-cc-extensions-01): which transport-wide
// sequence numbers arrived at the receiver, and when. Pure functions and
// values: no threads, no clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace qv::rtc::rtcp {

// A packet status symbol. The 1-bit vector chunk carries only the first two.
enum class TwccSymbol : uint8_t {
  kNotReceived = 0,
  kSmallDelta = 1,  // received; 1-byte receive delta, 0 to 63.75 ms
  kLargeDelta = 2,  // received; 2-byte signed receive delta
  kReserved = 3,    // refused where it describes a reported packet
};

// One 16-bit packet status chunk as it sits on the wire. Kept as the word so
// that a parsed feedback writes back bit for bit, padding symbols included.
struct TwccChunk {
  enum class Kind : uint8_t { kRunLength, kOneBitVector, kTwoBitVector };

  uint16_t word = 0;

  static constexpr uint16_t kMaxRunLength = 0x1FFF;
  static TwccChunk RunLength(TwccSymbol symbol, uint16_t length);
  // Up to 14 symbols (each kNotReceived or kSmallDelta); missing ones are
  // written as kNotReceived.
  static TwccChunk OneBitVector(std::span<const TwccSymbol> symbols);
  // Up to 7 symbols; missing ones are written as kNotReceived.
  static TwccChunk TwoBitVector(std::span<const TwccSymbol> symbols);

  Kind GetKind() const;
  // The run length, 14 or 7.
  size_t SymbolCount() const;
  // i < SymbolCount().
  TwccSymbol Symbol(size_t i) const;

  bool operator==(const TwccChunk&) const = default;
};

// The fate of one reported packet.
struct TwccPacketStatus {
  uint16_t sequence_number = 0;
  bool received = false;
  // Arrival after the previously received packet of this feedback (after the
  // reference time for the first); zero when not received. A multiple of
  // 250 µs.
  std::chrono::microseconds delta{0};

  bool operator==(const TwccPacketStatus&) const = default;
};

struct TransportFeedback {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence_number = 0;
  // 24-bit signed, in units of 64 ms, in the receiver's own time base.
  int32_t reference_time = 0;
  uint8_t feedback_packet_count = 0;
  // As on the wire. The last chunk may hold symbols past the packet status
  // count; they describe no packet.
  std::vector<TwccChunk> chunks;
  // One entry per reported packet (the packet status count), in sequence
  // order from base_sequence_number, wrapping at 65536.
  std::vector<TwccPacketStatus> packets;

  std::chrono::microseconds ReferenceTime() const { return reference_time * kReferenceUnit; }

  static constexpr std::chrono::microseconds kReferenceUnit{64000};
  static constexpr std::chrono::microseconds kDeltaUnit{250};

  bool operator==(const TransportFeedback&) const = default;
};

// A received packet and its arrival time on the receiver's clock.
struct TwccArrival {
  uint16_t sequence_number = 0;
  std::chrono::microseconds arrival{0};

  bool operator==(const TwccArrival&) const = default;
};

// Reads the feedback from an RTPFB FMT 15 packet's content: everything after
// the 4-byte common header, starting with the sender SSRC, with any RTCP
// padding already removed. Refuses a status count above `max_status_count`, a
// count the chunks do not cover, too few receive-delta bytes, a reserved
// symbol for a reported packet and more than 3 bytes after the deltas. Every
// refusal wraps ErrMalformed(). Allocation is bounded by the input size and
// max_status_count.
Result<TransportFeedback> ParseTransportFeedback(std::span<const uint8_t> content,
                                                 size_t max_status_count);

// Appends the packet (header, chunks, deltas, zero padding to a 32-bit word).
// Fails when the chunks do not describe `packets` (coverage, received flags,
// delta sizes) or a delta does not fit its symbol.
Result<void> WriteTransportFeedback(const TransportFeedback& feedback, std::vector<uint8_t>& out);

struct TwccBuildParams {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint8_t feedback_packet_count = 0;
  // The first reported number; by default the lowest received one.
  std::optional<uint16_t> base_sequence_number;
};

// The feedback for a set of received packets, in any order: numbers between
// them are reported as not received. The reference time is the arrival of
// the lowest-numbered packet rounded down to 64 ms; arrivals are rounded down
// to 250 µs. Without a base, numbers are taken within half the sequence range
// of the first one, so a set may cross the wrap. Fails on an empty set, a
// repeated number, more than 65535 reported packets, or two consecutive
// arrivals more than about 8.19 s apart (which need a new feedback packet).
Result<TransportFeedback> BuildTransportFeedback(const TwccBuildParams& params,
                                                 std::span<const TwccArrival> arrivals);

// The received packets with their arrival times: the reference time plus the
// running sum of deltas. Inverse of BuildTransportFeedback up to its rounding
// (and the 24-bit reference time's wrap every 12.4 days).
std::vector<TwccArrival> ReceivedArrivals(const TransportFeedback& feedback);

}  // namespace qv::rtc::rtcp
