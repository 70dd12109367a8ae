#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/format.h"
#include "foundation/stagetiming/recorder.h"
#include "video/contracts/capture.h"
#include "video/contracts/contract_checks.h"
#include "video/contracts/cursor.h"
#include "video/contracts/encoder.h"
#include "video/contracts/errors.h"
#include "video/contracts/frame.h"
#include "video/contracts/test_pattern.h"

namespace qv::video {
namespace {

TEST(SentinelTest, TextsAndIdentity) {
  const struct {
    const Error& err;
    const char* text;
  } kCases[] = {
      {ErrImageSizeMismatch(), "image size mismatch"},
      {ErrH264SessionInactive(), "video: H.264 session policy is inactive"},
      {ErrHardwareH264Unavailable(), "video: hardware H.264 encoder unavailable"},
      {ErrHardwareEncoderStartTimeout(), "video: hardware encoder start timed out"},
      {ErrCursorSamplingUnavailable(), "cursor sampling unavailable"},
      {ErrEncoderRetired(), "video encoder retired"},
      {ErrWriteAdmissionDenied(), "video write admission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Text(), c.text);
    const Error wrapped = Errorf("codec: %w", c.err);
    EXPECT_TRUE(Is(wrapped, c.err));
    EXPECT_TRUE(Is(Errorf("outer: %w", wrapped), c.err));
    // Same text, other identity.
    EXPECT_FALSE(Is(Error::New(c.text), c.err));
    EXPECT_FALSE(Is(Errorf("codec: %v", c.err), c.err));
    // Distinct from every other sentinel.
    for (const auto& other : kCases) {
      if (&other.err != &c.err) {
        EXPECT_FALSE(Is(c.err, other.err)) << other.text;
      }
    }
  }
}

TEST(FrameTest, FrameBytesIsChecked) {
  const struct {
    std::int64_t width;
    std::int64_t height;
    std::optional<std::int64_t> want;
  } kCases[] = {
      {0, 0, 0},
      {1, 1, 4},
      {1920, 1080, 8294400},
      {-1, 10, std::nullopt},
      {10, -1, std::nullopt},
      {2147483647, 2147483647, std::nullopt},
      {std::int64_t{1} << 61, 1, std::nullopt},
      {std::int64_t{1} << 30, std::int64_t{1} << 30, std::int64_t{1} << 62},
      {std::int64_t{1} << 31, std::int64_t{1} << 30, std::nullopt},
      {std::int64_t{1} << 30, std::int64_t{1} << 29, std::int64_t{1} << 61},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(FrameBytes(c.width, c.height), c.want);
  }
}

TEST(FrameTest, CheckFrameSizeWantsTheConfiguredSizeExactly) {
  const struct {
    FrameSize given;
    bool ok;
  } kCases[] = {
      {{640, 480}, true},  {{641, 480}, false}, {{640, 479}, false},
      {{480, 640}, false}, {{0, 0}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.given.width << "x" << c.given.height);
    auto got = CheckFrameSize({640, 480}, c.given);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrImageSizeMismatch()));
    }
  }
}

TEST(CursorTest, UnavailableSamplerAlwaysFailsAndSaysSo) {
  UnavailableCursorSampler value;  // made as a plain value, no state
  CursorSampler& sampler = value;
  EXPECT_EQ(sampler.Embedding(), "unavailable");
  const CursorMonitorGeometry kMonitors[] = {{0, 0, 0, 1920, 1080}, {2, -1280, 0, 1280, 1024}};
  for (const auto& m : kMonitors) {
    auto sample = sampler.Sample(m);
    ASSERT_FALSE(sample.has_value());
    EXPECT_TRUE(Is(sample.error(), ErrCursorSamplingUnavailable()));
    EXPECT_EQ(sample.error().Text(), "cursor sampling unavailable");
  }
  sampler.Close();
  sampler.Close();
  EXPECT_FALSE(sampler.Sample({}).has_value());
}

