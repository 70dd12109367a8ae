#include "rtc/peer/transceiver.h"

#include <algorithm>

#include "core/format.h"

namespace qv::rtc::peer {

Transceiver::Transceiver(MediaKind kind, TransceiverInit init, uint32_t ssrc, std::string track_id,
                         std::vector<CodecParameters> rows, std::function<void()> on_change,
                         std::shared_ptr<RtpSender> sender)
    : kind_(kind),
      ssrc_(ssrc),
      stream_id_(init.stream_ids.empty() ? std::string() : init.stream_ids.front()),
      track_id_(std::move(track_id)),
      rows_(std::move(rows)),
      on_change_(std::move(on_change)),
      sender_(std::move(sender)),
      direction_(init.direction) {}

std::optional<std::string> Transceiver::mid() const {
  std::lock_guard lock(mu_);
  return mid_;
}

sdp::Direction Transceiver::direction() const {
  std::lock_guard lock(mu_);
  return direction_;
}

std::optional<sdp::Direction> Transceiver::current_direction() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool Transceiver::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::optional<CodecParameters> Transceiver::NegotiatedCodec() const {
  std::lock_guard lock(mu_);
  return negotiated_;
}

void Transceiver::SetDirection(sdp::Direction direction) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || direction_ == direction) return;
    direction_ = direction;
  }
  Changed();
}

void Transceiver::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    current_.reset();
    negotiated_.reset();
  }
  sender_->Stop();
  Changed();
}

Result<void> Transceiver::SetCodecPreferences(std::vector<CodecParameters> codecs) {
  for (const auto& want : codecs) {
    // A preference may name the remote's row (its payload type and format
    // parameters): a registered row of the same codec suffices.
    const bool registered = std::ranges::any_of(
        rows_, [&](const CodecParameters& row) { return CodecsMatch(row, want); });
    if (!registered)
      return Fail(
          Errorf("peer: codec preference %s %q is not registered", want.mime_type, want.fmtp));
  }
  std::lock_guard lock(mu_);
  preferences_ = std::move(codecs);
  return {};
}

std::vector<CodecParameters> Transceiver::CodecPreferences() const {
  std::lock_guard lock(mu_);
  return preferences_;
}

LocalMedia Transceiver::Describe() const {
  // The caller names the track and its stream (a=msid); a transceiver
  // without a track keeps the ids it was made with.
  const std::shared_ptr<StaticSampleTrack> track = sender_->track();
  std::lock_guard lock(mu_);
  LocalMedia media;
  media.mid = mid_.value_or("");
  media.kind = kind_;
  media.direction = direction_;
  media.stopped = stopped_;
  media.preferred = !preferences_.empty();
  media.codecs = media.preferred ? preferences_ : rows_;
  media.ssrc = ssrc_;
  media.stream_id = track && !track->stream_id().empty() ? track->stream_id() : stream_id_;
  media.track_id = track && !track->id().empty() ? track->id() : track_id_;
  return media;
}

void Transceiver::Associate(std::string mid) {
  std::lock_guard lock(mu_);
  if (!mid_) mid_ = std::move(mid);
}

void Transceiver::Dissociate() {
  std::lock_guard lock(mu_);
  mid_.reset();
}

void Transceiver::Negotiated(std::optional<sdp::Direction> direction,
                             std::optional<CodecParameters> codec) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  current_ = direction;
  negotiated_ = std::move(codec);
}

void Transceiver::Changed() {
  if (on_change_) on_change_();
}

}  // namespace qv::rtc::peer
