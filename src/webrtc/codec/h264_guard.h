// The guard around every H.264 encoder that codec negotiation hands out: it
// checks the profile, constraint flags and level of every SPS the encoder
// emits against the viewer's negotiated capability at the encode size and
// frame rate, so no output whose SPS the viewer cannot decode reaches the
// track. It keeps the last admitted SPS for the diagnostics.
//
// States: clean (an SPS cached or not) and rejected. A rejected SPS fails
// its frame with "emitted SPS %s rejected: %s"; while rejected, an output
// without an SPS fails with "H.264 stream invalid after rejected SPS: %s"
// (it would reference the refused parameter set). The next keyframe whose
// SPS is admitted returns the guard to clean: from it on the stream decodes
// again, so one refused SPS does not fail the encoder for good.
//
// The guard adds no serialisation to the inner encoder's calls; its lock
// guards only the cache and is never held across a call of the inner
// encoder or of the stream check. WrapH264Guard hands out exactly the frame
// contracts (BGRA, versioned BGRA) that the inner encoder offers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "video/contracts/encoder.h"
#include "video/h264/capability.h"
#include "video/h264/sps.h"

namespace qv::webrtc {

inline constexpr std::string_view kSPSSourcePrepared = "prepared-validated-cache";
inline constexpr std::string_view kSPSSourceObserved = "stream-observed-validated-cache";

// What the diagnostics snapshot reads of a guard's cache.
struct CachedSPS {
  video::SPSProfileLevel sps;
  std::string source;
  platform::H264Level receiver_max_level;
  bool receiver_max_level_assumed = false;
};

class CachedSPSSnapshotter {
 public:
  virtual ~CachedSPSSnapshotter() = default;
  // None while no SPS is cached.
  virtual std::optional<CachedSPS> SnapshotCachedSPS() const = 0;
};

class H264GuardEncoder : public virtual video::Encoder,
                         public video::DimensionReporter,
                         public video::LiveBitrateCapable,
                         public video::StageReporter,
                         public video::QualityRecreatePolicy,
                         public video::EncoderAborter,
                         public video::ProfileReporter,
                         public video::EncoderBackendReporter,
                         public video::PreparedH264Encoder,
                         public video::H264PrepareReporter,
                         public video::SPSReporter,
                         public CachedSPSSnapshotter {
 public:
  // `prepared`: the SPS the inner encoder's preparation produced (cached
  // when its profile_idc is not 0).
  H264GuardEncoder(std::unique_ptr<video::Encoder> inner, video::H264Capability capability,
                   int width, int height, int fps, video::SPSProfileLevel prepared);
  ~H264GuardEncoder() override;
  H264GuardEncoder(const H264GuardEncoder&) = delete;
  H264GuardEncoder& operator=(const H264GuardEncoder&) = delete;

  // Encoder:
  void Close() override;  // closes the inner encoder once
  Result<video::EncodedFrame> Encode(const video::RGBAImage& frame) override;
  void ForceKeyframe() override;
  std::string GetCodec() const override;
  std::string GetMimeType() const override;
  Result<void> SetBitrate(std::int64_t bits_per_second) override;

  // The inner's answers where it has them, else the guard's own.
  video::FrameSize ConfiguredDimensions() const override;
  bool CongestionLiveBitrate() const override;
  std::vector<stagetiming::Sample> LastStages() const override;
  // The inner's policy; otherwise a rebuild exactly when the frame rate or
  // the scale changes (a bitrate change alone is made live).
  bool RecreateForQualityChange(std::int64_t current_bitrate, int current_fps, double current_scale,
                                std::int64_t new_bitrate, int new_fps, double new_scale) override;
  encoderipc::CloseResult AbortUntil(video::EncoderWallTime deadline) override;
  std::string GetProfile() const override;
  video::EncoderBackendInfo EncoderBackend() const override;
  // The inner's preparation, its SPS checked like every emitted one.
  Result<video::SPSProfileLevel> PrepareH264(const Context& ctx) override;
  video::H264PrepareStats PrepareH264Stats() const override;
  std::optional<video::SPSProfileLevel> GetSPSProfileLevelID() const override;
  std::optional<CachedSPS> SnapshotCachedSPS() const override;

  // The last rejection, empty while clean.
  std::string Rejected() const;

 protected:
  video::Encoder& inner() { return *inner_; }
  // The output check shared by every encode form.
  Result<video::EncodedFrame> Check(Result<video::EncodedFrame> out);

 private:
  // Empty when admitted; otherwise the rejection text (also stored).
  std::optional<Error> Validate(const video::SPSProfileLevel& sps);

  const std::unique_ptr<video::Encoder> inner_;
  const video::H264Capability capability_;
  const int width_;
  const int height_;
  const int fps_;

  mutable std::mutex mu_;
  video::SPSProfileLevel last_sps_;  // guarded by mu_
  bool has_sps_ = false;             // guarded by mu_
  std::string sps_source_;           // guarded by mu_
  std::string rejected_;             // guarded by mu_
  std::atomic<bool> closed_{false};
};

class H264GuardBGRAEncoder final : public H264GuardEncoder, public video::BGRAEncoder {
 public:
  using H264GuardEncoder::H264GuardEncoder;
  Result<video::EncodedFrame> EncodeBGRA(std::span<const std::uint8_t> data, int width,
                                         int height) override;
};

class H264GuardVersionedBGRAEncoder final : public H264GuardEncoder,
                                            public video::VersionedBGRAEncoder {
 public:
  using H264GuardEncoder::H264GuardEncoder;
  Result<video::EncodedFrame> EncodeBGRA(std::span<const std::uint8_t> data, int width,
                                         int height) override;
  Result<video::EncodedFrame> EncodeBGRARevision(std::span<const std::uint8_t> data, int width,
                                                 int height, std::uint64_t revision) override;
};

// The widest guard form the inner encoder allows. `inner` must not be null.
std::unique_ptr<H264GuardEncoder> WrapH264Guard(std::unique_ptr<video::Encoder> inner,
                                                video::H264Capability capability, int width,
                                                int height, int fps,
                                                video::SPSProfileLevel prepared);

// "%02x%02x%02x" of profile_idc, constraint flags and level_idc.
std::string SPSHex(const video::SPSProfileLevel& sps);

}  // namespace qv::webrtc
