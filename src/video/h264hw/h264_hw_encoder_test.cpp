// The H.264 encoder's own rules, over the scripted session on a fake clock:
// construction, the preparation states, the output gate and the failure
// texts. h264_hw_encoder_oracle_test.cpp runs the real x264 session.
#include "video/h264hw/h264_hw_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/fake_clock.h"
#include "platform/compression/scripted_session.h"
#include "platform/compression/session_engine.h"
#include "video/contracts/errors.h"
#include "video/contracts/keyframe_policy.h"
#include "video/telemetry/pipeline_telemetry.h"

namespace qv::video {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::EngineOutput;
using platform::ProfileLevel;
using platform::SessionCodec;
using platform::SessionScript;

constexpr int kW = 16;
constexpr int kH = 8;

// A sample whose SPS is `sps` (H.264 NAL header included).
EngineOutput Sample(bool keyframe, std::optional<Bytes> sps = std::nullopt) {
  EngineOutput out;
  out.sample =
      SessionScript::MakeSample(SessionCodec::kH264, keyframe,
                                {{static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41), 0x88, 0x80}});
  if (sps) out.sample->parameter_sets[0] = *sps;
  return out;
}
// A sample whose parameter sets cannot be read.
EngineOutput KeyframeWithoutSets() {
  EngineOutput out = Sample(true);
  out.sample->parameter_sets[0] = std::nullopt;
  return out;
}
// The callback of a frame the session dropped.
EngineOutput Dropped() { return EngineOutput{}; }

// Passes every call to the scripted session and tells the test about each
// BGRA submission after it returned.
class HookedSession final : public platform::CompressionSession {
 public:
  HookedSession(std::unique_ptr<platform::CompressionSession> inner,
                std::function<void(int)>* on_submit, const std::optional<int>* hardware)
      : inner_(std::move(inner)), on_submit_(on_submit), hardware_(hardware) {}
  int EncodeBGRA(std::span<const std::uint8_t> bgra, platform::SessionOutput* out) override {
    int rc = inner_->EncodeBGRA(bgra, out);
    if (*on_submit_) (*on_submit_)(submissions_++);
    return rc;
  }
  int EncodeRGBA(std::span<const std::uint8_t> rgba, platform::SessionOutput* out) override {
    return inner_->EncodeRGBA(rgba, out);
  }
  void ForceKeyframe() override { inner_->ForceKeyframe(); }
  int SetBitrate(int bps) override { return inner_->SetBitrate(bps); }
  Result<void> Reset() override { return inner_->Reset(); }
  std::string Profile() const override { return inner_->Profile(); }
  int UsingHardware() const override {
    return hardware_->has_value() ? **hardware_ : inner_->UsingHardware();
  }
  std::string EncoderID() const override { return inner_->EncoderID(); }
  int DroppedFrames() const override { return inner_->DroppedFrames(); }
  int FailedFrames() const override { return inner_->FailedFrames(); }
  int LastStatus() const override { return inner_->LastStatus(); }
  bool HasSession() const override { return inner_->HasSession(); }
  int KeyframeInterval() const override { return inner_->KeyframeInterval(); }

 private:
  std::unique_ptr<platform::CompressionSession> inner_;
  std::function<void(int)>* on_submit_;
  const std::optional<int>* hardware_;
  int submissions_ = 0;
};

// The scripted session's own SPS: constrained baseline 3.1.
const SPSProfileLevel kDefaultSPS{66, 0xc0, 31};

