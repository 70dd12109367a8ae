#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "core/format.h"
#include "platform/compression/compression_session.h"
#include "platform/compression/native_log.h"
#include "platform/compression/session_engine.h"

namespace qv::platform {
namespace {

struct SessionStatus {
  int status = 0;
};

Error StatusError(std::string_view code, int status) {
  return Error::WithValue(Sprintf("%s: %d", code, status), SessionStatus{status});
}

constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};

std::optional<std::int64_t> CheckedMul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The context record of one encoder: one engine, the staged I420 frame, the
// stream counters and the reusable output buffer.
class CoreSession final : public CompressionSession {
 public:
  CoreSession(const SessionConfig& config, const Clock& clock, EngineFactory factory)
      : config_(config),
        clock_(clock),
        factory_(std::move(factory)),
        keyframe_interval_(EffectiveKeyframeInterval(config.keyframe_interval, config.fps)) {}

  // Allocates the output buffer and the I420 frame, then the engine.
  Result<void> Init() {
    const char* code =
        config_.codec == SessionCodec::kH264 ? "h264_create_failed" : "hevc_create_failed";
    auto frame_bytes = CheckedMul(config_.width, config_.height);
    if (config_.width <= 0 || config_.height <= 0 || !frame_bytes) {
      return Fail(StatusError(code, kSessionParameterError));
    }
    output_.reset(new (std::nothrow) std::uint8_t[kInitialOutputCapacity]);
    if (!output_) return Fail(StatusError(code, kSessionAllocationFailed));
    output_capacity_ = kInitialOutputCapacity;
    const std::int64_t cw = (config_.width + 1) / 2;
    const std::int64_t ch = (config_.height + 1) / 2;
    i420_.resize(static_cast<std::size_t>(*frame_bytes + 2 * cw * ch));
    start_ = clock_.Monotonic();
    int status = OpenEngine(/*log_retry=*/true);
    if (status != kSessionOK) {
      if (config_.codec == SessionCodec::kHEVC) {
        NativeLog(Sprintf("Failed to create HEVC compression session: %d", status));
      }
      return Fail(StatusError(code, status));
    }
    if (config_.codec == SessionCodec::kHEVC) {
      NativeLog(Sprintf("HEVC hardware encoder created: %dx%d @ %d fps, %d kbps", config_.width,
                        config_.height, config_.fps, config_.bitrate / 1000));
    }
    return {};
  }

  int EncodeBGRA(std::span<const std::uint8_t> bgra, SessionOutput* out) override {
    return Submit(bgra, Input::kBGRA, 0, out);
  }
  int EncodeRGBA(std::span<const std::uint8_t> rgba, SessionOutput* out) override {
    return Submit(rgba, Input::kRGBA, 0, out);
  }
  // A refinement of a still screen (the revision converted last) is encoded
  // from the staged frame: the conversion is most of a 1080p frame's cost
  // outside the encoder.
  int EncodeBGRARevision(std::span<const std::uint8_t> bgra, std::uint64_t revision,
                         SessionOutput* out) override {
    return Submit(bgra, Input::kBGRA, revision, out);
  }

  void ForceKeyframe() override { force_keyframe_.store(true, std::memory_order_relaxed); }

  int SetBitrate(int bits_per_second) override {
    std::lock_guard rate(rate_mu_);
    EngineParams params;
    {
      std::lock_guard lock(engine_mu_);
      if (!engine_) return -1;
      if (!engine_->ReopensForBitrate()) {
        if (config_.codec == SessionCodec::kH264) config_.bitrate = bits_per_second;
        return engine_->SetBitrate(bits_per_second) == kSessionOK ? 0 : -1;
      }
      if (bits_per_second / 1000 <= 0) return -1;
      if (bits_per_second / 1000 == config_.bitrate / 1000) return 0;
      params = {config_.codec,
                config_.width,
                config_.height,
                bits_per_second,
                config_.fps,
                keyframe_interval_,
                {}};
    }
    // Opening an encoder takes milliseconds at 1080p: frames keep encoding
    // on the old engine meanwhile, and the swap itself is a pointer move.
    // The new engine starts with a keyframe carrying its parameter sets.
    auto made = factory_(params);
    if (!made) return -1;
    std::unique_ptr<SessionEngine> old;
    {
      std::lock_guard lock(engine_mu_);
      if (!engine_) return -1;
      old = std::move(engine_);
      engine_ = std::move(*made);
      config_.bitrate = bits_per_second;
    }
    return 0;  // the old engine closes here, off the encode lock
  }

