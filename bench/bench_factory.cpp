// Per-frame encode latency of the encoders the factory builds (x264 and
// x265 behind the hardware-encoder contract, libvpx behind the VP8 one)
// against the same library called directly with the same settings on the
// same frames. The ratio of the medians is the wrapper's cost.
//
// Ours: H.264 and HEVC take BGRA through EncodeBGRA (the capture path),
// VP8 takes RGBA through Encode. Raw: libyuv converts the same frame to
// I420 (the wrappers' H.264/HEVC conversion is libyuv too; VP8's own
// converter is the exact scalar BT.601 arithmetic it promises, so that
// difference shows in the VP8 ratio), the library encodes it, and the
// output is copied once, as any caller would.
//
// The "->420" rows time only the RGBA to I420 conversion of the VP8 row:
// the VP8 encoder's own arithmetic against libyuv's.
//
// Frames: the test pattern, scrolled 8 pixels a frame with a moving box, so
// every frame differs. Each row is a fresh pair of encoders fed the same
// g_frames frames in turn.
// "CPU s/s" is process CPU time spent inside the encode calls per second of
// video (frames / fps), so encoder threads count too.
//
// Run: cmake -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON, then
//   build/bench/bench_factory [frames]
#include <libyuv/convert.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <x264.h>
}
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <x265.h>

#include "video/contracts/keyframe_policy.h"
#include "video/contracts/test_pattern.h"
#include "video/factory/factory.h"
#include "video/factory/rates.h"
#include "video/vp8/vp8_native.h"

namespace {

using qv::video::BGRAEncoder;
using qv::video::EncoderConfig;
using Bytes = std::vector<std::uint8_t>;

int g_frames = 300;

// ---- Frames ---------------------------------------------------------------------

// The test pattern (BGRA) scrolled left by 8 × n pixels with a 96 × 96 box
// moving across it; `rgba` swaps red and blue for the RGBA entry.
class MovingPattern {
 public:
  MovingPattern(int w, int h) : w_(w), h_(h) {
    qv::video::TestPatternSource source(w, h);
    auto frame = source.CaptureBGRA();
    if (!frame) std::abort();
    base_.assign(frame->data.begin(), frame->data.end());
  }

  void Paint(int n, bool rgba, Bytes* out) const {
    out->resize(base_.size());
    const std::size_t row = static_cast<std::size_t>(w_) * 4;
    const int shift = (8 * n) % w_;
    for (int y = 0; y < h_; ++y) {
      const std::uint8_t* src = base_.data() + y * row;
      std::uint8_t* dst = out->data() + y * row;
      const std::size_t tail = static_cast<std::size_t>(w_ - shift) * 4;
      std::memcpy(dst, src + static_cast<std::size_t>(shift) * 4, tail);
      std::memcpy(dst + tail, src, static_cast<std::size_t>(shift) * 4);
    }
    const int box = 96;
    const int bx = (13 * n) % (w_ - box), by = (7 * n) % (h_ - box);
    for (int y = by; y < by + box; ++y) {
      for (int x = bx; x < bx + box; ++x) {
        std::uint8_t* p = out->data() + y * row + static_cast<std::size_t>(x) * 4;
        p[0] = static_cast<std::uint8_t>(40 + n), p[1] = 200, p[2] = static_cast<std::uint8_t>(x);
      }
    }
    if (rgba) {
      for (std::size_t i = 0; i < out->size(); i += 4) std::swap((*out)[i], (*out)[i + 2]);
    }
  }

 private:
  int w_, h_;
  Bytes base_;
};

// ---- Measurement ----------------------------------------------------------------

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One encoder under test, fed frame after frame.
class Coder {
 public:
  virtual ~Coder() = default;
  // The bytes produced, or -1 on failure.
  virtual std::int64_t Encode(const Bytes& frame, int n) = 0;
};

struct Stats {
  double p50_ms = 0, p95_ms = 0, cpu_per_video_s = 0;
  std::int64_t bytes = 0;
  bool ok = false;
};

struct Lane {
  explicit Lane(Coder* c) : coder(c) {}