class H264HWEncoderTest : public testing::Test {
 protected:
  HWEncoderEnv Env() {
    HWEncoderEnv env;
    env.available = [this] { return available_; };
    env.open_session = [this](const platform::SessionConfig& config) {
      configs_.push_back(config);
      auto made =
          platform::NewCoreSession(config, clock_, platform::ScriptedEngineFactory(script_));
      if (!made) return made;
      return Result<std::unique_ptr<platform::CompressionSession>>(
          std::make_unique<HookedSession>(std::move(*made), &on_submit_, &hardware_));
    };
    env.telemetry = &registry_;
    return env;
  }
  // The scripted session primes a constrained-baseline SPS.
  EncoderConfig Config(std::string profile = "constrained-baseline", int level = 0) {
    EncoderConfig c;
    c.width = kW;
    c.height = kH;
    c.bitrate = 1'000'000;
    c.fps = 30;
    c.h264_profile = H264Profile(profile);
    c.h264_level = level;
    return c;
  }
  std::unique_ptr<H264HWEncoder> Make(EncoderConfig config) {
    auto made = NewH264HWEncoder(config, Env());
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  }
  std::unique_ptr<H264HWEncoder> Make() { return Make(Config()); }
  std::unique_ptr<H264HWEncoder> Prepared() {
    auto enc = Make();
    auto sps = enc->PrepareH264(Context::Background());
    EXPECT_TRUE(sps.has_value()) << sps.error().Text();
    return enc;
  }
  Result<EncodedFrame> EncodeBGRA(H264HWEncoder& enc) { return enc.EncodeBGRA(frame_, kW, kH); }
  std::vector<bool> Forced() const {
    std::vector<bool> v;
    for (const auto& s : script_->Submissions()) v.push_back(s.force_keyframe);
    return v;
  }
  EncoderTelemetrySnapshot Telemetry() {
    auto snap = registry_.Snapshot();
    EXPECT_EQ(snap.encoders.size(), 1u);
    return snap.encoders.empty() ? EncoderTelemetrySnapshot{} : snap.encoders[0];
  }

  FakeClock clock_;
  TelemetryRegistry registry_{clock_};
  std::shared_ptr<SessionScript> script_ = std::make_shared<SessionScript>();
  bool available_ = true;
  std::vector<platform::SessionConfig> configs_;
  std::function<void(int)> on_submit_;
  std::optional<int> hardware_;  // what the session says of itself; unset: the script's 1
  Bytes frame_ = Bytes(4 * kW * kH, 0x40);
};

// ---- Construction -------------------------------------------------------------

TEST_F(H264HWEncoderTest, ProfileLevelChoiceAndRetry) {
  struct Case {
    const char* name;
    const char* profile;
    int level;
    std::vector<int> open_statuses;
    const char* want_error;  // null: success
    const char* want_requested;
    std::vector<ProfileLevel> want_opens;
  };
  using PL = ProfileLevel;
  const Case cases[] = {
      {"empty is high", "", 0, {}, nullptr, "high", {PL{0, 0}}},
      {"upper case is high", "MAIN", 31, {}, nullptr, "high", {PL{0, 31}}},
      {"unknown is high", "extended", 40, {}, nullptr, "high", {PL{0, 40}}},
      {"main 3.1", "main", 31, {}, nullptr, "main", {PL{1, 31}}},
      {"main 3.3 is automatic", "main", 33, {}, nullptr, "main", {PL{1, 0}}},
      {"baseline 5.2", "baseline", 52, {}, nullptr, "baseline", {PL{2, 52}}},
      {"constrained baseline is always automatic",
       "constrained-baseline",
       31,
       {},
       nullptr,
       "constrained-baseline",
       {PL{3, 0}}},
      {"refused level retries automatic",
       "high",
       41,
       {platform::kSessionPropertyNotSupported},
       nullptr,
       "high",
       {PL{0, 41}, PL{0, 0}}},
      {"refused automatic level still retries once",
       "high",
       0,
       {platform::kSessionPropertyNotSupported},
       nullptr,
       "high",
       {PL{0, 0}, PL{0, 0}}},
      {"second refusal fails",
       "main",
       31,
       {platform::kSessionPropertyNotSupported, platform::kSessionCouldNotFindEncoder},
       "failed to create H.264 encoder",
       "",
       {PL{1, 31}, PL{1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<SessionScript>();
    for (int s : c.open_statuses) script_->QueueOpenStatus(s);
    auto made = NewH264HWEncoder(Config(c.profile, c.level), Env());
    if (c.want_error != nullptr) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().Text(), c.want_error);
    } else {
      ASSERT_TRUE(made.has_value()) << made.error().Text();
      EXPECT_EQ((*made)->RequestedProfile().name(), c.want_requested);
      EXPECT_EQ((*made)->RequestedLevel(), c.level);
    }
    std::vector<ProfileLevel> opens;
    for (const auto& p : script_->Opens()) opens.push_back(p.profile_level);
    EXPECT_EQ(opens, c.want_opens);
  }
}

TEST_F(H264HWEncoderTest, ConstructionRefusals) {
  struct Case {
    const char* name;
    int width, height;
    bool available;
    const char* want;
  };
  const Case cases[] = {
      {"odd height", 1920, 1081, true, "H.264 geometry 1920x1081 must have even dimensions"},
      {"odd width", 1921, 1080, true, "H.264 geometry 1921x1080 must have even dimensions"},
      {"zero width", 0, 1080, true, "invalid H.264 geometry 0x1080"},
      {"negative height", 640, -2, true, "invalid H.264 geometry 640x-2"},
      {"no encoder", 640, 480, false, "H.264 hardware encoding not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    available_ = c.available;
    EncoderConfig config = Config();
    config.width = c.width;
    config.height = c.height;
    auto made = NewH264HWEncoder(config, Env());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), c.want);
  }
  EXPECT_TRUE(configs_.empty()) << "no session may be opened for a refused request";
  EXPECT_EQ(registry_.Snapshot().created_encoders, 0u);
}

