#include "rtc/peer/sample_track.h"

#include "rtc/peer/random.h"

namespace qv::rtc::peer {

StaticSampleTrack::StaticSampleTrack(CodecParameters codec, std::string id, std::string stream_id)
    : id_(std::move(id)),
      stream_id_(std::move(stream_id)),
      codec_(std::move(codec)),
      timestamp_(RandomValue<uint32_t>()) {}

CodecParameters StaticSampleTrack::codec() const {
  std::lock_guard lock(mu_);
  return codec_;
}

MediaKind StaticSampleTrack::kind() const {
  std::lock_guard lock(mu_);
  return codec_.mime_type.starts_with("audio/") ? MediaKind::kAudio : MediaKind::kVideo;
}

uint32_t StaticSampleTrack::NextTimestamp() const {
  std::lock_guard lock(mu_);
  return timestamp_;
}

void StaticSampleTrack::ContinueTimestampsFrom(const StaticSampleTrack& previous) {
  const uint32_t next = previous.NextTimestamp();
  std::lock_guard lock(mu_);
  timestamp_ = next;
}

std::optional<std::string> StaticSampleTrack::BindingId() const {
  std::lock_guard lock(mu_);
  if (!binding_) return std::nullopt;
  return binding_->id;
}

Result<void> StaticSampleTrack::WriteSample(const Sample& sample) {
  std::lock_guard write_lock(write_mu_);
  std::function<Result<void>(std::span<const uint8_t>, uint32_t)> send;
  uint32_t stamp = 0;
  uint32_t clock_rate = 0;
  {
    std::lock_guard lock(mu_);
    if (binding_) {
      send = binding_->send;
      clock_rate = binding_->codec.clock_rate;
    }
    if (clock_rate == 0) clock_rate = codec_.clock_rate;
    stamp = timestamp_;
  }
  Result<void> sent;
  if (send && !sample.data.empty()) sent = send(sample.data, stamp);
  // The clock advances whether or not the data could be sent, so a failed
  // write does not shift the samples after it.
  const int64_t nanos = std::max<int64_t>(0, sample.duration.count());
  std::lock_guard lock(mu_);
  // nanos * clock_rate stays far inside 64 bits for any duration under a
  // year at 90 kHz; longer ones are clamped.
  constexpr int64_t kMaxNanos = int64_t{365} * 24 * 3600 * 1'000'000'000;
  const uint64_t scaled =
      static_cast<uint64_t>(std::min(nanos, kMaxNanos)) * clock_rate + remainder_;
  timestamp_ += static_cast<uint32_t>(scaled / 1'000'000'000);
  remainder_ = scaled % 1'000'000'000;
  return sent;
}

Result<void> RawRtpTrack::WriteRtp(rtp::RtpPacket packet) { return SendRtp(std::move(packet)); }

Result<void> StaticSampleTrack::SendRtp(rtp::RtpPacket packet) {
  std::function<Result<void>(rtp::RtpPacket)> send;
  {
    std::lock_guard lock(mu_);
    if (binding_) send = binding_->send_rtp;
  }
  if (!send) return {};
  return send(std::move(packet));
}

void StaticSampleTrack::Bind(TrackBinding binding) {
  std::function<void(const std::string&)> hook;
  const std::string id = binding.id;
  {
    std::lock_guard lock(mu_);
    binding_ = std::move(binding);
    hook = on_bind_;
  }
  if (hook) hook(id);
}

void StaticSampleTrack::Unbind(const std::string& binding_id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    if (!binding_ || binding_->id != binding_id) return;
    binding_.reset();
    hook = on_unbind_;
  }
  if (hook) hook(binding_id);
}

void StaticSampleTrack::OnBind(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  on_bind_ = std::move(hook);
}

void StaticSampleTrack::OnUnbind(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  on_unbind_ = std::move(hook);
}

}  // namespace qv::rtc::peer
