// The session's own rules, driven through the scripted engine on a fake
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "platform/compression/compression_session.h"
#include "platform/compression/scripted_session.h"
#include "platform/compression/session_engine.h"

namespace qv::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kSC = {0, 0, 0, 1};

class CoreSessionTest : public testing::Test {
 protected:
  std::unique_ptr<CompressionSession> Make(SessionCodec codec = SessionCodec::kH264,
                                           int interval = 4) {
    script_->SetCodec(codec);
    SessionConfig config{codec, 8, 4, 1'000'000, 30, kProfileKindMain, 31, interval};
    auto made = NewCoreSession(config, clock_, ScriptedEngineFactory(script_));
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }
  // Encodes one frame; returns the result code and copies the output.
  int Encode(CompressionSession& s, Bytes* out = nullptr, bool* key = nullptr) {
    SessionOutput o;
    int rc = s.EncodeBGRA(frame_, &o);
    if (out) out->assign(o.data.begin(), o.data.end());
    if (key) *key = o.keyframe;
    return rc;
  }
  std::vector<bool> ForcedFlags() const {
    std::vector<bool> v;
    for (const auto& sub : script_->Submissions()) v.push_back(sub.force_keyframe);
    return v;
  }

  FakeClock clock_;
  std::shared_ptr<SessionScript> script_ = std::make_shared<SessionScript>();
  Bytes frame_ = Bytes(8 * 4 * 4, 0x80);
};

TEST_F(CoreSessionTest, PeriodicAndRequestedKeyframes) {
  auto s = Make(SessionCodec::kH264, 4);
  for (int i = 0; i < 9; ++i) {
    if (i == 2) s->ForceKeyframe();
    ASSERT_EQ(Encode(*s), 0);
  }
  // Frames 0, 4, 8 by the interval; 2 by request (which does not shift the
  // cadence: it counts submissions, not keyframes).
  EXPECT_EQ(ForcedFlags(),
            (std::vector<bool>{true, false, true, false, true, false, false, false, true}));
}

TEST_F(CoreSessionTest, PresentationTimesRiseStrictlyOnTheMonotonicClock) {
  auto s = Make();
  ASSERT_EQ(Encode(*s), 0);  // same instant as creation: tick 0 -> 1
  ASSERT_EQ(Encode(*s), 0);  // still the same tick -> 2
  clock_.Advance(std::chrono::milliseconds(100));
  ASSERT_EQ(Encode(*s), 0);                        // 9000 ticks
  clock_.Advance(std::chrono::nanoseconds(5000));  // < 1 tick
  ASSERT_EQ(Encode(*s), 0);
  std::vector<std::int64_t> pts;
  for (const auto& sub : script_->Submissions()) pts.push_back(sub.pts);
  EXPECT_EQ(pts, (std::vector<std::int64_t>{1, 2, 9000, 9001}));
}

TEST_F(CoreSessionTest, AnnexBWithParameterSetsBeforeKeyframes) {
  for (SessionCodec codec : {SessionCodec::kH264, SessionCodec::kHEVC}) {
    SCOPED_TRACE(codec == SessionCodec::kH264 ? "H264" : "HEVC");
    script_ = std::make_shared<SessionScript>();
    auto s = Make(codec);
    const Bytes a = {0x65, 1, 2, 3}, b = {0x65, 4};
    script_->QueueOutput({0, 0, SessionScript::MakeSample(codec, true, {a, b})});
    script_->QueueOutput({0, 0, SessionScript::MakeSample(codec, false, {a, b})});
    Bytes out;
    bool key = false;
    ASSERT_EQ(Encode(*s, &out, &key), 0);
    EXPECT_TRUE(key);
    Bytes want = Concat(
        {kSC, SessionScript::DefaultSet(codec, 0), kSC, SessionScript::DefaultSet(codec, 1)});
    if (codec == SessionCodec::kHEVC)
      want = Concat({want, kSC, SessionScript::DefaultSet(codec, 2)});
    EXPECT_EQ(out, Concat({want, kSC, a, kSC, b}));
    ASSERT_EQ(Encode(*s, &out, &key), 0);
    EXPECT_FALSE(key);
    // A delta frame is exactly its input with each prefix replaced.
    EXPECT_EQ(out, Concat({kSC, a, kSC, b}));
  }
}

