// The media plane of one peer connection: the senders' RTP through the
// interceptor chain to the wire, the remote's RTCP back to the chain, the
// congestion controller and each sender's reader, and a sender report per
// sending SSRC every report interval.
//
// The wire (SRTP protection and the ICE transport) is the peer's, handed in
// as functions, so that the plane is tested without a network.
//
// Threads: any thread sends frames and hands in RTCP; packets reach the wire
// on the pacer's thread, reports on the clock's timer thread. RTCP readers
// run on the thread that called HandleRtcp, never under the plane's lock, so
// they may call back into the plane. After Close returns none runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/cc/send_side_estimator.h"
#include "rtc/media/default_interceptors.h"
#include "rtc/media/interceptor.h"
#include "rtc/rtcp/packets.h"
#include "rtc/rtp/extension_map.h"
#include "rtc/rtp/rtp_packet.h"

namespace qv::rtc::media {

// Puts a packet on the wire, protecting it in place first.
using WireFn = std::function<Result<void>(std::vector<uint8_t>& packet)>;

struct MediaPlaneConfig {
  Clock* clock = nullptr;  // required
  WireFn send_rtp;         // required
  WireFn send_rtcp;        // required
  InterceptorRegistry interceptors = DefaultInterceptors();
  // Handed to the chain's congestion-control stage, which makes the
  // connection's pacer and estimator with it. Empty: the stage's own (the
  // stack's estimator and leaky bucket). Without such a stage the plane
  // makes the stack's estimator over a pacer that only remembers the rate.
  EstimatorFactory estimator_factory;
  // Told the estimator once it is made, unwrapped: the real estimate, not
  // whatever a wrapper makes of it.
  std::function<void(cc::BandwidthEstimator&)> on_estimator;
  std::string cname;  // in the SDES of our reports
  std::chrono::milliseconds report_interval{1000};
};

struct SenderConfig {
  uint32_t ssrc = 0;
  uint32_t clock_rate = 90000;
  // The remote's RTCP about this sender: NACK, PLI, FIR, REMB naming it,
  // receiver reports with a block for it, and transport-wide feedback.
  std::function<void(const rtcp::Packet&)> on_rtcp;
  // A stage found the receiver cannot go on without a keyframe of this
  // sender (a repair asked for too late to join the frames after it).
  std::function<void()> on_keyframe_needed = {};
};

// What the interceptors learn of a sender's stream beyond its SSRC and
// clock rate (StreamInfo).
struct StreamFacts {
  uint8_t payload_type = 0;
  std::string mime_type;
  // nullopt: the connection's negotiated extensions as SetExtensions last
  // gave them.
  std::optional<rtp::ExtensionMap> extensions;
  std::vector<std::string> rtcp_feedback;  // empty: not told
};

// outbound-rtp, as far as the plane knows it.
struct OutboundRtpStats {
  uint32_t ssrc = 0;
  uint64_t packets_sent = 0;       // retransmissions included
  uint64_t bytes_sent = 0;         // payload octets, as the SR counts them
  uint64_t header_bytes_sent = 0;  // RTP headers and padding
  uint64_t frames_sent = 0;
  uint64_t nack_count = 0;
  uint64_t pli_count = 0;
  uint64_t fir_count = 0;
  // Packets that went out again (a sequence number not newer than one
  // already sent), and their payload octets; also counted above.
  uint64_t retransmitted_packets_sent = 0;
  uint64_t retransmitted_bytes_sent = 0;
};

// remote-inbound-rtp: what the remote's last report block said of a sender.
struct RemoteInboundRtpStats {
  uint32_t ssrc = 0;
  int64_t packets_lost = 0;  // cumulative, as reported (may be negative)
  double fraction_lost = 0;  // of the last report interval, 0..1
  uint32_t jitter = 0;       // RTP timestamp units
  uint32_t extended_highest_sequence = 0;
  // From the block's LSR and DLSR (RFC 3550 section 6.4.1); nullopt until a
  // block answers one of our sender reports.
  std::optional<std::chrono::microseconds> round_trip_time;
  std::chrono::microseconds total_round_trip_time{0};
  uint64_t round_trip_time_measurements = 0;
  uint64_t reports_received = 0;
};

class MediaPlane {
 public:
  static Result<std::unique_ptr<MediaPlane>> Create(MediaPlaneConfig config);
  ~MediaPlane();  // Close()
  MediaPlane(const MediaPlane&) = delete;
  MediaPlane& operator=(const MediaPlane&) = delete;

