// The GPU pipeline child seen as a video encoder (AV1), so that it can be
// swapped in as a peer's primary encoder. It takes no pixels: the child
// captures for itself, and the stream asks it for the next frame (Next).
// Bitrate changes and keyframe requests may come from any thread; they are
// stored and handed to the child by the stream's thread before its next
// request, so only that thread (and Close) talks to the child.
//
// Frame revisions are mapped through a counter shared by every child of a
// session, so that the revisions of successive children never repeat.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "video/contracts/encoder.h"
#include "video/gpupipe/host.h"

namespace qv::webrtc::fastmode {

// What the encoder needs of a running child (gpupipe::Host fulfils it
// through HostPipe).
class FastPipeHost {
 public:
  virtual ~FastPipeHost() = default;
  virtual Result<void> Close() = 0;
  virtual Result<gpupipe::Reply> Next(const gpupipe::NextRequest& req) = 0;
  virtual int PID() const = 0;
  virtual const gpupipe::Ready& Ready() const = 0;
  virtual Result<void> RequestKeyframe() = 0;
  virtual Result<void> SetBitrate(std::uint32_t kbps) = 0;
};

// A started host as a FastPipeHost.
std::unique_ptr<FastPipeHost> HostPipe(std::unique_ptr<gpupipe::Host> host);

// Issues the mapped revisions of a session's children.
using RevisionCounter = std::atomic<std::uint64_t>;

inline constexpr std::int64_t kMinGpuBitrateKbps = 100;
inline constexpr std::int64_t kMaxGpuBitrateKbps = 200000;

class GpuPipeEncoder final : public video::Encoder,
                             public video::DimensionReporter,
                             public video::LiveBitrateCapable,
                             public video::QualityRecreatePolicy,
                             public video::EncoderBackendReporter,
                             public video::ProfileReporter {
 public:
  GpuPipeEncoder(std::unique_ptr<FastPipeHost> host, int width, int height, int fps,
                 std::int64_t bitrate_bps, std::shared_ptr<RevisionCounter> revisions);
  ~GpuPipeEncoder() override;

  // Encoder:
  void Close() override;
  Result<video::EncodedFrame> Encode(const video::RGBAImage& frame) override;
  void ForceKeyframe() override;
  std::string GetCodec() const override { return "AV1"; }
  std::string GetMimeType() const override { return "video/AV1"; }
  Result<void> SetBitrate(std::int64_t bits_per_second) override;
  // The optional contracts:
  video::FrameSize ConfiguredDimensions() const override { return {width_, height_}; }
  bool CongestionLiveBitrate() const override { return true; }
  bool RecreateForQualityChange(std::int64_t current_bitrate, int current_fps, double current_scale,
                                std::int64_t new_bitrate, int new_fps, double new_scale) override;
  video::EncoderBackendInfo EncoderBackend() const override {
    return {.name = "GPUPIPE-NVIDIA-AV1", .hardware = true};
  }
  std::string GetProfile() const override { return "AV1_Main"; }

  // One request to the child: a stored bitrate and keyframe request first,
  // then the next reply, its revision mapped (0 stays 0).
  Result<gpupipe::Reply> Next(std::uint32_t wait_ms, bool skip_unchanged);

  int PID() const { return host_->PID(); }
  int FPS() const { return fps_; }
  std::int64_t Bitrate() const { return bitrate_.load(); }

 private:
  const std::unique_ptr<FastPipeHost> host_;
  const int width_, height_, fps_;
  const std::shared_ptr<RevisionCounter> revisions_;
  std::atomic<bool> key_pending_{false};
  std::atomic<std::uint32_t> pending_kbps_{0};
  std::atomic<std::int64_t> bitrate_;
  // The stream's thread only.
  std::uint64_t child_revision_ = 0;
  std::uint64_t mapped_revision_ = 0;
  std::once_flag close_once_;
};

}  // namespace qv::webrtc::fastmode