TEST(H264PrepareStatsTest, JSONKeysInDeclaredOrder) {
  const struct {
    const char* name;
    H264PrepareStats stats;
    const char* want;
  } kCases[] = {
      {"zero",
       {},
       R"({"prepared":false,"pendingFirstRealIdr":false,"primingInputs":0,"primingOutputs":0,)"
       R"("primingBytes":0,"resetVerified":false,"spsObserved":false,)"
       R"("sps":{"profileIdc":0,"constraintFlags":0,"levelIdc":0},)"
       R"("firstRealIdrObserved":false,"firstRealIdrInput":0})"},
      {"prepared",
       {.prepared = true,
        .pending_first_real_idr = true,
        .priming_inputs = 3,
        .priming_outputs = 2,
        .priming_bytes = 9000000000,  // beyond 32 bits
        .reset_verified = true,
        .sps_observed = true,
        .sps = {66, 0xe0, 31},
        .first_real_idr_observed = true,
        .first_real_idr_input = -1},
       R"({"prepared":true,"pendingFirstRealIdr":true,"primingInputs":3,"primingOutputs":2,)"
       R"("primingBytes":9000000000,"resetVerified":true,"spsObserved":true,)"
       R"("sps":{"profileIdc":66,"constraintFlags":224,"levelIdc":31},)"
       R"("firstRealIdrObserved":true,"firstRealIdrInput":-1})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Write(H264PrepareStatsJSON(c.stats)), c.want);
  }
}

// ---- Fakes -----------------------------------------------------------------------

// The encode half every fake shares: the size rule, then one empty answer
// (wants more input) before the first output, as real encoders may.
class FakeEncoderBase : public virtual Encoder {
 public:
  explicit FakeEncoderBase(FrameSize size) : size_(size) {}
  void Close() override { ++closes; }
  Result<EncodedFrame> Encode(const RGBAImage& frame) override {
    return Produce({frame.width, frame.height});
  }
  void ForceKeyframe() override { force_key_ = true; }
  Result<void> SetBitrate(std::int64_t bps) override {
    bitrate = bps;
    return {};
  }

  int closes = 0;
  std::int64_t bitrate = 0;

 protected:
  Result<EncodedFrame> Produce(FrameSize given) {
    if (auto ok = CheckFrameSize(size_, given); !ok) return Fail(ok.error());
    if (frames_++ == 0) return EncodedFrame{};
    EncodedFrame out{{0, 0, 0, 1, 0x65}, force_key_ || frames_ == 2};
    force_key_ = false;
    return out;
  }
  FrameSize size_;

 private:
  int frames_ = 0;
  bool force_key_ = false;
};

class FakeVP8 final : public FakeEncoderBase,
                      public DimensionReporter,
                      public LiveBitrateCapable,
                      public TargetBitrateReporter {
 public:
  using FakeEncoderBase::FakeEncoderBase;
  std::string GetCodec() const override { return std::string(kCodecVP8); }
  std::string GetMimeType() const override { return std::string(kMimeTypeVP8); }
  FrameSize ConfiguredDimensions() const override { return size_; }
  bool CongestionLiveBitrate() const override { return true; }
  int TargetBitrateKbps() const override { return static_cast<int>(bitrate / 1000); }
};

class FakeH264 final : public FakeEncoderBase,
                       public BGRAEncoder,
                       public DimensionReporter,
                       public LiveBitrateCapable,
                       public PreparedH264Encoder,
                       public H264PrepareReporter,
                       public SPSReporter,
                       public EncoderBackendReporter,
                       public ProfileReporter {
 public:
  using FakeEncoderBase::FakeEncoderBase;
  std::string GetCodec() const override { return std::string(kCodecH264); }
  std::string GetMimeType() const override { return std::string(kMimeTypeH264); }
  Result<EncodedFrame> EncodeBGRA(std::span<const std::uint8_t> /*data*/, int width,
                                  int height) override {
    return Produce({width, height});
  }
  FrameSize ConfiguredDimensions() const override { return size_; }
  bool CongestionLiveBitrate() const override { return true; }
  Result<SPSProfileLevel> PrepareH264(const Context& ctx) override {
    if (auto err = ctx.Err()) return Fail(*err);
    return SPSProfileLevel{100, 0, 40};
  }
  H264PrepareStats PrepareH264Stats() const override {
    H264PrepareStats stats;
    stats.prepared = true;
    return stats;
  }
  std::optional<SPSProfileLevel> GetSPSProfileLevelID() const override { return std::nullopt; }
  EncoderBackendInfo EncoderBackend() const override { return {"x264", false}; }
  std::string GetProfile() const override { return "high"; }
};

// The H.264 guard's shape: revisions, stage reports and the recreate
// policy, over another encoder, without forwarding that encoder's other
// optional contracts.
class FakeGuard final : public FakeEncoderBase,
                        public VersionedBGRAEncoder,
                        public StageReporter,
                        public QualityRecreatePolicy {
 public:
  using FakeEncoderBase::FakeEncoderBase;
  // A bitrate change alone is made live; frame rate and scale rebuild.
  bool RecreateForQualityChange(std::int64_t /*current_bitrate*/, int current_fps,
                                double current_scale, std::int64_t /*new_bitrate*/, int new_fps,
                                double new_scale) override {
    return current_fps != new_fps || current_scale != new_scale;
  }
  std::string GetCodec() const override { return std::string(kCodecH264); }
  std::string GetMimeType() const override { return std::string(kMimeTypeH264); }
  Result<EncodedFrame> EncodeBGRA(std::span<const std::uint8_t> /*data*/, int width,
                                  int height) override {
    return Produce({width, height});
  }
  Result<EncodedFrame> EncodeBGRARevision(std::span<const std::uint8_t> data, int width, int height,
                                          std::uint64_t revision) override {
    if (auto ok = CheckFrameSize(size_, {width, height}); !ok) return Fail(ok.error());
    if (revision != 0 && revision == last_revision_) return EncodedFrame{};
    auto out = EncodeBGRA(data, width, height);
    if (out) last_revision_ = revision;
    return out;
  }
  std::vector<stagetiming::Sample> LastStages() const override {
    return {{"encode", std::chrono::milliseconds(3)}};
  }

 private:
  std::uint64_t last_revision_ = 0;
};

// An encoder that forgot the size rule on its BGRA path.
class SloppyBGRAEncoder final : public FakeEncoderBase, public BGRAEncoder {
 public:
  using FakeEncoderBase::FakeEncoderBase;
  std::string GetCodec() const override { return "H265"; }
  std::string GetMimeType() const override { return "video/H265"; }
  Result<EncodedFrame> EncodeBGRA(std::span<const std::uint8_t>, int, int) override {
    return EncodedFrame{};
  }
};

struct Capabilities {
  bool bgra = false;
  bool versioned = false;
  bool dimensions = false;
  bool live_bitrate = false;
  bool prepared = false;
  bool prepare_stats = false;
  bool sps = false;
  bool stages = false;
  bool backend = false;
  bool profile = false;
  bool target_kbps = false;
  bool recreate = false;
  bool keyframe_interval = false;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// What a caller holding only an Encoder finds by type test.
Capabilities Probe(Encoder& e) {
  return {
      .bgra = dynamic_cast<BGRAEncoder*>(&e) != nullptr,
      .versioned = dynamic_cast<VersionedBGRAEncoder*>(&e) != nullptr,
      .dimensions = dynamic_cast<DimensionReporter*>(&e) != nullptr,
      .live_bitrate = dynamic_cast<LiveBitrateCapable*>(&e) != nullptr,
      .prepared = dynamic_cast<PreparedH264Encoder*>(&e) != nullptr,
      .prepare_stats = dynamic_cast<H264PrepareReporter*>(&e) != nullptr,
      .sps = dynamic_cast<SPSReporter*>(&e) != nullptr,
      .stages = dynamic_cast<StageReporter*>(&e) != nullptr,
      .backend = dynamic_cast<EncoderBackendReporter*>(&e) != nullptr,
      .profile = dynamic_cast<ProfileReporter*>(&e) != nullptr,
      .target_kbps = dynamic_cast<TargetBitrateReporter*>(&e) != nullptr,
      .recreate = dynamic_cast<QualityRecreatePolicy*>(&e) != nullptr,
      .keyframe_interval = dynamic_cast<KeyframeIntervalReporter*>(&e) != nullptr,
  };
}

TEST(EncoderContractTest, OptionalContractsAreFoundByTypeTest) {
  FakeVP8 vp8({64, 48});
  FakeH264 h264({64, 48});
  FakeGuard guard({64, 48});
  const struct {
    const char* name;
    Encoder& encoder;
    Capabilities want;
  } kCases[] = {
      {"vp8", vp8, {.dimensions = true, .live_bitrate = true, .target_kbps = true}},
      {"h264",
       h264,
       {.bgra = true,
        .dimensions = true,
        .live_bitrate = true,
        .prepared = true,
        .prepare_stats = true,
        .sps = true,
        .backend = true,
        .profile = true}},
      {"guard", guard, {.bgra = true, .versioned = true, .stages = true, .recreate = true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Probe(c.encoder), c.want);
  }
  // Through the capability, the answer is the encoder's own.
  ASSERT_TRUE(vp8.SetBitrate(250000).has_value());
  EXPECT_EQ(dynamic_cast<TargetBitrateReporter&>(static_cast<Encoder&>(vp8)).TargetBitrateKbps(),
            250);
  EXPECT_EQ(dynamic_cast<DimensionReporter&>(static_cast<Encoder&>(h264)).ConfiguredDimensions(),
            (FrameSize{64, 48}));
}

TEST(EncoderContractTest, EncodeAnswersEmptyThenDataAndRefusesOtherSizes) {
  FakeVP8 vp8({16, 8});
  FakeH264 h264({16, 8});
  FakeGuard guard({16, 8});
  Encoder* const kEncoders[] = {&vp8, &h264, &guard};
  for (Encoder* e : kEncoders) {
    SCOPED_TRACE(e->GetCodec());
    testing::ExpectRejectsOtherSizes(*e, {16, 8});
    const RGBAImage frame{16, 8, std::vector<std::uint8_t>(16 * 8 * 4)};
    auto first = e->Encode(frame);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->data.empty()) << "wants more input";
    EXPECT_FALSE(first->keyframe);
    auto second = e->Encode(frame);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->data.empty());
    e->Close();
    e->Close();  // a second Close is allowed
  }
}

// The failure messages `fn` records, kept from the running test.
template <class Fn>
std::vector<std::string> FailuresOf(Fn fn) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    fn();
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) out.emplace_back(results.GetTestPartResult(i).message());
  return out;
}