  Result<void> Reset() override {
    std::lock_guard rate(rate_mu_);
    std::lock_guard lock(engine_mu_);
    frame_count_ = 0;
    output_size_ = 0;
    force_keyframe_.store(true, std::memory_order_relaxed);
    start_ = clock_.Monotonic();
    last_pts_ = 0;
    if (engine_ && engine_->Restart()) return {};
    engine_.reset();
    int status = OpenEngine(/*log_retry=*/false);
    if (status != kSessionOK) return Fail(StatusError("h264_reset_failed", status));
    return {};
  }

  std::string Profile() const override { return profile_; }
  int UsingHardware() const override { return using_hardware_; }
  std::string EncoderID() const override { return encoder_id_; }
  int DroppedFrames() const override { return dropped_frames_; }
  int FailedFrames() const override { return failed_frames_; }
  int LastStatus() const override { return last_status_; }
  bool HasSession() const override {
    std::lock_guard lock(engine_mu_);
    return engine_ != nullptr;
  }
  int KeyframeInterval() const override { return keyframe_interval_; }

 private:
  // Creates the engine; for H.264 with the single retry at the automatic
  // level. Reads the identity and the profile back.
  int OpenEngine(bool log_retry) {
    using_hardware_ = -1;
    encoder_id_.clear();
    EngineParams params{config_.codec,
                        config_.width,
                        config_.height,
                        config_.bitrate,
                        config_.fps,
                        keyframe_interval_,
                        {}};
    std::expected<std::unique_ptr<SessionEngine>, int> made;
    if (config_.codec == SessionCodec::kH264) {
      params.profile_level = H264ProfileLevelFor(config_.profile_kind, config_.level_idc);
      made = factory_(params);
      if (!made) {
        if (log_retry) {
          NativeLog(Sprintf("H264 exact profile/level %d/%d unavailable (%d); retrying auto-level",
                            config_.profile_kind, config_.level_idc, made.error()));
        }
        params.profile_level = H264AutoLevelFor(config_.profile_kind);
        made = factory_(params);
      }
    } else {
      made = factory_(params);
    }
    if (!made) {
      last_status_ = made.error();
      return made.error();
    }
    engine_ = std::move(*made);
    using_hardware_ = engine_->UsingHardware();
    encoder_id_ = engine_->EncoderID();
    const char* codec = config_.codec == SessionCodec::kH264 ? "H264" : "HEVC";
    NativeLog(
        Sprintf("VT encoder: codec=%s id=%s hardware=%d", codec, encoder_id_, using_hardware_));
    profile_ = engine_->ProfileName();
    if (profile_.empty()) {
      profile_ = config_.codec == SessionCodec::kH264 ? "unknown" : std::string(kHEVCMainAutoLevel);
    } else {
      NativeLog(Sprintf("%s encoder profile: %s", codec, profile_));
    }
    return kSessionOK;
  }

  enum class Input { kBGRA, kRGBA };