TEST_F(CoreSessionTest, KeyframeWithUnreadableSetsStillComesOut) {
  auto s = Make();
  EngineSample sample = SessionScript::MakeSample(SessionCodec::kH264, true, {{0x65, 9}});
  sample.parameter_sets[1] = std::nullopt;
  script_->QueueOutput({0, 0, sample});
  Bytes out;
  bool key = false;
  ASSERT_EQ(Encode(*s, &out, &key), 0);
  EXPECT_TRUE(key);
  EXPECT_EQ(out, Concat({kSC, {0x65, 9}}));
}

TEST_F(CoreSessionTest, SyncAttachments) {
  const struct {
    const char* name;
    EngineSample::Sync sync;
    bool want_key;
  } kCases[] = {
      {"no attachments", EngineSample::Sync::kNoAttachments, false},
      {"no not-sync key", EngineSample::Sync::kNoNotSyncKey, true},
      {"not-sync true", EngineSample::Sync::kNotSync, false},
      {"not-sync false", EngineSample::Sync::kSync, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = Make();
    EngineSample sample = SessionScript::MakeSample(SessionCodec::kH264, true, {{0x41}});
    sample.sync = c.sync;
    script_->QueueOutput({0, 0, sample});
    bool key = !c.want_key;
    Bytes out;
    ASSERT_EQ(Encode(*s, &out, &key), 0);
    EXPECT_EQ(key, c.want_key);
    EXPECT_EQ(out.size(), c.want_key ? 4u + 4 + 4 + 4 + 4 + 1 : 5u);
  }
}

// Every way a frame is lost inside the session: no output, the right
// counter, and the keyframe request re-armed only for a frame that carried
// it (the first frame carries it; the second does not).
TEST_F(CoreSessionTest, LostFramesCountAndRearm) {
  auto truncated = SessionScript::MakeSample(SessionCodec::kH264, true, {{0x65, 1, 2}});
  truncated.nal_units.pop_back();
  auto short_length = SessionScript::MakeSample(SessionCodec::kH264, true, {{0x65}});
  short_length.nal_length_size = 2;
  auto no_data = SessionScript::MakeSample(SessionCodec::kH264, true, {{0x65}});
  no_data.has_data = false;
  auto dropped = SessionScript::MakeSample(SessionCodec::kH264, true, {{0x65}});
  const struct {
    const char* name;
    EngineOutput output;
    int failed, dropped;
    bool delivered;
  } kCases[] = {
      {"failed status", {kSessionEncoderMalfunction, 0, std::nullopt}, 1, 0, false},
      {"no sample", {0, 0, std::nullopt}, 0, 1, false},
      // A sample that comes with the dropped flag is still delivered; only
      // the count and the re-arm tell.
      {"dropped flag with a sample", {0, kInfoFrameDropped, dropped}, 0, 1, true},
      {"incomplete length prefixes", {0, 0, truncated}, 1, 0, false},
      {"NAL length size 2", {0, 0, short_length}, 1, 0, false},
      {"no data buffer", {0, 0, no_data}, 1, 0, false},
  };
  for (bool carried : {true, false}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.name << (carried ? " (forced)" : " (unforced)"));
      script_ = std::make_shared<SessionScript>();
      auto s = Make(SessionCodec::kH264, 100);
      if (!carried) {
        ASSERT_EQ(Encode(*s), 0);  // frame 0 takes the periodic keyframe
      }
      script_->QueueOutput(c.output);
      Bytes out = {1};
      ASSERT_EQ(Encode(*s, &out), 0);
      EXPECT_EQ(!out.empty(), c.delivered);
      EXPECT_EQ(s->FailedFrames(), c.failed);
      EXPECT_EQ(s->DroppedFrames(), c.dropped);
      ASSERT_EQ(Encode(*s), 0);
      EXPECT_EQ(ForcedFlags().back(), carried);
    }
  }
}