TEST(EncoderContractTest, SizeCheckCatchesAnEncoderThatSkipsIt) {
  SloppyBGRAEncoder sloppy({8, 8});
  const auto failures = FailuresOf([&] { testing::ExpectRejectsOtherSizes(sloppy, {8, 8}); });
  ASSERT_EQ(failures.size(), 4u);  // each wrong size, on the BGRA path only
  for (const auto& f : failures) {
    EXPECT_NE(f.find("EncodeBGRA accepted a frame of another size"), std::string::npos) << f;
  }
}

// The policy's arguments are old then new bitrate, frame rate and scale: a
// table of changes that only this order answers correctly (a bitrate-only
// change is live; a frame-rate or scale change rebuilds).
TEST(EncoderContractTest, RecreatePolicyTakesBitrateFrameRateAndScaleOldThenNew) {
  FakeGuard guard({4, 4});
  auto& policy = dynamic_cast<QualityRecreatePolicy&>(static_cast<Encoder&>(guard));
  const struct {
    const char* name;
    std::int64_t old_bitrate;
    int old_fps;
    double old_scale;
    std::int64_t new_bitrate;
    int new_fps;
    double new_scale;
    bool want;
  } kCases[] = {
      {"bitrate only", 2'000'000, 30, 1.0, 4'000'000, 30, 1.0, false},
      {"frame rate", 2'000'000, 30, 1.0, 2'000'000, 15, 1.0, true},
      {"scale", 2'000'000, 30, 1.0, 2'000'000, 30, 0.5, true},
      {"nothing", 2'000'000, 30, 0.75, 2'000'000, 30, 0.75, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy.RecreateForQualityChange(c.old_bitrate, c.old_fps, c.old_scale, c.new_bitrate,
                                              c.new_fps, c.new_scale),
              c.want);
  }
}

