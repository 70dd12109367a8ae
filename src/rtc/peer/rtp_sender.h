// The sending half of a transceiver: holds its track and, while the
// negotiation says the transceiver sends with a codec and the transport has
// its SRTP keys, binds the track so that every sample is packetized by the
// codec (VP8, H.264, H.265; others go whole), stamped with the sender's SSRC,
// payload type, sequence numbers and mid, and handed to the media plane.
//
// Thread-safe. Track bind and unbind hooks and the RTCP reader run outside
// the sender's lock; the reader runs through `post` (the peer's executor),
// never on the thread that received the packet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/media/media_plane.h"
#include "rtc/peer/media_engine.h"
#include "rtc/peer/sample_track.h"
#include "rtc/rtcp/packets.h"
#include "rtc/rtp/extension_map.h"
#include "rtc/rtp/packetizer.h"

namespace qv::rtc::peer {

// The most an RTP packet of ours takes before SRTP, so that the protected
// datagram stays inside a 1200-byte path MTU budget; the SRTP tag (16 bytes
// at most) is reserved out of it.
inline constexpr size_t kMaxRtpPacketSize = 1200;
inline constexpr size_t kSrtpReserve = 16;

// What the last negotiation settled for one sender.
struct SenderNegotiation {
  bool sending = false;
  std::optional<CodecParameters> codec;
  std::string mid;
  rtp::ExtensionMap extensions;
};

class RtpSender : public std::enable_shared_from_this<RtpSender> {
 public:
  // Runs a task on the peer's executor; empty runs it inline (tests).
  using Post = std::function<void(std::function<void()>)>;
  // `clock` (default: the real one) times the gap across a track change.
  RtpSender(MediaKind kind, uint32_t ssrc, std::shared_ptr<media::MediaPlane> plane, Post post = {},
            Clock* clock = nullptr);
  ~RtpSender();

  uint32_t ssrc() const { return ssrc_; }
  std::shared_ptr<StaticSampleTrack> track() const;

  // Swaps the track without renegotiation; null sends nothing. Refuses a
  // track of the other kind.
  Result<void> ReplaceTrack(std::shared_ptr<StaticSampleTrack> track);

  // The remote's RTCP about this sender (PLI, FIR, NACK, REMB, receiver
  // reports, transport-wide feedback), in arrival order. A reader set later
  // replaces the earlier one for the packets delivered after the call.
  void OnRtcp(std::function<void(const rtcp::Packet&)> reader);
  // The stack found the receiver cannot go on without a keyframe (a repair
  // asked for too late to join the frames after it); called like the
  // reader, on the peer's executor.
  void OnKeyframeNeeded(std::function<void()> handler);
  // For the peer connection: one packet for the reader.
  void DeliverRtcp(const rtcp::Packet& packet);
  void DeliverKeyframeNeeded();

  // About `bytes` of padding-only packets (at least one, each with the most
  // padding a packet can say), numbered on in the stream's sequence and
  // stamped with the last frame's timestamp, so that a receiver keeps them
  // apart from media and counts them for congestion feedback. Sends nothing
  // (0) before the stream's first sample, while not sending, on an audio
  // sender and on a stream whose track writes its own RTP packets (their
  // numbers are not ours to continue). Returns the packets sent.
  Result<std::size_t> SendPadding(std::int64_t bytes);

  // nullopt until the sender first sent.
  std::optional<media::OutboundRtpStats> GetStats() const;

  // For the peer connection.
  void SetNegotiation(SenderNegotiation negotiation);
  void SetTransportReady(bool ready);
  // Unbinds for good. Idempotent.
  void Stop();

 private:
  Result<void> SendSample(uint64_t generation, std::span<const uint8_t> data, uint32_t timestamp);
  Result<void> SendPacket(uint64_t generation, rtp::RtpPacket packet);
  // The stream's timestamp for a track's own `timestamp`.
  uint32_t StreamTimestampLocked(uint32_t timestamp, uint32_t clock_rate);
  // Binds or unbinds the track to match the state; call without mu_.
  void Update();
  std::string BindingIdLocked() const;

  const MediaKind kind_;
  const uint32_t ssrc_;
  const std::shared_ptr<media::MediaPlane> plane_;
  const Post post_;
  Clock& clock_;

  // Held from numbering a sample's (or padding's) packets until they are in
  // the chain, so that the pacer gets them in sequence order whoever sends
  // (the track's writer, or the pacer asking for padding). Before mu_.
  std::mutex send_mu_;
  mutable std::mutex mu_;
  std::shared_ptr<StaticSampleTrack> track_;         // guarded by mu_
  SenderNegotiation negotiation_;                    // guarded by mu_
  bool transport_ready_ = false;                     // guarded by mu_
  bool stopped_ = false;                             // guarded by mu_
  bool added_to_plane_ = false;                      // guarded by mu_
  std::function<void(const rtcp::Packet&)> reader_;  // guarded by mu_
  std::function<void()> keyframe_needed_;            // guarded by mu_
  // The track bound now and under which binding generation.
  std::shared_ptr<StaticSampleTrack> bound_track_;  // guarded by mu_
  uint64_t generation_ = 0;                         // guarded by mu_
  std::optional<CodecParameters> bound_codec_;      // guarded by mu_
  std::unique_ptr<rtp::Packetizer> packetizer_;     // guarded by mu_
  uint16_t next_sequence_;                          // guarded by mu_
  // The VP8 picture id the next packetizer starts from: like the sequence
  // numbers, it runs on across rebinding, since a receiver drops frames whose
  // id looks older than the last one it decoded on this stream.
  uint16_t next_picture_id_;  // guarded by mu_
  // RTP timestamps, too, run on across a new track: each track starts its
  // own clock at random, and a receiver that saw the stream's timestamps go
  // back drops the new track's frames as older than the last it decoded (a
  // codec change on the same stream is dropped for good). A new track's
  // timestamps are shifted to follow the last one sent by the time since.
  std::weak_ptr<StaticSampleTrack> timestamp_track_;  // guarded by mu_: the track of the offset
  bool rebase_pending_ = false;                       // guarded by mu_
  uint32_t timestamp_offset_ = 0;                     // guarded by mu_
  std::optional<uint32_t> last_timestamp_;            // guarded by mu_: the last one sent
  bool raw_packets_ = false;                          // guarded by mu_: the track sent its own RTP
  Clock::MonoTime last_sent_at_{};                    // guarded by mu_
};

}  // namespace qv::rtc::peer
