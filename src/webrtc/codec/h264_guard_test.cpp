#include "webrtc/codec/h264_guard.h"

#include <gtest/gtest.h>

#include "video/encoderipc/close_result.h"
#include "webrtc/codec/testing_encoders.h"

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace h264_guard_test {

using testing::AccessUnit;
using testing::ScriptedBGRAEncoder;
using testing::ScriptedEncoder;

constexpr video::SPSProfileLevel kGood{66, 0xC0, 31};  // constrained baseline 3.1
constexpr video::SPSProfileLevel kHigh4{100, 0, 40};   // high 4.0: not decodable here

video::H264Capability Capability() {
  auto cap = video::ParseH264Capability(
      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_TRUE(cap.has_value());
  return *cap;
}

struct Fixture {
  ScriptedEncoder* inner;
  std::unique_ptr<H264GuardEncoder> guard;
};

Fixture Make(video::SPSProfileLevel prepared = kGood) {
  auto inner = std::make_unique<ScriptedEncoder>("H264");
  ScriptedEncoder* raw = inner.get();
  return {raw, WrapH264Guard(std::move(inner), Capability(), 1280, 720, 30, prepared)};
}

Result<video::EncodedFrame> Frame(bool key, std::optional<video::SPSProfileLevel> sps) {
  return video::EncodedFrame{AccessUnit(key, sps), key};
}

// The guard's states over a scripted stream: each step is one encode and
// what the caller must see.
TEST(H264GuardTest, RejectsABadSPSAndRecoversAtTheNextAdmissibleKeyframe) {
  auto f = Make();
  const std::string kRejected =
      "emitted SPS 640028 rejected: actual sub-profile \"high\" is not decodable under "
      "negotiated sub-profile \"constrained-baseline\"; actual level 4.0 exceeds receiver "
      "maximum level 3.1";
  const struct {
    const char* name;
    Result<video::EncodedFrame> inner;
    std::string want_error;  // empty: passes unchanged
  } kSteps[] = {
      {"clean delta", Frame(false, std::nullopt), ""},
      {"admitted keyframe", Frame(true, kGood), ""},
      {"refused SPS", Frame(true, kHigh4), kRejected},
      {"delta after refusal", Frame(false, std::nullopt),
       "H.264 stream invalid after rejected SPS: " + kRejected},
      {"inner error passes unchanged", Fail(Error::New("boom")), "boom"},
      {"admissible keyframe clears", Frame(true, kGood), ""},
      {"delta decodes again", Frame(false, std::nullopt), ""},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    f.inner->Queue(s.inner);
    auto got = f.guard->Encode(video::RGBAImage{});
    if (s.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->data, s.inner->data);
      EXPECT_EQ(got->keyframe, s.inner->keyframe);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), s.want_error);
    }
  }
  EXPECT_EQ(f.guard->Rejected(), "");
}

TEST(H264GuardTest, CacheSourceMovesFromPreparedToObserved) {
  auto f = Make();
  auto snap = f.guard->SnapshotCachedSPS();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->source, kSPSSourcePrepared);
  EXPECT_EQ(snap->sps, kGood);
  EXPECT_EQ(snap->receiver_max_level.idc, 31);
  f.inner->Queue(Frame(true, video::SPSProfileLevel{66, 0xE0, 31}));
  ASSERT_TRUE(f.guard->Encode({}).has_value());
  snap = f.guard->SnapshotCachedSPS();
  EXPECT_EQ(snap->source, kSPSSourceObserved);
  EXPECT_EQ(snap->sps, (video::SPSProfileLevel{66, 0xE0, 31}));
  // Not a PrepareH264 reporter or SPS reporter inside: the guard answers.
  EXPECT_EQ(f.guard->GetSPSProfileLevelID(), (video::SPSProfileLevel{66, 0xE0, 31}));

  auto empty = Make(video::SPSProfileLevel{});
  EXPECT_FALSE(empty.guard->SnapshotCachedSPS().has_value());
  EXPECT_FALSE(empty.guard->PrepareH264Stats().prepared);
}