  // `revision`: of the BGRA content (0: unknown, converted).
  int Submit(std::span<const std::uint8_t> pixels, Input input, std::uint64_t revision,
             SessionOutput* out) {
    *out = {};
    std::lock_guard lock(engine_mu_);
    if (!engine_) {
      last_status_ = kSessionInvalidSession;
      return -1;
    }
    auto need = CheckedMul(CheckedMul(config_.width, config_.height).value_or(-1), 4);
    if (!need || static_cast<std::int64_t>(pixels.size()) < *need) {
      last_status_ = kSessionParameterError;
      return -1;
    }
    // Transfer: BGRA (libyuv's "ARGB" byte order) or RGBA ("ABGR") into
    // I420 with the BT.601 limited-range matrix the VUI states.
    const int w = config_.width;
    const int h = config_.height;
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    std::uint8_t* y = i420_.data();
    std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
    std::uint8_t* v = u + static_cast<std::size_t>(cw) * ch;
    const bool held = revision != 0 && revision == staged_revision_;
    staged_revision_ = 0;  // until this conversion is whole
    int rc = 0;
    if (!held) {
      rc = input == Input::kRGBA
               ? libyuv::ABGRToI420(pixels.data(), 4 * w, y, w, u, cw, v, cw, w, h)
               : libyuv::ARGBToI420(pixels.data(), 4 * w, y, w, u, cw, v, cw, w, h);
    }
    if (rc != 0) {
      NativeLog(Sprintf("VTPixelTransferSession failed%s: %d",
                        config_.codec == SessionCodec::kH264 ? "" : " for HEVC",
                        kSessionParameterError));
      last_status_ = kSessionParameterError;
      return -1;
    }
    staged_revision_ = revision;

    const std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Monotonic() - start_).count();
    last_pts_ = PtsFromElapsedNs(elapsed, last_pts_);

    bool forced = frame_count_ % keyframe_interval_ == 0;
    if (force_keyframe_.exchange(false, std::memory_order_relaxed)) forced = true;

    output_size_ = 0;
    is_keyframe_ = false;
    EngineOutput cb;
    I420View view{y, u, v, w, cw, w, h};
    int status = engine_->Encode(view, last_pts_, forced, &cb);
    if (status != kSessionOK) {
      last_status_ = status;
      if (forced) force_keyframe_.store(true, std::memory_order_relaxed);
      return -1;
    }
    OnOutput(forced, cb);
    if (output_size_ > 0) {
      out->data = {output_.get(), static_cast<std::size_t>(output_size_)};
      out->keyframe = is_keyframe_;
    }
    ++frame_count_;
    return 0;
  }

  // What the output callback does with one frame's output.
  void OnOutput(bool carried_request, const EngineOutput& cb) {
    last_status_ = cb.status;
    last_info_flags_ = cb.info_flags;
    const bool has_sample = cb.sample.has_value();
    if (cb.status != kSessionOK) {
      ++failed_frames_;
    } else if (!has_sample || (cb.info_flags & kInfoFrameDropped) != 0) {
      ++dropped_frames_;
    }
    if (ShouldRearmKeyframe(carried_request, cb.status, has_sample, cb.info_flags)) {
      force_keyframe_.store(true, std::memory_order_relaxed);
    }
    if (cb.status != kSessionOK || !has_sample) return;
    const EngineSample& s = *cb.sample;
    bool keyframe = false;
    switch (s.sync) {
      case EngineSample::Sync::kNoAttachments:
        keyframe = false;
        break;
      case EngineSample::Sync::kNoNotSyncKey:
        keyframe = true;
        break;
      case EngineSample::Sync::kNotSync:
        keyframe = false;
        break;
      case EngineSample::Sync::kSync:
        keyframe = true;
        break;
    }
    if (!Extract(s, keyframe)) {
      ++failed_frames_;
      if (ShouldRearmExtractFailure(carried_request)) {
        force_keyframe_.store(true, std::memory_order_relaxed);
      }
      return;
    }
    is_keyframe_ = keyframe;
  }