TEST_F(H264HWEncoderTest, SessionGetsTheConfigurationInNativeRange) {
  EncoderConfig config = Config("main", 31);
  config.bitrate = 5'000'000'000;  // does not fit the native 32 bits
  config.fps = 24;
  auto enc = Make(config);
  ASSERT_EQ(configs_.size(), 1u);
  EXPECT_EQ(configs_[0].bitrate, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(configs_[0].fps, 24);
  EXPECT_EQ(configs_[0].keyframe_interval, KeyframeIntervalFrames(24));
  EXPECT_EQ(configs_[0].profile_kind, platform::kProfileKindMain);
  EXPECT_EQ(configs_[0].level_idc, 31);

  EncoderTelemetrySnapshot t = Telemetry();
  EXPECT_EQ(t.codec, "H264");
  EXPECT_EQ(t.hardware, "hardware");
  EXPECT_EQ(t.configured_fps, 24);
  EXPECT_EQ(t.unsupported_metrics, std::vector<std::string>{"submissions"});
  EXPECT_EQ(enc->EncoderBackend(), (EncoderBackendInfo{"VideoToolbox-H264", true}));
  EXPECT_EQ(enc->GetProfile(), "Scripted_Profile");
  EXPECT_EQ(enc->ConfiguredDimensions(), (FrameSize{kW, kH}));
  EXPECT_EQ(enc->GetCodec(), "H264");
  EXPECT_EQ(enc->GetMimeType(), "video/H264");
  EXPECT_TRUE(enc->CongestionLiveBitrate());
}

TEST_F(H264HWEncoderTest, BackendFollowsTheSessionAcrossTheReset) {
  hardware_ = -1;
  auto enc = Make();
  EXPECT_EQ(enc->EncoderBackend(), (EncoderBackendInfo{}));
  EXPECT_EQ(Telemetry().hardware, "unknown");
  // The fresh session after priming may run elsewhere.
  hardware_ = 0;
  ASSERT_TRUE(enc->PrepareH264(Context::Background()).has_value());
  EXPECT_EQ(enc->EncoderBackend(), (EncoderBackendInfo{"VideoToolbox-H264", false}));
  EXPECT_EQ(Telemetry().hardware, "software");
}

// ---- Frames ---------------------------------------------------------------------

TEST_F(H264HWEncoderTest, UnpreparedFramesPassAndCount) {
  auto enc = Make();
  auto first = EncodeBGRA(*enc);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->keyframe);
  EXPECT_EQ(ParseAnnexBSPS(first->data), kDefaultSPS);
  script_->QueueOutput(Sample(false));
  auto second = EncodeBGRA(*enc);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->keyframe);
  EXPECT_FALSE(second->data.empty());
  script_->QueueOutput(Dropped());
  auto third = EncodeBGRA(*enc);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->data.empty());

  EncoderTelemetrySnapshot t = Telemetry();
  EXPECT_EQ(t.calls, 3u);
  EXPECT_EQ(t.bgra_inputs, 3u);
  EXPECT_EQ(t.encode_attempts, 3u);
  EXPECT_EQ(t.encode_successes, 2u);
  EXPECT_EQ(t.output_frames, 2u);
  EXPECT_EQ(t.keyframes, 1u);
  EXPECT_EQ(t.output_bytes, first->data.size() + second->data.size());
  // A streamed encoder can no longer promise its SPS.
  auto prep = enc->PrepareH264(Context::Background());
  ASSERT_FALSE(prep.has_value());
  EXPECT_EQ(prep.error().Text(), "PrepareH264 rejected after streaming started");
}

