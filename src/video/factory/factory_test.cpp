#include "video/factory/factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/compression/compression_session.h"
#include "video/contracts/errors.h"
#include "video/factory/testing_encoders.h"
#include "video/h265hw/h265_hw_encoder.h"
#include "video/policy/session_policy.h"
#include "video/vp8/vp8_encoder.h"

// Debian's x265 3.5 keeps a block per opened encoder that x265_encoder_close
// does not release; the platform tests open real x265 encoders.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace qv::video {
namespace {

using testing::FakeEncoder;
using testing::LogCapture;

enum class PolicyState { kNone, kActive, kRevoked, kSoftwareOnly, kQuarantined, kRevokedSoftware };

std::shared_ptr<H264SessionPolicy> MakePolicy(PolicyState state) {
  switch (state) {
    case PolicyState::kNone:
      return nullptr;
    case PolicyState::kActive:
      return NewH264SessionPolicy(false);
    case PolicyState::kRevoked: {
      auto p = NewH264SessionPolicy(false);
      p->Revoke();
      return p;
    }
    case PolicyState::kSoftwareOnly:
      return NewH264SessionPolicy(true);
    case PolicyState::kQuarantined: {
      auto p = NewH264SessionPolicy(false);
      p->QuarantineHardware("terminal hardware H.264 failure: gone");
      return p;
    }
    case PolicyState::kRevokedSoftware: {
      auto p = NewH264SessionPolicy(true);
      p->Revoke();
      return p;
    }
  }
  return nullptr;
}

// Constructors that record what they were asked and answer as scripted.
// An absent error means success with a fake encoder of that codec.
class ScriptedConstructors {
 public:
  bool hevc_available = true;
  std::optional<std::string> hevc_error;
  std::optional<std::string> h264_error;
  std::optional<std::string> vp8_error;

  std::vector<EncoderConfig> hevc_calls;
  std::vector<EncoderConfig> h264_calls;
  struct VP8Call {
    int width, height, kbps, fps;
  };
  std::vector<VP8Call> vp8_calls;

  EncoderConstructors Get() {
    return {
        .hevc_hardware_available = [this] { return hevc_available; },
        .new_hevc =
            [this](const EncoderConfig& c) {
              hevc_calls.push_back(c);
              return Answer(hevc_error, "H265");
            },
        .new_h264_hardware =
            [this](const EncoderConfig& c) {
              h264_calls.push_back(c);
              return Answer(h264_error, "H264");
            },
        .new_vp8 =
            [this](int w, int h, int kbps, int fps) {
              vp8_calls.push_back({w, h, kbps, fps});
              return Answer(vp8_error, "VP8");
            },
    };
  }