TEST(H264GuardTest, PrepareChecksTheInnerSPS) {
  auto f = Make(video::SPSProfileLevel{});
  f.inner->set_prepare(kHigh4);
  auto bad = f.guard->PrepareH264(Context::Background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("emitted SPS 640028 rejected: "))
      << bad.error().Text();
  EXPECT_FALSE(f.guard->Rejected().empty());
  f.inner->set_prepare(kGood);
  EXPECT_EQ(f.guard->PrepareH264(Context::Background()), kGood);
  f.inner->set_prepare(Fail(Error::New("prime failed")));
  EXPECT_EQ(f.guard->PrepareH264(Context::Background()).error().Text(), "prime failed");

  class Plain final : public video::Encoder {
   public:
    void Close() override {}
    Result<video::EncodedFrame> Encode(const video::RGBAImage&) override { return {}; }
    void ForceKeyframe() override {}
    std::string GetCodec() const override { return "H264"; }
    std::string GetMimeType() const override { return "video/H264"; }
    Result<void> SetBitrate(std::int64_t) override { return {}; }
  };
  auto plain = WrapH264Guard(std::make_unique<Plain>(), Capability(), 64, 64, 30, {});
  EXPECT_EQ(plain->PrepareH264(Context::Background()).error().Text(),
            "guarded H264 encoder does not support PrepareH264");
  EXPECT_EQ(plain->ConfiguredDimensions(), (video::FrameSize{64, 64}));
  EXPECT_EQ(plain->GetProfile(), "");
  EXPECT_EQ(plain->EncoderBackend(), video::EncoderBackendInfo{});
  auto abort = plain->AbortUntil(video::EncoderWallTime{});
  EXPECT_EQ(abort.drain_error, "guarded encoder does not support AbortUntil");
  EXPECT_FALSE(abort.deadline_applied);
  EXPECT_TRUE(plain->AbortUntil(std::chrono::system_clock::now()).deadline_applied);
}

TEST(H264GuardTest, HandsOutExactlyTheInnerFrameContracts) {
  auto plain = Make();
  EXPECT_EQ(dynamic_cast<video::BGRAEncoder*>(plain.guard.get()), nullptr);
  auto inner = std::make_unique<ScriptedBGRAEncoder>("H264");
  ScriptedBGRAEncoder* raw = inner.get();
  std::unique_ptr<video::Encoder> guard =
      WrapH264Guard(std::move(inner), Capability(), 1280, 720, 30, kGood);
  auto* versioned = dynamic_cast<video::VersionedBGRAEncoder*>(guard.get());
  ASSERT_NE(versioned, nullptr);
  // Every form checks: a refused SPS through the revision path fails too.
  raw->Queue(Frame(true, kHigh4));
  EXPECT_FALSE(versioned->EncodeBGRARevision({}, 1280, 720, 7).has_value());
  raw->Queue(Frame(false, std::nullopt));
  EXPECT_FALSE(versioned->EncodeBGRA({}, 1280, 720).has_value());
}

TEST(H264GuardTest, RecreateAnswersForFrameRateOrScaleOnly) {
  auto f = Make();
  EXPECT_FALSE(f.guard->RecreateForQualityChange(1'000'000, 30, 1.0, 3'000'000, 30, 1.0));
  EXPECT_TRUE(f.guard->RecreateForQualityChange(1'000'000, 30, 1.0, 1'000'000, 60, 1.0));
  EXPECT_TRUE(f.guard->RecreateForQualityChange(1'000'000, 30, 1.0, 1'000'000, 30, 0.5));
}

TEST(H264GuardTest, ClosesTheInnerOnce) {
  auto f = Make();
  auto log = f.inner->log();
  f.guard->Close();
  f.guard->Close();
  f.guard.reset();
  EXPECT_EQ(log->closes.load(), 1);
}

}  // namespace h264_guard_test
}  // namespace qv::webrtc
