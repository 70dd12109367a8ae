// The HEVC encoder's rules over the scripted session: failure accounting,
// the sticky terminal error, input checks and Close.
// h265_hw_encoder_oracle_test.cpp runs the real x265 session.
#include "video/h265hw/h265_hw_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "platform/compression/scripted_session.h"
#include "platform/compression/session_engine.h"
#include "video/contracts/errors.h"
#include "video/contracts/keyframe_policy.h"
#include "video/policy/terminal_error.h"
#include "video/telemetry/pipeline_telemetry.h"

namespace qv::video {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::EngineOutput;
using platform::SessionCodec;
using platform::SessionScript;

constexpr int kW = 16;
constexpr int kH = 8;

class H265HWEncoderTest : public testing::Test {
 protected:
  H265HWEncoderTest() { script_->SetCodec(SessionCodec::kHEVC); }

  HWEncoderEnv Env() {
    HWEncoderEnv env;
    env.available = [this] { return available_; };
    env.open_session = [this](const platform::SessionConfig& config) {
      configs_.push_back(config);
      return platform::NewCoreSession(config, clock_, platform::ScriptedEngineFactory(script_));
    };
    env.telemetry = &registry_;
    return env;
  }
  EncoderConfig Config() {
    EncoderConfig c;
    c.width = kW;
    c.height = kH;
    c.bitrate = 1'000'000;
    c.fps = 30;
    return c;
  }
  std::unique_ptr<H265HWEncoder> Make() {
    auto made = NewH265HWEncoder(Config(), Env());
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  }
  Result<EncodedFrame> EncodeBGRA(H265HWEncoder& enc) { return enc.EncodeBGRA(frame_, kW, kH); }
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
  Bytes frame_ = Bytes(4 * kW * kH, 0x40);
};

// What the session does with one frame.
enum class Step {
  kOutput,          // a frame with output
  kNoOutput,        // dropped: no output, not a failure
  kSubmitFails,     // the submission itself fails
  kInvalidSession,  // the submission fails with the invalid-session status
  kFailsInside,     // submitted, then the callback reports a failure
  kUnextractable,   // submitted, then the output cannot be extracted
};
// What the encoder answers.
enum class Want { kData, kEmpty, kFailed, kTerminal };

void Queue(SessionScript& script, Step step) {
  switch (step) {
    case Step::kOutput:
      break;  // the engine's default frame
    case Step::kNoOutput:
      script.QueueOutput(EngineOutput{});
      break;
    case Step::kSubmitFails:
      script.QueueSubmitStatus(platform::kSessionEncoderMalfunction);
      break;
    case Step::kInvalidSession:
      script.QueueSubmitStatus(platform::kSessionInvalidSession);
      break;
    case Step::kFailsInside:
      script.QueueOutput(EngineOutput{platform::kSessionEncoderMalfunction, 0, std::nullopt});
      break;
    case Step::kUnextractable: {
      EngineOutput out;
      out.sample = SessionScript::MakeSample(SessionCodec::kHEVC, false, {{2, 1, 0xaa}});
      out.sample->nal_units.pop_back();  // the length prefix overruns the data
      script.QueueOutput(out);
      break;
    }
  }
}

TEST_F(H265HWEncoderTest, FailureAccountingAndTheTerminalError) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Want> want;
    std::int64_t want_count;
    const char* want_cause;  // null: not terminal
    std::size_t want_submissions;
  };
  using S = Step;
  using W = Want;
  const Case cases[] = {
      {"three failing calls in a row",
       {S::kSubmitFails, S::kSubmitFails, S::kSubmitFails, S::kOutput},
       {W::kFailed, W::kFailed, W::kTerminal, W::kTerminal},
       3,
       "VideoToolbox HEVC status -12911",
       3},
      {"invalid session is terminal at once",
       {S::kInvalidSession, S::kOutput},
       {W::kTerminal, W::kTerminal},
       1,
       "VideoToolbox HEVC status -12903",
       1},
      {"output restarts the count",
       {S::kSubmitFails, S::kOutput, S::kSubmitFails, S::kSubmitFails},
       {W::kFailed, W::kData, W::kFailed, W::kFailed},
       2,
       nullptr,
       4},
      {"no output does not restart the count",
       {S::kSubmitFails, S::kNoOutput, S::kSubmitFails, S::kSubmitFails},
       {W::kFailed, W::kEmpty, W::kFailed, W::kTerminal},
       3,
       "VideoToolbox HEVC status -12911",
       4},
      {"frames lost inside the session",
       {S::kFailsInside, S::kFailsInside, S::kOutput, S::kFailsInside, S::kFailsInside,
        S::kFailsInside},
       {W::kEmpty, W::kEmpty, W::kData, W::kEmpty, W::kEmpty, W::kTerminal},
       3,
       "VideoToolbox HEVC status -12911",
       6},
      {"unextractable output carries status 0",
       {S::kUnextractable, S::kSubmitFails, S::kUnextractable},
       {W::kEmpty, W::kFailed, W::kTerminal},
       3,
       "VideoToolbox HEVC status 0",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<SessionScript>();
    script_->SetCodec(SessionCodec::kHEVC);
    auto enc = Make();
    std::optional<Error> first_terminal;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "call " << i);
      Queue(*script_, c.steps[i]);
      auto got = EncodeBGRA(*enc);
      switch (c.want[i]) {
        case Want::kData:
          ASSERT_TRUE(got.has_value()) << got.error().Text();
          EXPECT_FALSE(got->data.empty());
          break;
        case Want::kEmpty:
          ASSERT_TRUE(got.has_value()) << got.error().Text();
          EXPECT_TRUE(got->data.empty());
          EXPECT_FALSE(got->keyframe);
          break;
        case Want::kFailed:
          ASSERT_FALSE(got.has_value());
          EXPECT_EQ(got.error().Text(), "HEVC BGRA encoding failed");
          EXPECT_FALSE(Is(got.error(), ErrTerminalHEVC()));
          break;
        case Want::kTerminal:
          ASSERT_FALSE(got.has_value());
          EXPECT_TRUE(Is(got.error(), ErrTerminalHEVC()));
          EXPECT_EQ(got.error().Text(),
                    std::string("video: terminal HEVC encoder failure: ") + c.want_cause);
          if (!first_terminal) {
            first_terminal = got.error();
          } else {
            EXPECT_TRUE(got.error().SameAs(*first_terminal)) << "the same error every time";
          }
          break;
      }
    }
    // Steps not consumed stay queued: only a later call would take them.
    EXPECT_EQ(script_->Submissions().size(), c.want_submissions);
    EXPECT_EQ(enc->ConsecutiveFailures(), c.want_count);
    if (c.want_cause == nullptr) {
      EXPECT_FALSE(enc->TerminalError().has_value());
      continue;
    }
    ASSERT_TRUE(enc->TerminalError().has_value());
    auto record = AsH265TerminalError(*enc->TerminalError());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->OwnedPID(), 0);
    EXPECT_EQ(record->Unwrap().Text(), c.want_cause);
  }
}