TEST_F(CoreSessionTest, FailedSubmissionKeepsRequestAndCount) {
  auto s = Make(SessionCodec::kH264, 3);
  ASSERT_EQ(Encode(*s), 0);  // frame 0
  s->ForceKeyframe();
  script_->QueueSubmitStatus(kSessionInvalidSession);
  Bytes out = {1};
  EXPECT_EQ(Encode(*s, &out), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s->LastStatus(), kSessionInvalidSession);
  ASSERT_EQ(Encode(*s), 0);  // request re-armed: forced
  ASSERT_EQ(Encode(*s), 0);  // count 2: not forced
  ASSERT_EQ(Encode(*s), 0);  // count 3: periodic
  EXPECT_EQ(ForcedFlags(), (std::vector<bool>{true, true, true, false, true}));
}

TEST_F(CoreSessionTest, WrongInputSizeIsRefusedBeforeSubmission) {
  auto s = Make();
  SessionOutput o;
  Bytes small(frame_.size() - 1);
  EXPECT_EQ(s->EncodeBGRA(small, &o), -1);
  EXPECT_TRUE(script_->Submissions().empty());
  // The refused frame did not consume the first-frame keyframe.
  ASSERT_EQ(Encode(*s), 0);
  EXPECT_EQ(ForcedFlags(), std::vector<bool>{true});
}

TEST_F(CoreSessionTest, OutputLargerThanTheBufferComesOutWhole) {
  auto s = Make();
  Bytes big(3 * 1024 * 1024, 0xab);
  big[0] = 0x41;
  script_->QueueOutput({0, 0, SessionScript::MakeSample(SessionCodec::kH264, false, {big})});
  Bytes out;
  ASSERT_EQ(Encode(*s, &out), 0);
  EXPECT_EQ(out, Concat({kSC, big}));
  // The grown buffer still serves small frames.
  ASSERT_EQ(Encode(*s, &out), 0);
  EXPECT_EQ(out.size(), 7u);
}

TEST_F(CoreSessionTest, ColourConversionIsBT601Limited) {
  auto s = Make();
  // BGRA white, then black: Y 235 and 16.
  std::fill(frame_.begin(), frame_.end(), 0xff);
  ASSERT_EQ(Encode(*s), 0);
  std::fill(frame_.begin(), frame_.end(), 0);
  ASSERT_EQ(Encode(*s), 0);
  // RGBA pure red: Y 82 (the BGRA reading of the same bytes is blue, Y 41).
  for (std::size_t i = 0; i < frame_.size(); i += 4) {
    frame_[i] = 0xff, frame_[i + 1] = 0, frame_[i + 2] = 0, frame_[i + 3] = 0xff;
  }
  SessionOutput o;
  ASSERT_EQ(s->EncodeRGBA(frame_, &o), 0);
  ASSERT_EQ(s->EncodeBGRA(frame_, &o), 0);
  auto subs = script_->Submissions();
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[0].first_luma, 235);
  EXPECT_EQ(subs[1].first_luma, 16);
  EXPECT_EQ(subs[2].first_luma, 82);
  EXPECT_EQ(subs[3].first_luma, 41);
}