TEST_F(H264HWEncoderTest, InputRefusalsCountNothing) {
  auto enc = Make();
  struct Case {
    const char* name;
    std::size_t bytes;
    int width, height;
    const char* want;
  };
  const Case cases[] = {
      {"one byte short", 4 * kW * kH - 1, kW, kH, "invalid BGRA data size"},
      {"one byte over", 4 * kW * kH + 1, kW, kH, "invalid BGRA data size"},
      {"other size", 4 * kW * kH, kW, kH + 2, "image size mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(c.bytes, 0);
    auto got = enc->EncodeBGRA(data, c.width, c.height);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  RGBAImage wrong{kW + 2, kH, Bytes(4 * (kW + 2) * kH, 0)};
  auto mismatch = enc->Encode(wrong);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(Is(mismatch.error(), ErrImageSizeMismatch()));
  // An RGBA image whose pixels are shorter than its size says is refused
  // before the session reads past them.
  RGBAImage short_image{kW, kH, Bytes(4 * kW * kH - 4, 0)};
  auto short_got = enc->Encode(short_image);
  ASSERT_FALSE(short_got.has_value());
  EXPECT_TRUE(Is(short_got.error(), ErrImageSizeMismatch()));

  EXPECT_TRUE(script_->Submissions().empty());
  EncoderTelemetrySnapshot t = Telemetry();
  EXPECT_EQ(t.calls, 0u);
  EXPECT_EQ(t.errors, 0u);
}

TEST_F(H264HWEncoderTest, RGBAPathSwapsRedAndBlue) {
  auto enc = Make();
  // Pure red as RGBA and as BGRA must reach the session as the same picture.
  RGBAImage red{kW, kH, Bytes(4 * kW * kH)};
  Bytes red_bgra(4 * kW * kH);
  for (std::size_t i = 0; i < red.pix.size(); i += 4) {
    red.pix[i] = 255, red.pix[i + 1] = 0, red.pix[i + 2] = 0, red.pix[i + 3] = 255;
    red_bgra[i] = 0, red_bgra[i + 1] = 0, red_bgra[i + 2] = 255, red_bgra[i + 3] = 255;
  }
  ASSERT_TRUE(enc->Encode(red).has_value());
  ASSERT_TRUE(enc->EncodeBGRA(red_bgra, kW, kH).has_value());
  auto subs = script_->Submissions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].first_luma, subs[1].first_luma);
  EXPECT_NEAR(subs[0].first_luma, 82, 2);  // BT.601 limited-range red, not blue (41)
  EncoderTelemetrySnapshot t = Telemetry();
  EXPECT_EQ(t.rgba_inputs, 1u);
  EXPECT_EQ(t.bgra_inputs, 1u);
}

