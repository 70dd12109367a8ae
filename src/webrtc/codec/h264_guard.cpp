#include "webrtc/codec/h264_guard.h"

#include <utility>

#include "core/format.h"
#include "core/strings.h"
#include "foundation/stagetiming/recorder.h"
#include "video/encoderipc/close_result.h"
#include "video/h264/stream_check.h"

namespace qv::webrtc {
namespace {

std::string JoinGuardReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

}  // namespace

std::string SPSHex(const video::SPSProfileLevel& sps) {
  return Sprintf("%02x%02x%02x", sps.profile_idc, sps.constraint_flags, sps.level_idc);
}

H264GuardEncoder::H264GuardEncoder(std::unique_ptr<video::Encoder> inner,
                                   video::H264Capability capability, int width, int height, int fps,
                                   video::SPSProfileLevel prepared)
    : inner_(std::move(inner)),
      capability_(std::move(capability)),
      width_(width),
      height_(height),
      fps_(fps),
      last_sps_(prepared),
      has_sps_(prepared.profile_idc != 0),
      sps_source_(kSPSSourcePrepared) {}

H264GuardEncoder::~H264GuardEncoder() { Close(); }

void H264GuardEncoder::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  inner_->Close();
}

std::optional<Error> H264GuardEncoder::Validate(const video::SPSProfileLevel& sps) {
  const video::H264StreamCheck check = video::CheckH264ActualStream(
      sps.profile_idc, sps.constraint_flags, sps.level_idc, width_, height_, fps_, capability_);
  if (check.ok) return std::nullopt;
  std::string message =
      Sprintf("emitted SPS %s rejected: %s", SPSHex(sps), JoinGuardReasons(check.reasons));
  std::lock_guard lock(mu_);
  rejected_ = message;
  return Error::New(std::move(message));
}

Result<video::EncodedFrame> H264GuardEncoder::Check(Result<video::EncodedFrame> out) {
  if (!out) return out;
  if (auto sps = video::ParseAnnexBSPS(out->data)) {
    if (auto rejected = Validate(*sps)) return Fail(*rejected);
    std::lock_guard lock(mu_);
    last_sps_ = *sps;
    has_sps_ = true;
    sps_source_ = kSPSSourceObserved;
    // A keyframe with an admitted SPS restarts the decoder's reference: the
    // stream is decodable again from here.
    if (out->keyframe) rejected_.clear();
    return out;
  }
  std::string rejected;
  {
    std::lock_guard lock(mu_);
    rejected = rejected_;
  }
  if (rejected.empty()) return out;
  return Fail(Errorf("H.264 stream invalid after rejected SPS: %s", rejected));
}

Result<video::EncodedFrame> H264GuardEncoder::Encode(const video::RGBAImage& frame) {
  return Check(inner_->Encode(frame));
}

void H264GuardEncoder::ForceKeyframe() { inner_->ForceKeyframe(); }
std::string H264GuardEncoder::GetCodec() const { return inner_->GetCodec(); }
std::string H264GuardEncoder::GetMimeType() const { return inner_->GetMimeType(); }
Result<void> H264GuardEncoder::SetBitrate(std::int64_t bps) { return inner_->SetBitrate(bps); }

video::FrameSize H264GuardEncoder::ConfiguredDimensions() const {
  if (auto* d = dynamic_cast<const video::DimensionReporter*>(inner_.get())) {
    return d->ConfiguredDimensions();
  }
  return {width_, height_};
}

bool H264GuardEncoder::CongestionLiveBitrate() const {
  auto* l = dynamic_cast<const video::LiveBitrateCapable*>(inner_.get());
  return l != nullptr && l->CongestionLiveBitrate();
}

std::vector<stagetiming::Sample> H264GuardEncoder::LastStages() const {
  if (auto* s = dynamic_cast<const video::StageReporter*>(inner_.get())) return s->LastStages();
  return {};
}

bool H264GuardEncoder::RecreateForQualityChange(std::int64_t current_bitrate, int current_fps,
                                                double current_scale, std::int64_t new_bitrate,
                                                int new_fps, double new_scale) {
  if (auto* p = dynamic_cast<video::QualityRecreatePolicy*>(inner_.get())) {
    if (p->RecreateForQualityChange(current_bitrate, current_fps, current_scale, new_bitrate,
                                    new_fps, new_scale)) {
      return true;
    }
  }
  return current_fps != new_fps || current_scale != new_scale;
}

