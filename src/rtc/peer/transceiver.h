// One RTP transceiver of a peer connection: a media section the host sends
// on (or refuses), with its direction, codec preferences, and the sender that
// carries its track. Thread-safe; changes that need a new offer report it to
// the peer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtc/peer/local_description.h"
#include "rtc/peer/media_engine.h"
#include "rtc/peer/rtp_sender.h"
#include "rtc/peer/sample_track.h"
#include "rtc/sdp/sdp.h"

namespace qv::rtc::peer {

struct TransceiverInit {
  sdp::Direction direction = sdp::Direction::kSendRecv;
  std::vector<std::string> stream_ids;
};

class Transceiver {
 public:
  // Made by the peer connection. `rows` are the media engine's codecs of the
  // kind; `on_change` runs (outside our lock) when a change needs an offer.
  // `sender` sends on `ssrc`.
  Transceiver(MediaKind kind, TransceiverInit init, uint32_t ssrc, std::string track_id,
              std::vector<CodecParameters> rows, std::function<void()> on_change,
              std::shared_ptr<RtpSender> sender);

  MediaKind kind() const { return kind_; }
  uint32_t ssrc() const { return ssrc_; }
  const std::string& stream_id() const { return stream_id_; }
  const std::string& track_id() const { return track_id_; }

  std::optional<std::string> mid() const;
  sdp::Direction direction() const;
  // What the last answer settled for the host; none before.
  std::optional<sdp::Direction> current_direction() const;
  bool stopped() const;
  // The first codec of the current answer (with its payload type); none
  // before one is negotiated or while refused.
  std::optional<CodecParameters> NegotiatedCodec() const;

  // The track the transceiver sends while the negotiation lets it; either
  // call swaps it at once, without renegotiation. Refuses a track of the
  // other kind.
  Result<void> SetTrack(std::shared_ptr<StaticSampleTrack> track) {
    return sender_->ReplaceTrack(std::move(track));
  }
  Result<void> ReplaceTrack(std::shared_ptr<StaticSampleTrack> track) {
    return sender_->ReplaceTrack(std::move(track));
  }
  std::shared_ptr<StaticSampleTrack> track() const { return sender_->track(); }
  const std::shared_ptr<RtpSender>& sender() const { return sender_; }

  void SetDirection(sdp::Direction direction);
  // Stops sending; the next offer or answer refuses the section. Idempotent.
  void Stop();
  // Every entry must match one of the media engine's rows for this kind by
  // codec and the parameters that matter (CodecsMatch), so an entry may be
  // the remote's offered row with its own payload type and format
  // parameters; an empty list goes back to the engine's order.
  Result<void> SetCodecPreferences(std::vector<CodecParameters> codecs);
  std::vector<CodecParameters> CodecPreferences() const;

  // For the peer connection.
  LocalMedia Describe() const;
  void Associate(std::string mid);
  // Undoes an association that a rolled-back description made.
  void Dissociate();
  void Negotiated(std::optional<sdp::Direction> direction, std::optional<CodecParameters> codec);

 private:
  void Changed();

  const MediaKind kind_;
  const uint32_t ssrc_;
  const std::string stream_id_;
  const std::string track_id_;
  const std::vector<CodecParameters> rows_;
  const std::function<void()> on_change_;
  const std::shared_ptr<RtpSender> sender_;

  mutable std::mutex mu_;
  std::optional<std::string> mid_;             // guarded by mu_
  sdp::Direction direction_;                   // guarded by mu_
  std::optional<sdp::Direction> current_;      // guarded by mu_
  bool stopped_ = false;                       // guarded by mu_
  std::vector<CodecParameters> preferences_;   // guarded by mu_
  std::optional<CodecParameters> negotiated_;  // guarded by mu_
};

}  // namespace qv::rtc::peer