TEST_F(H264HWEncoderTest, NativeFailureLeavesTheEncoderUsable) {
  auto enc = Make();
  script_->QueueSubmitStatus(platform::kSessionEncoderMalfunction);
  auto bgra = EncodeBGRA(*enc);
  ASSERT_FALSE(bgra.has_value());
  EXPECT_EQ(bgra.error().Text(), "H.264 BGRA encoding failed");
  script_->QueueSubmitStatus(platform::kSessionEncoderMalfunction);
  auto rgba = enc->Encode(RGBAImage{kW, kH, Bytes(4 * kW * kH, 0)});
  ASSERT_FALSE(rgba.has_value());
  EXPECT_EQ(rgba.error().Text(), "H.264 encoding failed");
  // Failed submissions did not start the stream: preparation is still open.
  ASSERT_TRUE(enc->PrepareH264(Context::Background()).has_value());
  auto ok = EncodeBGRA(*enc);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->keyframe);
  EncoderTelemetrySnapshot t = Telemetry();
  EXPECT_EQ(t.encode_failures, 2u);
  EXPECT_EQ(t.errors, 2u);
}

// ---- Preparation ------------------------------------------------------------------

TEST_F(H264HWEncoderTest, PreparationPrimesResetsAndGatesUntilTheFirstRealIDR) {
  auto enc = Make();
  auto sps = enc->PrepareH264(Context::Background());
  ASSERT_TRUE(sps.has_value()) << sps.error().Text();
  EXPECT_EQ(*sps, kDefaultSPS);
  EXPECT_EQ(enc->GetSPSProfileLevelID(), kDefaultSPS);
  EXPECT_EQ(script_->Opens().size(), 2u) << "preparation replaces the primed session";
  ASSERT_EQ(script_->Submissions().size(), 1u);
  EXPECT_EQ(script_->Submissions()[0].first_luma, 16) << "priming frames are opaque black";

  H264PrepareStats pending = enc->PrepareH264Stats();
  EXPECT_TRUE(pending.prepared);
  EXPECT_TRUE(pending.pending_first_real_idr);
  EXPECT_EQ(pending.priming_inputs, 1);
  EXPECT_EQ(pending.priming_outputs, 1);
  EXPECT_GT(pending.priming_bytes, 0);
  EXPECT_TRUE(pending.sps_observed);
  EXPECT_EQ(pending.sps, kDefaultSPS);
  EXPECT_FALSE(pending.reset_verified);

  // Until the first encode, a second preparation answers the same SPS
  // without priming again.
  auto again = enc->PrepareH264(Context::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, kDefaultSPS);
  EXPECT_EQ(script_->Submissions().size(), 1u);

  // The fresh session answers a delta frame first: withheld, keyframe armed.
  script_->QueueOutput(Sample(false));
  auto withheld = EncodeBGRA(*enc);
  ASSERT_TRUE(withheld.has_value());
  EXPECT_TRUE(withheld->data.empty());
  EXPECT_FALSE(withheld->keyframe);
  auto idr = EncodeBGRA(*enc);
  ASSERT_TRUE(idr.has_value()) << idr.error().Text();
  EXPECT_TRUE(idr->keyframe);
  EXPECT_EQ(ParseAnnexBSPS(idr->data), kDefaultSPS);
  // Submission 0 primed; 1 was the reset's own forced frame; 2 was forced by
  // the gate (the periodic interval is far away).
  EXPECT_EQ(Forced(), (std::vector<bool>{true, true, true}));
  script_->QueueOutput(Sample(false));
  auto delta = EncodeBGRA(*enc);
  ASSERT_TRUE(delta.has_value());
  EXPECT_FALSE(delta->data.empty()) << "verified: frames pass unchanged";

  H264PrepareStats verified = enc->PrepareH264Stats();
  EXPECT_TRUE(verified.prepared);
  EXPECT_FALSE(verified.pending_first_real_idr);
  EXPECT_TRUE(verified.reset_verified);
  EXPECT_TRUE(verified.first_real_idr_observed);
  EXPECT_EQ(verified.first_real_idr_input, 1);
  auto late = enc->PrepareH264(Context::Background());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "PrepareH264 rejected after streaming started");

  EncoderTelemetrySnapshot t = Telemetry();
  EXPECT_EQ(t.calls, 4u);          // one priming frame, three real ones
  EXPECT_EQ(t.output_frames, 3u);  // the withheld frame is not output
}

TEST_F(H264HWEncoderTest, FirstIDRThatComesFirstIsInputZero) {
  auto enc = Prepared();
  auto idr = EncodeBGRA(*enc);
  ASSERT_TRUE(idr.has_value());
  EXPECT_TRUE(idr->keyframe);
  EXPECT_EQ(enc->PrepareH264Stats().first_real_idr_input, 0);
}