  Coder* coder;
  std::vector<double> ms;
  double cpu = 0;
  std::int64_t bytes = 0;
  bool ok = true;

  void Run(const Bytes& frame, int n) {
    if (!ok) return;
    const double c0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t got = coder->Encode(frame, n);
    const auto t1 = std::chrono::steady_clock::now();
    cpu += CpuSeconds() - c0;
    if (got < 0) ok = false;
    bytes += got;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }

  Stats Result(int fps) {
    Stats s;
    if (!ok || ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) {
      return ms[std::min(ms.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
    };
    s.p50_ms = pct(0.50);
    s.p95_ms = pct(0.95);
    s.cpu_per_video_s = cpu / (static_cast<double>(ms.size()) / fps);
    s.bytes = bytes;
    s.ok = true;
    return s;
  }
};

// Our encoder and the raw library take turns on each frame (who goes first
// alternates), so a busy machine slows both alike.
std::pair<Stats, Stats> MeasurePair(int w, int h, int fps, bool rgba, Coder* ours, Coder* raw) {
  if (ours == nullptr || raw == nullptr) return {};
  MovingPattern pattern(w, h);
  Bytes frame;
  Lane a(ours), b(raw);
  for (int n = 0; n < g_frames; ++n) {
    pattern.Paint(n, rgba, &frame);
    if (n % 2 == 0) {
      a.Run(frame, n);
      b.Run(frame, n);
    } else {
      b.Run(frame, n);
      a.Run(frame, n);
    }
  }
  return {a.Result(fps), b.Result(fps)};
}

// ---- Our encoders ---------------------------------------------------------------

class OursBGRA final : public Coder {
 public:
  static std::unique_ptr<Coder> Make(bool hevc, int w, int h, int fps) {
    EncoderConfig config;
    config.width = w;
    config.height = h;
    config.fps = fps;
    config.bitrate = qv::video::AutomaticBitrate(w, h, fps);
    const auto& ctors = qv::video::PlatformEncoderConstructors();
    auto built = hevc ? ctors.new_hevc(config) : ctors.new_h264_hardware(config);
    if (!built) {
      std::fprintf(stderr, "our %s: %s\n", hevc ? "HEVC" : "H.264", built.error().Text().c_str());
      return nullptr;
    }
    if (dynamic_cast<BGRAEncoder*>(built->get()) == nullptr) return nullptr;
    return std::unique_ptr<Coder>(new OursBGRA(std::move(*built), w, h));
  }
  ~OursBGRA() override { encoder_->Close(); }

  std::int64_t Encode(const Bytes& frame, int) override {
    auto out = dynamic_cast<BGRAEncoder&>(*encoder_).EncodeBGRA(frame, w_, h_);
    return out ? static_cast<std::int64_t>(out->data.size()) : -1;
  }

 private:
  OursBGRA(std::unique_ptr<qv::video::Encoder> e, int w, int h)
      : encoder_(std::move(e)), w_(w), h_(h) {}
  std::unique_ptr<qv::video::Encoder> encoder_;
  int w_, h_;
};

class OursVP8 final : public Coder {
 public:
  static std::unique_ptr<Coder> Make(int w, int h, int fps) {
    const int kbps = qv::video::VP8RateKbps(0, w, h, fps);
    auto built = qv::video::PlatformEncoderConstructors().new_vp8(w, h, kbps, fps);
    if (!built) return nullptr;
    return std::unique_ptr<Coder>(new OursVP8(std::move(*built), w, h));
  }
  ~OursVP8() override { encoder_->Close(); }

  std::int64_t Encode(const Bytes& frame, int) override {
    // The RGBA image owns its pixels, so the caller's frame is copied in as
    // a capture source would have made it; kept outside the timing would
    // flatter us, so the copy is charged to the raw lane too.
    image_.pix.assign(frame.begin(), frame.end());
    auto out = encoder_->Encode(image_);
    return out ? static_cast<std::int64_t>(out->data.size()) : -1;
  }

 private:
  OursVP8(std::unique_ptr<qv::video::Encoder> e, int w, int h)
      : encoder_(std::move(e)), image_{w, h, {}} {}
  std::unique_ptr<qv::video::Encoder> encoder_;
  qv::video::RGBAImage image_;
};

// ---- The libraries, called directly --------------------------------------------

struct I420 {
  I420(int w, int h)
      : w(w),
        h(h),
        buf(static_cast<std::size_t>(w) * h +
            2 * static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2)) {}
  std::uint8_t* y() { return buf.data(); }
  std::uint8_t* u() { return y() + static_cast<std::size_t>(w) * h; }
  std::uint8_t* v() { return u() + static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2); }
  int cw() const { return (w + 1) / 2; }
  int w, h;
  Bytes buf;
};

// The session's x264 settings for a default request (high profile,
// automatic level).
class RawX264 final : public Coder {
 public:
  static std::unique_ptr<Coder> Make(int w, int h, int fps) {
    x264_param_t p;
    x264_param_default_preset(&p, "superfast", "zerolatency");
    p.i_log_level = X264_LOG_NONE;
    p.i_csp = X264_CSP_I420;
    p.i_width = w;
    p.i_height = h;
    p.i_fps_num = static_cast<std::uint32_t>(fps);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 90000;
    p.i_bframe = 0;
    p.i_keyint_max = qv::video::KeyframeIntervalFrames(fps);
    p.b_repeat_headers = 1;
    p.b_annexb = 0;
    p.i_level_idc = -1;
    const int kbps = static_cast<int>(qv::video::AutomaticBitrate(w, h, fps) / 1000);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = kbps;
    p.vui.i_colorprim = 1;
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 6;
    p.vui.b_fullrange = 0;
    x264_param_apply_profile(&p, "high");
    x264_t* enc = x264_encoder_open(&p);
    if (enc == nullptr) return nullptr;
    return std::unique_ptr<Coder>(new RawX264(enc, w, h));
  }
  ~RawX264() override { x264_encoder_close(enc_); }