 private:
  static EncoderResult Answer(const std::optional<std::string>& error, const char* codec) {
    if (error) return Fail(Error::New(*error));
    return std::make_unique<FakeEncoder>(codec);
  }
};

EncoderConfig Request(int width, int height, std::int64_t bitrate, int fps,
                      PolicyState policy = PolicyState::kNone) {
  EncoderConfig c;
  c.width = width;
  c.height = height;
  c.bitrate = bitrate;
  c.fps = fps;
  c.h264_policy = MakePolicy(policy);
  return c;
}

TEST(NewBestEncoderTest, TriesHEVCThenH264ThenVP8) {
  const struct {
    const char* name;
    PolicyState policy;
    bool hevc_available;
    std::optional<std::string> hevc_error;
    std::optional<std::string> h264_error;
    std::string want_codec;
    int want_hevc_calls, want_h264_calls;
    std::vector<std::string> want_log;
  } kCases[] = {
      {"HEVC hardware wins",
       PolicyState::kNone,
       true,
       {},
       {},
       "H265",
       1,
       0,
       {"Using HEVC hardware encoder (1280x720 @ 30 fps, 2764 kbps)"}},
      {"missing HEVC is skipped silently",
       PolicyState::kNone,
       false,
       {},
       {},
       "H264",
       0,
       1,
       {"Using H.264 hardware encoder (1280x720 @ 30 fps, 2764 kbps)"}},
      {"failed HEVC falls to H.264",
       PolicyState::kActive,
       true,
       "x265 refused",
       {},
       "H264",
       1,
       1,
       {"HEVC HW encoder failed: x265 refused, trying H.264",
        "Using H.264 hardware encoder (1280x720 @ 30 fps, 2764 kbps)"}},
      {"both hardware encoders fail",
       PolicyState::kNone,
       true,
       "x265 refused",
       "x264 refused",
       "VP8",
       1,
       1,
       {"HEVC HW encoder failed: x265 refused, trying H.264",
        "H.264 HW encoder unavailable: x264 refused, falling back to VP8",
        "Using VP8 software encoder (1280x720 @ 30 fps, 4147 kbps)"}},
      // A revoked grant reaches neither hardware constructor.
      {"revoked policy",
       PolicyState::kRevoked,
       true,
       {},
       {},
       "VP8",
       0,
       0,
       {"HEVC HW encoder failed: video: H.264 session policy is inactive, trying H.264",
        "H.264 HW encoder unavailable: video: H.264 session policy is inactive, falling back "
        "to VP8",
        "Using VP8 software encoder (1280x720 @ 30 fps, 4147 kbps)"}},
      {"revoked policy without HEVC hardware",
       PolicyState::kRevoked,
       false,
       {},
       {},
       "VP8",
       0,
       0,
       {"H.264 HW encoder unavailable: video: H.264 session policy is inactive, falling back "
        "to VP8",
        "Using VP8 software encoder (1280x720 @ 30 fps, 4147 kbps)"}},
      // Software-only sessions are kept off the factory by codec
      // negotiation; the HEVC step does not ask.
      {"software-only policy still gets HEVC",
       PolicyState::kSoftwareOnly,
       true,
       {},
       {},
       "H265",
       1,
       0,
       {"Using HEVC hardware encoder (1280x720 @ 30 fps, 2764 kbps)"}},
      {"software-only policy without HEVC",
       PolicyState::kSoftwareOnly,
       false,
       {},
       {},
       "VP8",
       0,
       0,
       {"H.264 HW encoder unavailable: video: hardware H.264 encoder unavailable, falling back "
        "to VP8",
        "Using VP8 software encoder (1280x720 @ 30 fps, 4147 kbps)"}},
      {"quarantined policy without HEVC",
       PolicyState::kQuarantined,
       false,
       {},
       {},
       "VP8",
       0,
       0,
       {"H.264 HW encoder unavailable: video: hardware H.264 encoder unavailable, falling back "
        "to VP8",
        "Using VP8 software encoder (1280x720 @ 30 fps, 4147 kbps)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedConstructors ctors;
    ctors.hevc_available = c.hevc_available;
    ctors.hevc_error = c.hevc_error;
    ctors.h264_error = c.h264_error;
    auto encoder = NewBestEncoder(Request(1280, 720, 0, 30, c.policy), ctors.Get());
    ASSERT_TRUE(encoder.has_value()) << encoder.error().Text();
    EXPECT_EQ((*encoder)->GetCodec(), c.want_codec);
    EXPECT_EQ(static_cast<int>(ctors.hevc_calls.size()), c.want_hevc_calls);
    EXPECT_EQ(static_cast<int>(ctors.h264_calls.size()), c.want_h264_calls);
    EXPECT_EQ(log.Lines(), c.want_log);
  }
}

TEST(NewBestEncoderTest, BitratesReachEachEncoder) {
  const struct {
    const char* name;
    int width, height, fps;
    std::int64_t bitrate;
    std::int64_t want_hardware_bitrate;
    int want_vp8_kbps;
  } kCases[] = {
      {"automatic 720p30", 1280, 720, 30, 0, 2'764'800, 4147},
      {"automatic VGA at 15 fps", 640, 480, 15, 0, 1'000'000, 1000},
      {"automatic 8K at 60 fps", 7680, 4320, 60, 0, 50'000'000, 50'000},
      {"caller 500 bps", 1280, 720, 30, 500, 500, 1},
      {"caller 2.5 Mbps", 1280, 720, 30, 2'500'000, 2'500'000, 2500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedConstructors ctors;
    ctors.hevc_error = "no";
    ctors.h264_error = "no";
    const EncoderConfig request = Request(c.width, c.height, c.bitrate, c.fps);
    ASSERT_TRUE(NewBestEncoder(request, ctors.Get()).has_value());
    ASSERT_EQ(ctors.hevc_calls.size(), 1u);
    ASSERT_EQ(ctors.h264_calls.size(), 1u);
    EXPECT_EQ(ctors.hevc_calls[0].bitrate, c.want_hardware_bitrate);
    EXPECT_EQ(ctors.h264_calls[0].bitrate, c.want_hardware_bitrate);
    EXPECT_EQ(ctors.h264_calls[0].width, c.width);
    EXPECT_EQ(ctors.h264_calls[0].fps, c.fps);
    ASSERT_EQ(ctors.vp8_calls.size(), 1u);
    EXPECT_EQ(ctors.vp8_calls[0].kbps, c.want_vp8_kbps);
    EXPECT_EQ(ctors.vp8_calls[0].width, c.width);
    EXPECT_EQ(ctors.vp8_calls[0].height, c.height);
    EXPECT_EQ(ctors.vp8_calls[0].fps, c.fps);
  }
}

TEST(NewBestEncoderTest, VP8FailureIsReturnedUnchangedWithoutALine) {
  LogCapture log;
  ScriptedConstructors ctors;
  ctors.hevc_available = false;
  ctors.h264_error = "x264 refused";
  ctors.vp8_error = "failed to create VP8 encoder";
  auto encoder = NewBestEncoder(Request(1280, 720, 0, 30), ctors.Get());
  ASSERT_FALSE(encoder.has_value());
  EXPECT_EQ(encoder.error().Text(), "failed to create VP8 encoder");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "H.264 HW encoder unavailable: x264 refused, falling back to VP8"});
}

// The last resort through the real libvpx encoder.
TEST(NewBestEncoderTest, RealVP8FallbackAndItsFailure) {
  ScriptedConstructors scripted;
  scripted.hevc_available = false;
  scripted.h264_error = "x264 refused";
  EncoderConstructors ctors = scripted.Get();
  ctors.new_vp8 = [](int w, int h, int kbps, int fps) -> EncoderResult {
    auto vp8 = NewVP8Encoder(w, h, kbps, fps);
    if (!vp8) return Fail(vp8.error());
    return std::unique_ptr<Encoder>(std::move(*vp8));
  };

  auto encoder = NewBestEncoder(Request(64, 48, 2'500'000, 30), ctors);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().Text();
  EXPECT_EQ((*encoder)->GetCodec(), "VP8");
  auto* target = dynamic_cast<TargetBitrateReporter*>(encoder->get());
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->TargetBitrateKbps(), 2500);
  (*encoder)->Close();

  LogCapture log;
  auto failed = NewBestEncoder(Request(0, 0, 0, 30), ctors);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to create VP8 encoder");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "H.264 HW encoder unavailable: x264 refused, falling back to VP8"});
}

TEST(NewH264PreferredEncoderTest, HonoursTheSessionPolicy) {
  const struct {
    const char* name;
    PolicyState policy;
    const Error* want_error;  // null: the hardware encoder
  } kCases[] = {
      {"no policy", PolicyState::kNone, nullptr},
      {"active", PolicyState::kActive, nullptr},
      {"revoked", PolicyState::kRevoked, &ErrH264SessionInactive()},
      {"software-only", PolicyState::kSoftwareOnly, &ErrHardwareH264Unavailable()},
      {"quarantined", PolicyState::kQuarantined, &ErrHardwareH264Unavailable()},
      {"revoked software-only", PolicyState::kRevokedSoftware, &ErrH264SessionInactive()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedConstructors ctors;
    auto encoder = NewH264PreferredEncoder(Request(1280, 720, 0, 30, c.policy), ctors.Get());
    if (c.want_error == nullptr) {
      ASSERT_TRUE(encoder.has_value());
      EXPECT_EQ((*encoder)->GetCodec(), "H264");
      EXPECT_EQ(ctors.h264_calls.size(), 1u);
    } else {
      ASSERT_FALSE(encoder.has_value());
      EXPECT_TRUE(Is(encoder.error(), *c.want_error)) << encoder.error().Text();
      EXPECT_TRUE(ctors.h264_calls.empty()) << "the hardware constructor must not be reached";
    }
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(NewH264PreferredEncoderTest, HardwareFailureIsReturnedUnchanged) {
  ScriptedConstructors ctors;
  ctors.h264_error = "x264 refused the level";
  auto encoder =
      NewH264PreferredEncoder(Request(1280, 720, 0, 30, PolicyState::kActive), ctors.Get());
  ASSERT_FALSE(encoder.has_value());
  EXPECT_EQ(encoder.error().Text(), "x264 refused the level");
}

TEST(NewH264SoftwareEncoderTest, YieldsNoEncoderOnThisPlatform) {
  const struct {
    const char* name;
    PolicyState policy;
    const Error* want_error;
  } kCases[] = {
      {"no policy", PolicyState::kNone, &ErrHardwareH264Unavailable()},
      {"active", PolicyState::kActive, &ErrHardwareH264Unavailable()},
      {"software-only", PolicyState::kSoftwareOnly, &ErrHardwareH264Unavailable()},
      {"revoked", PolicyState::kRevoked, &ErrH264SessionInactive()},
      {"revoked software-only", PolicyState::kRevokedSoftware, &ErrH264SessionInactive()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EncoderConfig request = Request(1280, 720, 0, 30, c.policy);
    request.selection_deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
    auto encoder = NewH264SoftwareEncoder(request);
    ASSERT_FALSE(encoder.has_value());
    EXPECT_TRUE(Is(encoder.error(), *c.want_error)) << encoder.error().Text();
  }
}

// The platform's own constructors: x265, x264 and libvpx.
TEST(PlatformFactoryTest, BuildsHEVCAndKeepsARevokedGrantOnVP8) {
  // x265 is offered as HEVC only when its switch is on (off by default);
  // with the probe alone standing in for the switch the factory builds it.
  EncoderConstructors with_hevc = PlatformEncoderConstructors();
  with_hevc.hevc_hardware_available = [] { return platform::HEVCEncoderProbe(); };
  with_hevc.new_hevc = [](const EncoderConfig& c) -> EncoderResult {
    HWEncoderEnv env;
    env.available = [] { return platform::HEVCEncoderProbe(); };
    auto made = NewH265HWEncoder(c, env);
    if (!made) return Fail(made.error());
    return std::unique_ptr<Encoder>(std::move(*made));
  };
  const bool switched_on = platform::HEVCEncoderEnabled();
  const struct {
    const char* name;
    const EncoderConstructors& ctors;
    PolicyState policy;
    std::string want_codec;
    std::string want_line;
  } kCases[] = {
      {"no policy, x265 offered", with_hevc, PolicyState::kNone, "H265",
       "Using HEVC hardware encoder (320x240 @ 30 fps, 1000 kbps)"},
      {"revoked", with_hevc, PolicyState::kRevoked, "VP8",
       "Using VP8 software encoder (320x240 @ 30 fps, 1000 kbps)"},
      {"no policy, the platform's switch", PlatformEncoderConstructors(), PolicyState::kNone,
       switched_on ? "H265" : "H264",
       switched_on ? "Using HEVC hardware encoder (320x240 @ 30 fps, 1000 kbps)"
                   : "Using H.264 hardware encoder (320x240 @ 30 fps, 1000 kbps)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto encoder = NewBestEncoder(Request(320, 240, 0, 30, c.policy), c.ctors);
    ASSERT_TRUE(encoder.has_value()) << encoder.error().Text();
    EXPECT_EQ((*encoder)->GetCodec(), c.want_codec);
    const std::vector<std::string> lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.want_line), lines.end());
    (*encoder)->Close();
  }
}

TEST(PlatformFactoryTest, PreferredH264IsTheX264Encoder) {
  auto encoder = NewH264PreferredEncoder(Request(320, 240, 500'000, 30, PolicyState::kActive));
  ASSERT_TRUE(encoder.has_value()) << encoder.error().Text();
  EXPECT_EQ((*encoder)->GetCodec(), "H264");
  (*encoder)->Close();
}

}  // namespace
}  // namespace qv::video