TEST_F(H265HWEncoderTest, TerminalStateStillReachesTheSessionAndSurvivesClose) {
  auto enc = Make();
  Queue(*script_, Step::kInvalidSession);
  auto got = EncodeBGRA(*enc);
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(Is(got.error(), ErrTerminalHEVC()));
  // The RGBA path ends in the same sticky error.
  auto rgba = enc->Encode(RGBAImage{kW, kH, Bytes(4 * kW * kH, 0)});
  ASSERT_FALSE(rgba.has_value());
  EXPECT_TRUE(rgba.error().SameAs(got.error()));
  EXPECT_EQ(script_->Submissions().size(), 1u);

  ASSERT_TRUE(enc->SetBitrate(700'000).has_value());
  EXPECT_EQ(script_->Bitrates(), std::vector<int>{700'000});
  EXPECT_EQ(enc->GetProfile(), "Scripted_Profile");

  EncoderTelemetrySnapshot t = Telemetry();
  EXPECT_EQ(t.calls, 1u);
  EXPECT_EQ(t.encode_failures, 1u);
  EXPECT_EQ(t.errors, 1u);

  enc->Close();
  enc->Close();
  EXPECT_EQ(registry_.Snapshot().live_encoders, 0);
  EXPECT_TRUE(enc->TerminalError().has_value());
  auto closed = EncodeBGRA(*enc);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "HEVC encoder not initialized");
  auto rate = enc->SetBitrate(1);
  ASSERT_FALSE(rate.has_value());
  EXPECT_EQ(rate.error().Text(), "encoder not initialized");
  EXPECT_EQ(enc->GetProfile(), "unknown");
  EXPECT_EQ(enc->EncoderBackend(), (EncoderBackendInfo{"VideoToolbox-HEVC", true}));
  enc->ForceKeyframe();
}

TEST_F(H265HWEncoderTest, ConstructionAndReports) {
  available_ = false;
  auto missing = NewH265HWEncoder(Config(), Env());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "HEVC hardware encoding not available");
  EXPECT_TRUE(configs_.empty());

  available_ = true;
  script_->QueueOpenStatus(platform::kSessionCouldNotFindEncoder);
  auto refused = NewH265HWEncoder(Config(), Env());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "failed to create HEVC hardware encoder");
  EXPECT_EQ(registry_.Snapshot().created_encoders, 0u);

  EncoderConfig config = Config();
  config.bitrate = -(std::int64_t{1} << 40);
  config.fps = 60;
  auto made = NewH265HWEncoder(config, Env());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto& enc = **made;
  ASSERT_EQ(configs_.size(), 2u);
  EXPECT_EQ(configs_[1].codec, SessionCodec::kHEVC);
  EXPECT_EQ(configs_[1].bitrate, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(configs_[1].keyframe_interval, KeyframeIntervalFrames(60));

  EncoderTelemetrySnapshot t = Telemetry();
  EXPECT_EQ(t.codec, "H265");
  EXPECT_EQ(t.hardware, "hardware");
  EXPECT_EQ(t.unsupported_metrics,
            (std::vector<std::string>{"submissions", "gpuConversions", "gpuFailures",
                                      "cpuBgraConversions", "cpuRgbaConversions"}));
  EXPECT_EQ(enc.GetCodec(), "H265");
  EXPECT_EQ(enc.GetMimeType(), "video/H265");
  EXPECT_EQ(enc.ConfiguredDimensions(), (FrameSize{kW, kH}));
  EXPECT_TRUE(enc.CongestionLiveBitrate());
  EXPECT_EQ(enc.EncoderBackend(), (EncoderBackendInfo{"VideoToolbox-HEVC", true}));

  script_->SetBitrateStatus(platform::kSessionPropertyNotSupported);
  auto rate = enc.SetBitrate(1'000'000);
  ASSERT_FALSE(rate.has_value());
  EXPECT_EQ(rate.error().Text(), "failed to set bitrate");
}

TEST_F(H265HWEncoderTest, InputRefusalsTouchNothing) {
  auto enc = Make();
  struct Case {
    const char* name;
    std::function<Result<EncodedFrame>(H265HWEncoder&)> call;
    const char* want;
  };
  const Case cases[] = {
      {"BGRA one byte over",
       [](H265HWEncoder& e) { return e.EncodeBGRA(Bytes(4 * kW * kH + 1, 0), kW, kH); },
       "invalid BGRA data size"},
      {"BGRA one byte short",
       [](H265HWEncoder& e) { return e.EncodeBGRA(Bytes(4 * kW * kH - 1, 0), kW, kH); },
       "invalid BGRA data size"},
      {"BGRA other size",
       [](H265HWEncoder& e) { return e.EncodeBGRA(Bytes(4 * kW * kH, 0), kW / 2, kH * 2); },
       "image size mismatch"},
      {"RGBA padded rows",
       [](H265HWEncoder& e) {
         return e.Encode(RGBAImage{kW, kH, Bytes((4 * kW + 8) * kH, 0)});
       },
       "invalid BGRA data size"},
      {"RGBA ragged end",
       [](H265HWEncoder& e) {
         return e.Encode(RGBAImage{kW, kH, Bytes(4 * kW * kH - 3, 0)});
       },
       "invalid BGRA data size"},
      {"RGBA other size",
       [](H265HWEncoder& e) {
         return e.Encode(RGBAImage{kW, kH + 1, Bytes(4 * kW * (kH + 1))});
       },
       "image size mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call(*enc);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_TRUE(script_->Submissions().empty());
  EXPECT_EQ(enc->ConsecutiveFailures(), 0);
  EXPECT_EQ(Telemetry().calls, 0u);
}

TEST_F(H265HWEncoderTest, RGBAReachesTheSessionAsBGRA) {
  auto enc = Make();
  RGBAImage red{kW, kH, Bytes(4 * kW * kH)};
  Bytes red_bgra(4 * kW * kH);
  for (std::size_t i = 0; i < red.pix.size(); i += 4) {
    red.pix[i] = 255, red.pix[i + 1] = 0, red.pix[i + 2] = 0, red.pix[i + 3] = 255;
    red_bgra[i] = 0, red_bgra[i + 1] = 0, red_bgra[i + 2] = 255, red_bgra[i + 3] = 255;
  }
  auto first = enc->Encode(red);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->keyframe);
  ASSERT_TRUE(enc->EncodeBGRA(red_bgra, kW, kH).has_value());
  auto subs = script_->Submissions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].first_luma, subs[1].first_luma);
  EXPECT_NEAR(subs[0].first_luma, 82, 2);
  EncoderTelemetrySnapshot t = Telemetry();
  EXPECT_EQ(t.bgra_inputs, 2u) << "the RGBA path counts as BGRA input";
  EXPECT_EQ(t.output_frames, 2u);
  EXPECT_EQ(t.keyframes, 1u);
}

TEST_F(H265HWEncoderTest, ForcedKeyframeCarriesVPSSPSPPS) {
  auto enc = Make();
  ASSERT_TRUE(EncodeBGRA(*enc).has_value());
  enc->ForceKeyframe();
  auto key = EncodeBGRA(*enc);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->keyframe);
  // 00 00 00 01 VPS, SPS, PPS, then the IDR slice.
  std::vector<int> types;
  for (std::size_t i = 0; i + 4 < key->data.size(); ++i) {
    if (key->data[i] == 0 && key->data[i + 1] == 0 && key->data[i + 2] == 0 &&
        key->data[i + 3] == 1) {
      types.push_back((key->data[i + 4] >> 1) & 0x3f);
    }
  }
  EXPECT_EQ(types, (std::vector<int>{32, 33, 34, 19}));
}

}  // namespace
}  // namespace qv::video