// A repeated revision is the frame staged last: it is submitted again
// without a conversion. Revision 0, a new revision and any encode without a
// revision in between are converted.
TEST_F(CoreSessionTest, ARepeatedRevisionSubmitsTheStagedFrame) {
  struct Step {
    std::uint8_t fill;  // every BGRA byte: 0xff is Y 235, 0 is Y 16
    std::uint64_t revision;
    bool plain;  // EncodeBGRA, no revision
    int want_luma;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a still screen refined", {{0xff, 1, false, 235}, {0xff, 1, false, 235}}},
      {"a new revision is converted", {{0xff, 1, false, 235}, {0, 2, false, 16}}},
      {"a repeated revision is the frame before", {{0xff, 3, false, 235}, {0, 3, false, 235}}},
      {"revision 0 is converted", {{0xff, 0, false, 235}, {0, 0, false, 16}}},
      {"an encode without a revision forgets the one staged",
       {{0xff, 4, false, 235}, {0xff, 0, true, 235}, {0, 4, false, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<SessionScript>();
    auto s = Make();
    ASSERT_NE(s, nullptr);
    for (const Step& st : c.steps) {
      std::fill(frame_.begin(), frame_.end(), st.fill);
      SessionOutput o;
      ASSERT_EQ(
          st.plain ? s->EncodeBGRA(frame_, &o) : s->EncodeBGRARevision(frame_, st.revision, &o), 0);
    }
    const auto subs = script_->Submissions();
    ASSERT_EQ(subs.size(), c.steps.size());
    for (std::size_t i = 0; i < subs.size(); ++i) {
      EXPECT_EQ(subs[i].first_luma, c.steps[i].want_luma) << "step " << i;
    }
  }
}

TEST_F(CoreSessionTest, CreationRetriesAtTheAutomaticLevelOnce) {
  script_->QueueOpenStatus(kSessionPropertyNotSupported);
  auto s = Make();
  ASSERT_NE(s, nullptr);
  auto opens = script_->Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].profile_level, (ProfileLevel{kProfileKindMain, 31}));
  EXPECT_EQ(opens[1].profile_level, (ProfileLevel{kProfileKindMain, 0}));

  script_ = std::make_shared<SessionScript>();
  script_->QueueOpenStatus(kSessionPropertyNotSupported);
  script_->QueueOpenStatus(kSessionCouldNotFindEncoder);
  SessionConfig config{SessionCodec::kH264, 8, 4, 1'000'000, 30, kProfileKindMain, 31, 4};
  auto failed = NewCoreSession(config, clock_, ScriptedEngineFactory(script_));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "h264_create_failed: -12908");
  EXPECT_EQ(SessionStatusOf(failed.error()), kSessionCouldNotFindEncoder);

  // HEVC has no level to give up: one attempt.
  script_ = std::make_shared<SessionScript>();
  script_->QueueOpenStatus(kSessionCouldNotFindEncoder);
  config.codec = SessionCodec::kHEVC;
  failed = NewCoreSession(config, clock_, ScriptedEngineFactory(script_));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "hevc_create_failed: -12908");
  EXPECT_EQ(script_->Opens().size(), 1u);
}

TEST_F(CoreSessionTest, ResetRestartsTheStream) {
  auto s = Make(SessionCodec::kH264, 100);
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_EQ(Encode(*s), 0);
  ASSERT_EQ(Encode(*s), 0);
  ASSERT_TRUE(s->Reset().has_value());
  ASSERT_EQ(Encode(*s), 0);
  auto subs = script_->Submissions();
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].pts, 180000);
  EXPECT_TRUE(subs[2].force_keyframe);
  EXPECT_EQ(subs[2].pts, 1);  // the clock restarted at the reset

  script_->QueueOpenStatus(kSessionInvalidSession);
  script_->QueueOpenStatus(kSessionInvalidSession);
  auto failed = s->Reset();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "h264_reset_failed: -12903");
  EXPECT_FALSE(s->HasSession());
  EXPECT_EQ(Encode(*s), -1);
  EXPECT_EQ(s->SetBitrate(500'000), -1);
}

// An engine that can start its stream over keeps running through a reset
// (no second open); one that cannot is reopened. Either way the session
// starts over the same: a forced keyframe, the clock from zero.
TEST_F(CoreSessionTest, ResetRestartsInPlaceWhereTheEngineCan) {
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "reopened");
    script_ = std::make_shared<SessionScript>();
    script_->SetRestartInPlace(in_place);
    auto s = Make(SessionCodec::kH264, 100);
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_EQ(Encode(*s), 0);
    ASSERT_EQ(Encode(*s), 0);
    ASSERT_TRUE(s->Reset().has_value());
    ASSERT_EQ(Encode(*s), 0);
    EXPECT_EQ(script_->Opens().size(), in_place ? 1u : 2u);
    EXPECT_EQ(script_->Restarts(), in_place ? 1 : 0);
    const auto subs = script_->Submissions();
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_FALSE(subs[1].force_keyframe);
    EXPECT_TRUE(subs[2].force_keyframe);
    EXPECT_EQ(subs[2].pts, 1);
    EXPECT_TRUE(s->HasSession());
  }
}