TEST(EncoderContractTest, RevisionLetsAGuardSkipARepeatedFrame) {
  FakeGuard guard({4, 4});
  auto& versioned = dynamic_cast<VersionedBGRAEncoder&>(static_cast<Encoder&>(guard));
  const std::vector<std::uint8_t> bgra(4 * 4 * 4);
  ASSERT_TRUE(versioned.EncodeBGRARevision(bgra, 4, 4, 1).has_value());  // primes
  auto fresh = versioned.EncodeBGRARevision(bgra, 4, 4, 2);
  auto repeat = versioned.EncodeBGRARevision(bgra, 4, 4, 2);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(repeat.has_value());
  EXPECT_FALSE(fresh->data.empty());
  EXPECT_TRUE(repeat->data.empty());
}

TEST(EncoderContractTest, PrepareHonoursCancellation) {
  FakeH264 h264({4, 4});
  auto& prepared = dynamic_cast<PreparedH264Encoder&>(static_cast<Encoder&>(h264));
  EXPECT_EQ(prepared.PrepareH264(Context::Background()), (SPSProfileLevel{100, 0, 40}));
  Context ctx = WithCancel(Context::Background());
  ctx.Cancel();
  auto got = prepared.PrepareH264(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ContextCanceled()));
}

// A screen-like source offering two "all of CaptureSource plus" contracts at
// once, and a scripted frame sequence: no frame yet, a frame, its repeat, a
// new frame.
class FakeScreen final : public VersionedBGRACaptureSource,
                         public ReconcileableCaptureSource,
                         public CaptureUnavailableSignaler {
 public:
  struct Step {
    int width;
    int height;
    std::uint64_t revision;
  };
  explicit FakeScreen(std::deque<Step> script) : script_(std::move(script)) {}

  Result<RGBAImage> Capture() override { return RGBAImage{}; }
  void Close() override { Stop(); }
  FrameSize GetResolution() const override { return {4, 2}; }
  void Start(FrameCallback) override {}
  void Stop() override { buffer_.clear(); }
  Result<BGRAFrame> CaptureBGRA() override {
    auto v = CaptureBGRARevision();
    if (!v) return Fail(v.error());
    return v->frame;
  }
  Result<VersionedBGRAFrame> CaptureBGRARevision() override {
    if (script_.empty()) return Fail(Error::New("script ended"));
    const Step step = script_.front();
    script_.pop_front();
    if (step.width == 0) return VersionedBGRAFrame{};
    buffer_.assign(static_cast<std::size_t>(*FrameBytes(step.width, step.height)),
                   static_cast<std::uint8_t>(step.revision));
    return VersionedBGRAFrame{{buffer_, step.width, step.height}, step.revision};
  }
  CaptureReconcileResult ConsumeReconcile() override { return {}; }
  CaptureLifecycleState Lifecycle() override { return {}; }
  bool RequestReconcile(const CaptureReconcileRequest&) override { return true; }
  std::string CaptureUnavailableSignal() override { return "display asleep"; }

 private:
  std::deque<Step> script_;
  std::vector<std::uint8_t> buffer_;
};