TEST_F(H264HWEncoderTest, GateFailuresMakeTheEncoderUnusable) {
  struct Case {
    const char* name;
    EngineOutput idr;
    const char* want;
  };
  const Case cases[] = {
      {"another level", Sample(true, Bytes{0x67, 0x42, 0xc0, 0x28}),
       "first real IDR SPS 42c028 differs from primed SPS 42c01f"},
      {"other flags", Sample(true, Bytes{0x67, 0x42, 0x80, 0x1f}),
       "first real IDR SPS 42801f differs from primed SPS 42c01f"},
      {"no parameter sets", KeyframeWithoutSets(), "first real IDR carried no parseable SPS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<SessionScript>();
    auto enc = Prepared();
    script_->QueueOutput(c.idr);
    auto got = EncodeBGRA(*enc);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    const std::size_t submitted = script_->Submissions().size();
    auto after = EncodeBGRA(*enc);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(Is(after.error(), ErrH264PreparationFailed()));
    EXPECT_EQ(after.error().Text(), "H.264 encoder preparation failed; encoder must be recreated");
    auto rgba = enc->Encode(RGBAImage{kW, kH, Bytes(4 * kW * kH, 0)});
    ASSERT_FALSE(rgba.has_value());
    EXPECT_TRUE(Is(rgba.error(), ErrH264PreparationFailed()));
    EXPECT_EQ(script_->Submissions().size(), submitted);
    auto prep = enc->PrepareH264(Context::Background());
    ASSERT_FALSE(prep.has_value());
    EXPECT_EQ(prep.error().Text(),
              "PrepareH264 rejected after streaming started");  // the IDR was submitted
    H264PrepareStats stats = enc->PrepareH264Stats();
    EXPECT_FALSE(stats.pending_first_real_idr);
    EXPECT_FALSE(stats.reset_verified);
    EXPECT_FALSE(stats.first_real_idr_observed);
  }
}

TEST_F(H264HWEncoderTest, PrimedSPSIsCheckedAgainstTheRequest) {
  struct Case {
    const char* name;
    const char* profile;
    int level;
    Bytes sps;
    const char* want;  // null: prepared
  };
  const Case cases[] = {
      {"baseline takes constrained baseline", "baseline", 31, {0x67, 0x42, 0xc0, 0x1f}, nullptr},
      {"baseline takes baseline", "baseline", 0, {0x67, 0x42, 0x00, 0x1f}, nullptr},
      {"main refuses high",
       "main",
       0,
       {0x67, 0x64, 0x00, 0x1f},
       "prepared SPS profile 64001f does not match requested main"},
      {"high refuses main",
       "",
       0,
       {0x67, 0x4d, 0x00, 0x1f},
       "prepared SPS profile 4d001f does not match requested high"},
      {"constrained baseline refuses baseline",
       "constrained-baseline",
       0,
       {0x67, 0x42, 0x00, 0x1f},
       "prepared SPS profile 42001f does not match requested constrained-baseline"},
      {"unknown sub-profile",
       "high",
       0,
       {0x67, 0x64, 0x0c, 0x1f},
       "prepared SPS profile 640c1f does not match requested high"},
      {"level above the request",
       "high",
       31,
       {0x67, 0x64, 0x00, 0x28},
       "prepared SPS level 40 exceeds requested level 31"},
      {"level below the request", "high", 40, {0x67, 0x64, 0x00, 0x1f}, nullptr},
      {"no level requested", "main", 0, {0x67, 0x4d, 0x40, 0x33}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<SessionScript>();
    script_->QueueOutput(Sample(true, c.sps));
    auto enc = Make(Config(c.profile, c.level));
    auto got = enc->PrepareH264(Context::Background());
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    // The SPS was observed even though it was refused; no reset happened.
    EXPECT_TRUE(enc->GetSPSProfileLevelID().has_value());
    EXPECT_EQ(script_->Opens().size(), 1u);
    EXPECT_FALSE(enc->PrepareH264Stats().prepared);
    auto again = enc->PrepareH264(Context::Background());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), "PrepareH264 previously failed; encoder unusable until Close");
    auto frame = EncodeBGRA(*enc);
    ASSERT_FALSE(frame.has_value());
    EXPECT_TRUE(Is(frame.error(), ErrH264PreparationFailed()));
  }
}

