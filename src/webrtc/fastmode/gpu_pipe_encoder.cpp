#include "webrtc/fastmode/gpu_pipe_encoder.h"

#include "core/format.h"
#include "core/log.h"

namespace qv::webrtc::fastmode {
namespace {

class HostAdapter final : public FastPipeHost {
 public:
  explicit HostAdapter(std::unique_ptr<gpupipe::Host> host) : host_(std::move(host)) {}
  Result<void> Close() override { return host_->Close(); }
  Result<gpupipe::Reply> Next(const gpupipe::NextRequest& req) override { return host_->Next(req); }
  int PID() const override { return static_cast<int>(host_->PID()); }
  const gpupipe::Ready& Ready() const override { return host_->Ready(); }
  Result<void> RequestKeyframe() override { return host_->RequestKeyframe(); }
  Result<void> SetBitrate(std::uint32_t kbps) override { return host_->SetBitrate(kbps); }

 private:
  const std::unique_ptr<gpupipe::Host> host_;
};

}  // namespace

std::unique_ptr<FastPipeHost> HostPipe(std::unique_ptr<gpupipe::Host> host) {
  return std::make_unique<HostAdapter>(std::move(host));
}

GpuPipeEncoder::GpuPipeEncoder(std::unique_ptr<FastPipeHost> host, int width, int height, int fps,
                               std::int64_t bitrate_bps, std::shared_ptr<RevisionCounter> revisions)
    : host_(std::move(host)),
      width_(width),
      height_(height),
      fps_(fps),
      revisions_(revisions ? std::move(revisions) : std::make_shared<RevisionCounter>(0)),
      bitrate_(bitrate_bps) {}

GpuPipeEncoder::~GpuPipeEncoder() { Close(); }

void GpuPipeEncoder::Close() {
  std::call_once(close_once_, [&] {
    if (auto ok = host_->Close(); !ok) log::Printf("[GPUPIPE] child close: %v", ok.error());
  });
}

Result<video::EncodedFrame> GpuPipeEncoder::Encode(const video::RGBAImage&) {
  return Fail(Error::New("gpupipe encoder takes no pixel input"));
}

void GpuPipeEncoder::ForceKeyframe() { key_pending_.store(true); }

Result<void> GpuPipeEncoder::SetBitrate(std::int64_t bits_per_second) {
  const std::int64_t kbps = bits_per_second / 1000;
  if (kbps < kMinGpuBitrateKbps || kbps > kMaxGpuBitrateKbps) {
    return Fail(Errorf("gpupipe encoder: bitrate %d out of range", bits_per_second));
  }
  bitrate_.store(bits_per_second);
  pending_kbps_.store(static_cast<std::uint32_t>(kbps));
  return {};
}

bool GpuPipeEncoder::RecreateForQualityChange(std::int64_t, int current_fps, double current_scale,
                                              std::int64_t, int new_fps, double new_scale) {
  return current_fps != new_fps || current_scale != new_scale;
}

Result<gpupipe::Reply> GpuPipeEncoder::Next(std::uint32_t wait_ms, bool skip_unchanged) {
  if (const auto kbps = pending_kbps_.exchange(0); kbps != 0) {
    if (auto ok = host_->SetBitrate(kbps); !ok) return Fail(ok.error());
  }
  if (key_pending_.exchange(false)) {
    if (auto ok = host_->RequestKeyframe(); !ok) return Fail(ok.error());
  }
  auto reply = host_->Next({.wait_ms = wait_ms, .skip_unchanged = skip_unchanged});
  if (!reply) return reply;
  if (reply->revision == 0) {
    child_revision_ = 0;
    return reply;
  }
  if (reply->revision != child_revision_) {
    child_revision_ = reply->revision;
    mapped_revision_ = revisions_->fetch_add(1) + 1;
  }
  reply->revision = mapped_revision_;
  return reply;
}

}  // namespace qv::webrtc::fastmode