  // Refuses SSRC 0 and an SSRC already sending.
  // Binds the sender's stream through every stage with its facts.
  Result<void> AddSender(SenderConfig sender, StreamFacts facts = {});
  void RemoveSender(uint32_t ssrc);

  // The negotiated header extensions (the stamper reads the transport-wide
  // id from here).
  void SetExtensions(const rtp::ExtensionMap& extensions);

  // One frame's packets, in order, into the chain. Refuses packets of a
  // sender not added.
  Result<void> SendFrame(std::span<const rtp::RtpPacket> packets);
  // Padding-only packets of a sender into the chain: like a frame's, but
  // they count as no frame and leave the timestamp the sender reports in
  // its SRs where the last frame put it.
  Result<void> SendPadding(std::span<const rtp::RtpPacket> packets);
  // Whether every stage lets the sender `ssrc` pad now; asked before the
  // padding is numbered, since a number once taken must be sent.
  bool PaddingAllowed(uint32_t ssrc);

  // An unprotected RTCP datagram from the remote.
  void HandleRtcp(std::span<const uint8_t> datagram);

  // A sender report for every sender that has sent, with SDES; the timer
  // calls it every report interval.
  Result<void> SendReports();

  std::optional<OutboundRtpStats> Stats(uint32_t ssrc) const;
  std::vector<OutboundRtpStats> AllStats() const;
  // One entry per sender the remote has reported on.
  std::vector<RemoteInboundRtpStats> AllRemoteInboundStats() const;
  // The round trip of the last report block that measured one, any sender.
  std::optional<std::chrono::microseconds> LastRoundTripTime() const;
  // RTCP packets dropped because they named none of our senders.
  uint64_t unknown_ssrc_dropped() const;
  // The estimator the congestion-control stage made, unwrapped.
  cc::BandwidthEstimator* estimator() const {
    auto* attached = estimator_.load();
    return attached ? &attached->Unwrap() : nullptr;
  }

  // Idempotent and bounded; afterwards nothing is sent and no reader runs
  // (except one already running on another thread).
  void Close();

 private:
  // A frame's packets (counted, and setting the SR's timestamp) or padding.
  Result<void> SendPackets(std::span<const rtp::RtpPacket> packets, bool frame);

  struct Sender {
    SenderConfig config;
    PacketWriter writer;  // through the chain
    std::optional<uint8_t> transport_cc_id;
    OutboundRtpStats stats;
    bool has_sent = false;
    std::optional<uint16_t> highest_sequence;
    std::optional<RemoteInboundRtpStats> remote;
    uint32_t last_timestamp = 0;
    Clock::MonoTime last_timestamp_at{};
  };

  explicit MediaPlane(MediaPlaneConfig config);
  Result<void> Init();
  Result<void> ToWire(std::vector<uint8_t> packet);
  void ScheduleReports();

  MediaPlaneConfig config_;
  Clock& clock_;
  // The pacer and estimator when the chain has no congestion-control stage.
  class RatePacer;
  std::unique_ptr<RatePacer> fallback_pacer_;
  std::unique_ptr<cc::BandwidthEstimator> fallback_estimator_;
  std::vector<std::unique_ptr<Interceptor>> chain_;  // fixed after Init
  // Set once during Init (by the congestion-control stage, or the fallback).
  std::atomic<cc::BandwidthEstimator*> estimator_{nullptr};
  std::unique_ptr<Timer> report_timer_;

  mutable std::mutex mu_;
  bool closed_ = false;                                // guarded by mu_
  std::map<uint32_t, Sender> senders_;                 // guarded by mu_
  std::optional<uint8_t> transport_cc_id_;             // guarded by mu_
  rtp::ExtensionMap extensions_;                       // guarded by mu_
  uint64_t unknown_dropped_ = 0;                       // guarded by mu_
  std::optional<std::chrono::microseconds> last_rtt_;  // guarded by mu_
};

}  // namespace qv::rtc::media