TEST_F(CoreSessionTest, BitrateChanges) {
  auto s = Make();
  EXPECT_EQ(s->SetBitrate(750'000), 0);
  script_->SetBitrateStatus(kSessionPropertyNotSupported);
  EXPECT_EQ(s->SetBitrate(250'000), -1);
  EXPECT_EQ(script_->Bitrates(), (std::vector<int>{750'000, 250'000}));
}

// An engine whose library cannot re-rate in place (as x265): the session
// opens a new one at the new rate while frames keep encoding on the old one.
class ReopeningEngine final : public SessionEngine {
 public:
  explicit ReopeningEngine(std::unique_ptr<SessionEngine> inner) : inner_(std::move(inner)) {}
  int Encode(const I420View& frame, std::int64_t pts, bool force_keyframe,
             EngineOutput* out) override {
    return inner_->Encode(frame, pts, force_keyframe, out);
  }
  int SetBitrate(int) override { return kSessionPropertyNotSupported; }
  bool ReopensForBitrate() const override { return true; }
  std::string ProfileName() const override { return inner_->ProfileName(); }
  int UsingHardware() const override { return inner_->UsingHardware(); }
  std::string EncoderID() const override { return inner_->EncoderID(); }

 private:
  std::unique_ptr<SessionEngine> inner_;
};

TEST_F(CoreSessionTest, ReopeningRateChangeDoesNotHoldUpFrames) {
  script_->SetCodec(SessionCodec::kHEVC);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::latch opening{1};
  std::vector<int> opened_at;
  EngineFactory inner = ScriptedEngineFactory(script_);
  EngineFactory factory =
      [&](const EngineParams& p) -> std::expected<std::unique_ptr<SessionEngine>, int> {
    bool hold = false;
    {
      std::lock_guard lock(mu);
      opened_at.push_back(p.bitrate);
      hold = opened_at.size() == 2;
    }
    if (hold) {
      opening.count_down();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    auto made = inner(p);
    if (!made) return std::unexpected(made.error());
    return std::make_unique<ReopeningEngine>(std::move(*made));
  };
  SessionConfig config{SessionCodec::kHEVC, 8, 4, 1'000'000, 30, kProfileKindMain, 0, 4};
  auto made = NewCoreSession(config, clock_, factory);
  ASSERT_TRUE(made.has_value());
  auto& s = **made;
  ASSERT_EQ(Encode(s), 0);

  std::thread rate([&] { EXPECT_EQ(s.SetBitrate(500'000), 0); });
  opening.wait();
  // The new engine is still opening: frames go on with the old one.
  EXPECT_EQ(Encode(s), 0);
  EXPECT_EQ(Encode(s), 0);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  rate.join();
  EXPECT_EQ(opened_at, (std::vector<int>{1'000'000, 500'000}));
  ASSERT_EQ(Encode(s), 0);
  // The same rate again opens nothing; a failed open keeps the old engine.
  EXPECT_EQ(s.SetBitrate(500'400), 0);
  EXPECT_EQ(opened_at.size(), 2u);
  script_->QueueOpenStatus(kSessionInvalidSession);
  EXPECT_EQ(s.SetBitrate(2'000'000), -1);
  EXPECT_EQ(Encode(s), 0);
}

}  // namespace
}  // namespace qv::platform