encoderipc::CloseResult H264GuardEncoder::AbortUntil(video::EncoderWallTime deadline) {
  if (auto* a = dynamic_cast<video::EncoderAborter*>(inner_.get())) return a->AbortUntil(deadline);
  encoderipc::CloseResult result;
  result.drain_error = "guarded encoder does not support AbortUntil";
  result.deadline_applied = deadline != video::EncoderWallTime{};
  return result;
}

std::string H264GuardEncoder::GetProfile() const {
  if (auto* p = dynamic_cast<const video::ProfileReporter*>(inner_.get())) return p->GetProfile();
  return "";
}

video::EncoderBackendInfo H264GuardEncoder::EncoderBackend() const {
  if (auto* b = dynamic_cast<const video::EncoderBackendReporter*>(inner_.get())) {
    return b->EncoderBackend();
  }
  return {};
}

Result<video::SPSProfileLevel> H264GuardEncoder::PrepareH264(const Context& ctx) {
  auto* p = dynamic_cast<video::PreparedH264Encoder*>(inner_.get());
  if (p == nullptr) return Fail(Error::New("guarded H264 encoder does not support PrepareH264"));
  auto sps = p->PrepareH264(ctx);
  if (!sps) return sps;
  if (auto rejected = Validate(*sps)) return Fail(*rejected);
  std::lock_guard lock(mu_);
  last_sps_ = *sps;
  has_sps_ = true;
  sps_source_ = kSPSSourcePrepared;
  return sps;
}

video::H264PrepareStats H264GuardEncoder::PrepareH264Stats() const {
  if (auto* r = dynamic_cast<const video::H264PrepareReporter*>(inner_.get())) {
    return r->PrepareH264Stats();
  }
  std::lock_guard lock(mu_);
  video::H264PrepareStats stats;
  stats.prepared = has_sps_;
  stats.sps_observed = has_sps_;
  stats.sps = last_sps_;
  return stats;
}

std::optional<video::SPSProfileLevel> H264GuardEncoder::GetSPSProfileLevelID() const {
  if (auto* r = dynamic_cast<const video::SPSReporter*>(inner_.get())) {
    return r->GetSPSProfileLevelID();
  }
  std::lock_guard lock(mu_);
  if (!has_sps_) return std::nullopt;
  return last_sps_;
}

std::optional<CachedSPS> H264GuardEncoder::SnapshotCachedSPS() const {
  std::lock_guard lock(mu_);
  if (!has_sps_) return std::nullopt;
  return CachedSPS{last_sps_, sps_source_, capability_.receiver_max_level,
                   capability_.receiver_max_level_assumed};
}

std::string H264GuardEncoder::Rejected() const {
  std::lock_guard lock(mu_);
  return rejected_;
}

Result<video::EncodedFrame> H264GuardBGRAEncoder::EncodeBGRA(std::span<const std::uint8_t> data,
                                                             int width, int height) {
  return Check(dynamic_cast<video::BGRAEncoder&>(inner()).EncodeBGRA(data, width, height));
}

Result<video::EncodedFrame> H264GuardVersionedBGRAEncoder::EncodeBGRA(
    std::span<const std::uint8_t> data, int width, int height) {
  return Check(dynamic_cast<video::BGRAEncoder&>(inner()).EncodeBGRA(data, width, height));
}

Result<video::EncodedFrame> H264GuardVersionedBGRAEncoder::EncodeBGRARevision(
    std::span<const std::uint8_t> data, int width, int height, std::uint64_t revision) {
  return Check(dynamic_cast<video::VersionedBGRAEncoder&>(inner()).EncodeBGRARevision(
      data, width, height, revision));
}

std::unique_ptr<H264GuardEncoder> WrapH264Guard(std::unique_ptr<video::Encoder> inner,
                                                video::H264Capability capability, int width,
                                                int height, int fps,
                                                video::SPSProfileLevel prepared) {
  if (dynamic_cast<video::VersionedBGRAEncoder*>(inner.get()) != nullptr) {
    return std::make_unique<H264GuardVersionedBGRAEncoder>(std::move(inner), std::move(capability),
                                                           width, height, fps, prepared);
  }
  if (dynamic_cast<video::BGRAEncoder*>(inner.get()) != nullptr) {
    return std::make_unique<H264GuardBGRAEncoder>(std::move(inner), std::move(capability), width,
                                                  height, fps, prepared);
  }
  return std::make_unique<H264GuardEncoder>(std::move(inner), std::move(capability), width, height,
                                            fps, prepared);
}

}  // namespace qv::webrtc