  std::int64_t Encode(const Bytes& f, int n) override {
    libyuv::ARGBToI420(f.data(), 4 * w_, img_.y(), w_, img_.u(), img_.cw(), img_.v(), img_.cw(), w_,
                       h_);
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.plane[0] = img_.y();
    pic.img.plane[1] = img_.u();
    pic.img.plane[2] = img_.v();
    pic.img.i_stride[0] = w_;
    pic.img.i_stride[1] = pic.img.i_stride[2] = img_.cw();
    pic.i_pts = n;
    pic.i_type = n == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    if (x264_encoder_encode(enc_, &nals, &count, &pic, &out) < 0) return -1;
    copy_.clear();
    for (int i = 0; i < count; ++i) {
      copy_.insert(copy_.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    return static_cast<std::int64_t>(copy_.size());
  }

 private:
  RawX264(x264_t* enc, int w, int h) : enc_(enc), w_(w), h_(h), img_(w, h) {}
  x264_t* enc_;
  int w_, h_;
  I420 img_;
  Bytes copy_;
};

// The session's x265 settings. The parameters are held by value: Debian's
// x265_param_free does not release what x265_param_alloc returned.
class RawX265 final : public Coder {
 public:
  static std::unique_ptr<Coder> Make(int w, int h, int fps) {
    auto p = std::make_unique<x265_param>();
    x265_param_default_preset(p.get(), "ultrafast", "zerolatency");
    p->logLevel = X265_LOG_NONE;
    p->internalCsp = X265_CSP_I420;
    p->sourceWidth = w;
    p->sourceHeight = h;
    p->fpsNum = static_cast<std::uint32_t>(fps);
    p->fpsDenom = 1;
    p->bframes = 0;
    p->keyframeMax = qv::video::KeyframeIntervalFrames(fps);
    p->bRepeatHeaders = 1;
    p->bAnnexB = 0;
    const int kbps = static_cast<int>(qv::video::AutomaticBitrate(w, h, fps) / 1000);
    p->rc.rateControlMode = X265_RC_ABR;
    p->rc.bitrate = kbps;
    p->rc.vbvMaxBitrate = kbps;
    p->rc.vbvBufferSize = kbps;
    p->vui.bEnableVideoSignalTypePresentFlag = 1;
    p->vui.videoFormat = 5;
    p->vui.bEnableVideoFullRangeFlag = 0;
    p->vui.bEnableColorDescriptionPresentFlag = 1;
    p->vui.colorPrimaries = 1;
    p->vui.transferCharacteristics = 1;
    p->vui.matrixCoeffs = 6;
    x265_param_apply_profile(p.get(), "main");
    x265_encoder* enc = x265_encoder_open(p.get());
    if (enc == nullptr) return nullptr;
    return std::unique_ptr<Coder>(new RawX265(enc, std::move(p), w, h));
  }
  ~RawX265() override { x265_encoder_close(enc_); }

  std::int64_t Encode(const Bytes& f, int n) override {
    libyuv::ARGBToI420(f.data(), 4 * w_, img_.y(), w_, img_.u(), img_.cw(), img_.v(), img_.cw(), w_,
                       h_);
    x265_picture pic;
    x265_picture_init(param_.get(), &pic);
    pic.planes[0] = img_.y();
    pic.planes[1] = img_.u();
    pic.planes[2] = img_.v();
    pic.stride[0] = w_;
    pic.stride[1] = pic.stride[2] = img_.cw();
    pic.bitDepth = 8;
    pic.colorSpace = X265_CSP_I420;
    pic.pts = n;
    pic.sliceType = n == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    if (x265_encoder_encode(enc_, &nals, &count, &pic, nullptr) < 0) return -1;
    copy_.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      copy_.insert(copy_.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    }
    return static_cast<std::int64_t>(copy_.size());
  }

 private:
  RawX265(x265_encoder* enc, std::unique_ptr<x265_param> p, int w, int h)
      : enc_(enc), param_(std::move(p)), w_(w), h_(h), img_(w, h) {}
  x265_encoder* enc_;
  std::unique_ptr<x265_param> param_;
  int w_, h_;
  I420 img_;
  Bytes copy_;
};

// The VP8 encoder's libvpx settings under the default keyframe policy.
class RawVPX final : public Coder {
 public:
  static std::unique_ptr<Coder> Make(int w, int h, int fps) {
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return nullptr;
    cfg.g_w = static_cast<unsigned>(w);
    cfg.g_h = static_cast<unsigned>(h);
    cfg.rc_target_bitrate = static_cast<unsigned>(qv::video::VP8RateKbps(0, w, h, fps));
    cfg.g_timebase.num = 1;
    cfg.g_timebase.den = fps;
    cfg.g_error_resilient = 1;
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = VPX_CBR;
    cfg.kf_mode = VPX_KF_AUTO;
    cfg.kf_max_dist = static_cast<unsigned>(qv::video::KeyframeIntervalFrames(fps));
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    auto coder = std::unique_ptr<RawVPX>(new RawVPX(w, h));
    if (vpx_codec_enc_init(&coder->codec_, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
      return nullptr;
    }
    coder->open_ = true;
    vpx_codec_control(&coder->codec_, VP8E_SET_CPUUSED, 8);
    vpx_codec_control(&coder->codec_, VP8E_SET_MAX_INTRA_BITRATE_PCT,
                      static_cast<unsigned>(qv::video::VP8MaxIntraBitratePct(fps)));
    coder->raw_ = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned>(w),
                                static_cast<unsigned>(h), 1);
    if (coder->raw_ == nullptr) return nullptr;
    return coder;
  }
  ~RawVPX() override {
    if (raw_ != nullptr) vpx_img_free(raw_);
    if (open_) vpx_codec_destroy(&codec_);
  }

  std::int64_t Encode(const Bytes& f, int n) override {
    pix_.assign(f.begin(), f.end());  // the copy our lane makes, charged alike
    // RGBA in memory order is libyuv's "ABGR".
    libyuv::ABGRToI420(pix_.data(), 4 * w_, raw_->planes[0], raw_->stride[0], raw_->planes[1],
                       raw_->stride[1], raw_->planes[2], raw_->stride[2], w_, h_);
    const vpx_enc_frame_flags_t flags = n == 0 ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&codec_, raw_, n, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) return -1;
    vpx_codec_iter_t iter = nullptr;
    copy_.clear();
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec_, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      copy_.assign(data, data + pkt->data.frame.sz);
      break;
    }
    return static_cast<std::int64_t>(copy_.size());
  }