  bool Extract(const EngineSample& s, bool keyframe) {
    if (!s.has_data) return false;
    const int nal_len = s.nal_length_size.value_or(4);
    if (nal_len != 4) return false;
    std::span<const std::uint8_t> data(s.nal_units);
    if (!AvccIsComplete(data)) return false;

    const std::size_t sets_needed = config_.codec == SessionCodec::kH264 ? 2 : 3;
    bool with_sets = keyframe && s.has_format && s.parameter_sets.size() >= sets_needed;
    std::int64_t total = static_cast<std::int64_t>(data.size());
    if (with_sets) {
      for (std::size_t i = 0; i < sets_needed; ++i) {
        if (!s.parameter_sets[i]) {
          with_sets = false;
          break;
        }
        total += 4 + static_cast<std::int64_t>(s.parameter_sets[i]->size());
      }
      if (!with_sets) total = static_cast<std::int64_t>(data.size());
    }
    // The buffer length is a 32-bit field; twice the output must fit it.
    if (total > std::numeric_limits<std::int32_t>::max() / 2) return false;
    if (output_capacity_ < total) {
      output_.reset();
      output_capacity_ = 0;
      output_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(2 * total)]);
      if (!output_) return false;
      output_capacity_ = 2 * total;
    }
    std::uint8_t* p = output_.get();
    if (with_sets) {
      for (std::size_t i = 0; i < sets_needed; ++i) {
        const auto& set = *s.parameter_sets[i];
        std::memcpy(p, kStartCode.data(), 4);
        if (!set.empty()) std::memcpy(p + 4, set.data(), set.size());
        p += 4 + set.size();
      }
    }
    std::size_t off = 0;
    while (off < data.size()) {
      const std::size_t n = (std::size_t{data[off]} << 24) | (std::size_t{data[off + 1]} << 16) |
                            (std::size_t{data[off + 2]} << 8) | std::size_t{data[off + 3]};
      std::memcpy(p, kStartCode.data(), 4);
      if (n > 0) std::memcpy(p + 4, data.data() + off + 4, n);
      p += 4 + n;
      off += 4 + n;
    }
    output_size_ = total;
    return true;
  }

  // Bitrate changes may come from another task than the frames; x264 and
  // x265 must not be reconfigured while they encode, and a reset swaps the
  // engine. Uncontended on the frame path.
  // One rate change or reset at a time; encodes never take it, so a rate
  // change that opens a new engine does not hold up frames.
  std::mutex rate_mu_;
  mutable std::mutex engine_mu_;
  SessionConfig config_;  // bitrate guarded by engine_mu_
  const Clock& clock_;
  EngineFactory factory_;
  std::unique_ptr<SessionEngine> engine_;  // guarded by engine_mu_
  const int keyframe_interval_;

  std::int64_t frame_count_ = 0;
  std::atomic<bool> force_keyframe_{false};
  int using_hardware_ = -1;
  std::string encoder_id_;
  std::string profile_;
  Clock::MonoTime start_{};
  std::int64_t last_pts_ = 0;
  int last_status_ = 0;
  int last_info_flags_ = 0;
  int dropped_frames_ = 0;
  int failed_frames_ = 0;

  std::unique_ptr<std::uint8_t[]> output_;
  std::int64_t output_capacity_ = 0;
  std::int64_t output_size_ = 0;
  bool is_keyframe_ = false;
  std::vector<std::uint8_t> i420_;
  std::uint64_t staged_revision_ = 0;  // of the BGRA in i420_ (0: unknown); guarded by engine_mu_
};

}  // namespace

int SessionStatusOf(const Error& err) {
  const SessionStatus* s = As<SessionStatus>(err);
  return s == nullptr ? 0 : s->status;
}

Result<std::unique_ptr<CompressionSession>> NewCoreSession(const SessionConfig& config,
                                                           const Clock& clock,
                                                           EngineFactory factory) {
  auto session = std::make_unique<CoreSession>(config, clock, std::move(factory));
  if (auto ok = session->Init(); !ok) return Fail(ok.error());
  return std::unique_ptr<CompressionSession>(std::move(session));
}

}  // namespace qv::platform
