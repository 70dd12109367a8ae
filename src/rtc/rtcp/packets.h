// The RTCP packets our WebRTC stack reads and writes (RFC 3550 §6, RFC 4585
// feedback, RFC 5104 FIR, REMB, transport-wide feedback), as plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "rtc/rtcp/transport_feedback.h"

namespace qv::rtc::rtcp {

// Packet types (RFC 3550 §12.1, RFC 4585 §6.1).
inline constexpr uint8_t kTypeSenderReport = 200;
inline constexpr uint8_t kTypeReceiverReport = 201;
inline constexpr uint8_t kTypeSourceDescription = 202;
inline constexpr uint8_t kTypeBye = 203;
inline constexpr uint8_t kTypeApp = 204;
inline constexpr uint8_t kTypeTransportFeedback = 205;  // RTPFB
inline constexpr uint8_t kTypePayloadFeedback = 206;    // PSFB

// Feedback message types (FMT) in the count field.
inline constexpr uint8_t kFmtNack = 1;               // RTPFB, RFC 4585 §6.2.1
inline constexpr uint8_t kFmtTransportWideCc = 15;   // RTPFB
inline constexpr uint8_t kFmtPli = 1;                // PSFB, RFC 4585 §6.3.1
inline constexpr uint8_t kFmtFir = 4;                // PSFB, RFC 5104 §4.3.1
inline constexpr uint8_t kFmtApplicationLayer = 15;  // PSFB; REMB lives here

// RFC 3550 §6.4.1. The cumulative count is 24-bit signed on the wire.
struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;  // fixed point, /256
  int32_t cumulative_lost = 0;
  uint32_t extended_highest_sequence = 0;
  uint32_t jitter = 0;               // RTP timestamp units
  uint32_t last_sr = 0;              // middle 32 bits of the last SR's NTP time; 0: none yet
  uint32_t delay_since_last_sr = 0;  // units of 1/65536 s

  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  uint32_t sender_ssrc = 0;
  uint64_t ntp_time = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReportBlock> report_blocks;  // at most 31

  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t sender_ssrc = 0;
  std::vector<ReportBlock> report_blocks;  // at most 31

  bool operator==(const ReceiverReport&) const = default;
};

// One SDES chunk; items other than CNAME are skipped on read.
struct SdesChunk {
  uint32_t ssrc = 0;
  std::string cname;  // at most 255 bytes; empty: no CNAME item

  bool operator==(const SdesChunk&) const = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;  // at most 31

  bool operator==(const SourceDescription&) const = default;
};

struct Bye {
  std::vector<uint32_t> ssrcs;  // at most 31
  std::string reason;           // at most 255 bytes

  bool operator==(const Bye&) const = default;
};

// Generic NACK with its PID+BLP entries expanded.
struct Nack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> sequence_numbers;  // in the order the entries list them
  // On read: numbers past ParseOptions::max_nack_sequence_numbers were dropped.
  bool capped = false;

  bool operator==(const Nack&) const = default;
};

// Picture loss indication.
struct Pli {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;

  bool operator==(const Pli&) const = default;
};

struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence_number = 0;

  bool operator==(const FirEntry&) const = default;
};

// Full intra request (RFC 5104 §4.3.1); the media SSRC field is 0 on the wire.
struct Fir {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<FirEntry> entries;

  bool operator==(const Fir&) const = default;
};

// Receiver estimated maximum bitrate (draft-alvestrand-rmcat-remb). The wire
// carries an 18-bit mantissa and a 6-bit exponent: a written bitrate needing
// more than 18 significant bits is rounded down.
struct Remb {
  uint32_t sender_ssrc = 0;
  uint64_t bitrate_bps = 0;
  std::vector<uint32_t> ssrcs;  // at most 255

  bool operator==(const Remb&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Bye, Nack, Pli, Fir,
                            Remb, TransportFeedback>;

}  // namespace qv::rtc::rtcp