TEST(CaptureContractTest, OptionalContractsAndRevisionsThroughACaptureSource) {
  FakeScreen screen({{0, 0, 0}, {4, 2, 7}, {4, 2, 7}, {4, 2, 8}});
  CaptureSource& source = screen;  // one CaptureSource despite two paths to it
  auto* versioned = dynamic_cast<VersionedBGRACaptureSource*>(&source);
  ASSERT_NE(versioned, nullptr);
  EXPECT_NE(dynamic_cast<BGRACaptureSource*>(&source), nullptr);
  EXPECT_NE(dynamic_cast<ReconcileableCaptureSource*>(&source), nullptr);
  EXPECT_NE(dynamic_cast<CaptureUnavailableSignaler*>(&source), nullptr);
  EXPECT_EQ(dynamic_cast<CaptureRecoveryConsumer*>(&source), nullptr);
  EXPECT_EQ(dynamic_cast<CursorEmbeddingProvider*>(&source), nullptr);

  // What a producer does with revisions: encode only what changed.
  std::vector<std::uint64_t> encoded;
  std::uint64_t last = 0;
  for (int i = 0; i < 4; ++i) {
    auto got = versioned->CaptureBGRARevision();
    ASSERT_TRUE(got.has_value());
    testing::ExpectWellFormedBGRA(got->frame);
    if (got->frame.Empty() || got->revision == last) continue;
    last = got->revision;
    encoded.push_back(got->revision);
  }
  EXPECT_EQ(encoded, (std::vector<std::uint64_t>{7, 8}));

  // The test pattern has the BGRA contract and nothing more.
  TestPatternSource pattern(2, 2);
  CaptureSource& plain = pattern;
  EXPECT_NE(dynamic_cast<BGRACaptureSource*>(&plain), nullptr);
  EXPECT_EQ(dynamic_cast<VersionedBGRACaptureSource*>(&plain), nullptr);
  EXPECT_EQ(dynamic_cast<ReconcileableCaptureSource*>(&plain), nullptr);
}

TEST(CaptureContractTest, WellFormedCheckCatchesBrokenAnswers) {
  const std::vector<std::uint8_t> six(6);
  EXPECT_NONFATAL_FAILURE(testing::ExpectWellFormedBGRA(BGRAFrame{{}, 4, 0}),
                          "empty answer must have zero width");
  EXPECT_NONFATAL_FAILURE(testing::ExpectWellFormedBGRA(BGRAFrame{six, 2, 1}),
                          "2x1 BGRA frame is short");
}

}  // namespace
}  // namespace qv::video