TEST_F(H264HWEncoderTest, PrimingStopsAtTheFirstSPS) {
  // Two frames without output, a delta frame, then the SPS.
  script_->QueueOutput(Dropped());
  script_->QueueOutput(Dropped());
  script_->QueueOutput(Sample(false));
  script_->QueueOutput(Sample(true));
  script_->QueueOutput(Sample(true, Bytes{0x67, 0x42, 0xc0, 0x28}));  // never reached
  auto enc = Make();
  auto sps = enc->PrepareH264(Context::Background());
  ASSERT_TRUE(sps.has_value()) << sps.error().Text();
  EXPECT_EQ(*sps, kDefaultSPS);
  H264PrepareStats stats = enc->PrepareH264Stats();
  EXPECT_EQ(stats.priming_inputs, 4);
  EXPECT_EQ(stats.priming_outputs, 2);
}

TEST_F(H264HWEncoderTest, PreparationFailures) {
  struct Case {
    const char* name;
    std::function<void(SessionScript&)> script;
    bool cancel = false;
    const char* want;
    std::int64_t want_priming_inputs;
  };
  const Case cases[] = {
      {"no SPS in five frames",
       [](SessionScript& s) {
         for (int i = 0; i < 5; ++i) s.QueueOutput(i % 2 == 0 ? Dropped() : Sample(false));
       },
       false, "prepare observed no actual SPS in priming output", 5},
      {"priming encode fails",
       [](SessionScript& s) {
         s.QueueOutput(Dropped());
         s.QueueSubmitStatus(0);
         s.QueueSubmitStatus(platform::kSessionEncoderMalfunction);
       },
       false, "prepare priming encode 1: H.264 priming encode failed", 1},
      {"reset fails",
       [](SessionScript& s) {
         s.QueueOpenStatus(0);  // construction
         s.QueueOpenStatus(platform::kSessionCouldNotFindEncoder);
         s.QueueOpenStatus(platform::kSessionCouldNotFindEncoder);
       },
       false, "h264_reset_failed: -12908", 1},
      {"cancelled", [](SessionScript&) {}, true,
       "prepare cancelled before priming: context canceled", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<SessionScript>();
    c.script(*script_);
    auto enc = Make();
    Context ctx = WithCancel(Context::Background());
    if (c.cancel) ctx.Cancel();
    auto got = enc->PrepareH264(ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    if (c.cancel) {
      EXPECT_TRUE(Is(got.error(), ContextCanceled()));
    }
    EXPECT_EQ(enc->PrepareH264Stats().priming_inputs, c.want_priming_inputs);
    EXPECT_FALSE(enc->PrepareH264Stats().prepared);
    auto frame = EncodeBGRA(*enc);
    ASSERT_FALSE(frame.has_value());
    EXPECT_TRUE(Is(frame.error(), ErrH264PreparationFailed()));
  }
}

TEST_F(H264HWEncoderTest, CancellationWhilePriming) {
  struct Case {
    const char* name;
    int cancel_at_submission;  // 0-based
    std::function<void(SessionScript&)> script;
    const char* want;
  };
  const Case cases[] = {
      {"before the second input", 0, [](SessionScript& s) { s.QueueOutput(Dropped()); },
       "prepare cancelled before priming input 1: context canceled"},
      {"before the reset", 0, [](SessionScript&) {},
       "prepare cancelled before native reset: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<SessionScript>();
    c.script(*script_);
    Context ctx = WithCancel(Context::Background());
    on_submit_ = [&](int n) {
      if (n == c.cancel_at_submission) ctx.Cancel();
    };
    auto enc = Make();
    auto got = enc->PrepareH264(ctx);
    on_submit_ = nullptr;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(Is(got.error(), ContextCanceled()));
    EXPECT_EQ(script_->Opens().size(), 1u) << "no reset after a cancellation";
    auto frame = EncodeBGRA(*enc);
    ASSERT_FALSE(frame.has_value());
    EXPECT_TRUE(Is(frame.error(), ErrH264PreparationFailed()));
  }
}

// ---- Bitrate, keyframes, Close ----------------------------------------------------

TEST_F(H264HWEncoderTest, BitrateAndKeyframeReachTheSession) {
  auto enc = Make();
  ASSERT_TRUE(enc->SetBitrate(2'500'000).has_value());
  ASSERT_TRUE(enc->SetBitrate(std::int64_t{1} << 40).has_value());
  EXPECT_EQ(script_->Bitrates(),
            (std::vector<int>{2'500'000, std::numeric_limits<std::int32_t>::max()}));
  script_->SetBitrateStatus(platform::kSessionPropertyNotSupported);
  auto refused = enc->SetBitrate(1'000'000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "failed to set bitrate");

  ASSERT_TRUE(EncodeBGRA(*enc).has_value());
  ASSERT_TRUE(EncodeBGRA(*enc).has_value());
  enc->ForceKeyframe();
  auto forced = EncodeBGRA(*enc);
  ASSERT_TRUE(forced.has_value());
  EXPECT_TRUE(forced->keyframe);
  EXPECT_EQ(Forced(), (std::vector<bool>{true, false, true}));
}

TEST_F(H264HWEncoderTest, CloseIsFinalAndRepeatable) {
  auto enc = Prepared();
  const EncoderBackendInfo backend = enc->EncoderBackend();
  enc->Close();
  enc->Close();
  EXPECT_EQ(registry_.Snapshot().live_encoders, 0);
  EXPECT_EQ(registry_.Snapshot().released_encoders, 1u);
  EXPECT_EQ(enc->GetProfile(), "unknown");
  EXPECT_EQ(enc->EncoderBackend(), backend);
  EXPECT_TRUE(enc->PrepareH264Stats().prepared) << "stats survive Close";
  auto bgra = EncodeBGRA(*enc);
  ASSERT_FALSE(bgra.has_value());
  EXPECT_EQ(bgra.error().Text(), "H.264 encoder not initialized");
  auto rgba = enc->Encode(RGBAImage{kW, kH, Bytes(4 * kW * kH, 0)});
  ASSERT_FALSE(rgba.has_value());
  EXPECT_EQ(rgba.error().Text(), "H.264 encoder not initialized");
  auto prep = enc->PrepareH264(Context::Background());
  ASSERT_FALSE(prep.has_value());
  EXPECT_EQ(prep.error().Text(), "H.264 encoder not initialized or closed");
  auto rate = enc->SetBitrate(1'000'000);
  ASSERT_FALSE(rate.has_value());
  EXPECT_EQ(rate.error().Text(), "encoder not initialized");
  enc->ForceKeyframe();  // nothing to reach; must not fail
}

TEST(H264SPSMatchesRequestedTest, SubProfileTable) {
  struct Case {
    SPSProfileLevel sps;
    const char* requested;
    bool want;
  };
  const Case cases[] = {
      {{100, 0, 31}, "high", true},
      {{100, 0, 31}, "", true},
      {{100, 0, 31}, "main", false},
      {{77, 0, 31}, "main", true},
      {{77, 0x80, 31}, "main", false},  // constrained baseline in a main SPS
      {{77, 0x80, 31}, "baseline", true},
      {{66, 0x40, 31}, "baseline", true},
      {{66, 0x40, 31}, "constrained-baseline", true},
      {{66, 0x00, 31}, "constrained-baseline", false},
      {{88, 0x80, 31}, "baseline", true},
      {{100, 0, 31}, "HIGH", false},
      {{110, 0, 31}, "high", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sps.ProfileLevelID() << " vs " << c.requested);
    EXPECT_EQ(H264SPSMatchesRequested(c.sps, H264Profile(c.requested)), c.want);
  }
}

}  // namespace
}  // namespace qv::video