 private:
  RawVPX(int w, int h) : w_(w), h_(h) {}
  vpx_codec_ctx_t codec_{};
  bool open_ = false;
  vpx_image_t* raw_ = nullptr;
  int w_, h_;
  Bytes pix_, copy_;
};

// The VP8 gap in one step: the VP8 encoder's own RGBA to I420 conversion
// (the exact BT.601 integer arithmetic, top-left chroma) against libyuv's.
class Convert final : public Coder {
 public:
  Convert(bool ours, int w, int h)
      : ours_(ours),
        w_(w),
        h_(h),
        img_(vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned>(w),
                           static_cast<unsigned>(h), 1)) {}
  ~Convert() override { vpx_img_free(img_); }

  std::int64_t Encode(const Bytes& f, int) override {
    if (ours_) {
      qv::video::vp8native::RGBAToI420(f, w_, h_, img_);
    } else {
      libyuv::ABGRToI420(f.data(), 4 * w_, img_->planes[0], img_->stride[0], img_->planes[1],
                         img_->stride[1], img_->planes[2], img_->stride[2], w_, h_);
    }
    return 0;
  }

 private:
  bool ours_;
  int w_, h_;
  vpx_image_t* img_;
};

void Row(const char* codec, const char* size, const Stats& ours, const Stats& raw) {
  if (!ours.ok || !raw.ok) {
    std::printf("%-5s %-6s  %s\n", codec, size,
                !ours.ok ? "our encoder failed" : "raw library failed");
    return;
  }
  std::printf("%-5s %-6s  %8.2f %8.2f  %8.2f %8.2f  %7.1f%%  %7.3f %7.3f  %9.0f %9.0f\n", codec,
              size, ours.p50_ms, ours.p95_ms, raw.p50_ms, raw.p95_ms,
              (ours.p50_ms / raw.p50_ms - 1.0) * 100.0, ours.cpu_per_video_s, raw.cpu_per_video_s,
              static_cast<double>(ours.bytes) / 1024.0, static_cast<double>(raw.bytes) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_frames = std::max(10, std::atoi(argv[1]));
  std::printf("%d frames per row, moving test pattern, automatic factory bitrates\n", g_frames);
  std::printf("%-5s %-6s  %17s  %17s  %8s  %15s  %19s\n", "", "", "ours p50/p95 ms",
              "raw p50/p95 ms", "p50 over", "CPU s/s our/raw", "KiB out our/raw");
  const struct {
    const char* name;
    int w, h;
  } kSizes[] = {{"720p", 1280, 720}, {"1080p", 1920, 1080}};
  constexpr int kFps = 30;
  for (const auto& size : kSizes) {
    const int w = size.w, h = size.h;
    {
      auto ours = OursBGRA::Make(false, w, h, kFps);
      auto raw = RawX264::Make(w, h, kFps);
      auto [o, r] = MeasurePair(w, h, kFps, false, ours.get(), raw.get());
      Row("H.264", size.name, o, r);
    }
    {
      auto ours = OursBGRA::Make(true, w, h, kFps);
      auto raw = RawX265::Make(w, h, kFps);
      auto [o, r] = MeasurePair(w, h, kFps, false, ours.get(), raw.get());
      Row("HEVC", size.name, o, r);
    }
    {
      auto ours = OursVP8::Make(w, h, kFps);
      auto raw = RawVPX::Make(w, h, kFps);
      auto [o, r] = MeasurePair(w, h, kFps, true, ours.get(), raw.get());
      Row("VP8", size.name, o, r);
    }
    {
      Convert ours(true, w, h), raw(false, w, h);
      auto [o, r] = MeasurePair(w, h, kFps, true, &ours, &raw);
      Row("->420", size.name, o, r);
    }
  }
  return 0;
}
