#include "webrtc/quality/quality_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/wait_until.h"
#include "webrtc/quality/quality_test_rig.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

using quality_test::FakeEncoder;
using quality_test::FakeMedia;

// An encoder that changes everything in place.
class LiveEverythingEncoder final : public FakeEncoder, public video::QualityRecreatePolicy {
 public:
  bool RecreateForQualityChange(std::int64_t, int, double, std::int64_t, int, double) override {
    return false;
  }
};

class QualityControllerTest : public ::testing::Test, public quality_test::QualityRig {};

TEST_F(QualityControllerTest, BitrateOnlyIsLiveOtherChangesRecreate) {
  const struct {
    const char* name;
    const char* members;
    bool want_seamless;
    QualitySettings want;
  } kSteps[] = {
      {"bitrate only", R"("mode":"manual","bitrate":4000)", true, {4000000, 15, 1.0}},
      {"frame rate", R"("mode":"manual","fps":30)", false, {4000000, 30, 1.0}},
      {"scale", R"("mode":"manual","scale":0.5)", false, {4000000, 30, 0.5}},
      {"same again",
       R"("mode":"manual","bitrate":4000,"fps":30,"scale":0.5)",
       true,
       {4000000, 30, 0.5}},
  };
  std::uint64_t revision = 0;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    const int generations = media_.generations;
    const std::uint64_t eff_rev = controller_.effective_revision();
    const json::Value a = Request(s.members);
    ASSERT_EQ(a["status"], "applied") << a.dump();
    EXPECT_EQ(a["reason"], "manual quality request applied");
    EXPECT_EQ(a["revision"], ++revision);
    EXPECT_EQ(a["effective"]["seamless"], s.want_seamless);
    EXPECT_EQ(a["effective"]["bitrate"], s.want.bitrate / 1000);
    EXPECT_EQ(a["effective"]["fps"], s.want.fps);
    EXPECT_EQ(a["effective"]["width"], static_cast<int>(1920 * s.want.scale));
    EXPECT_EQ(controller_.quality(), s.want);
    EXPECT_EQ(media_.generations - generations, s.want_seamless ? 0 : 1);
    if (std::string_view(s.name) == "same again") {
      EXPECT_EQ(controller_.effective_revision(), eff_rev) << "nothing changed, nothing moved";
    }
  }
  EXPECT_EQ(media_.created_fps, 30);
  EXPECT_EQ(media_.created_size.width, 960);
  EXPECT_EQ(media_.pacer_target, 4000000);
  EXPECT_EQ(adapter_.GetCurrentQuality().fps, 30);
  EXPECT_DOUBLE_EQ(adapter_.PinnedScale(), 0.5);
}

// The encoder says a frame-rate change needs no new encoder: only the
// bitrate changes, and the answer says so instead of claiming 60 fps.
TEST_F(QualityControllerTest, AnswersWhatWasAppliedNotWhatWasAsked) {
  media_.encoder = std::make_shared<LiveEverythingEncoder>();
  const json::Value a = Request(R"("mode":"manual","bitrate":3000,"fps":60,"scale":0.5)");
  ASSERT_EQ(a["status"], "applied");
  EXPECT_EQ(a["effective"]["bitrate"], 3000);
  EXPECT_EQ(a["effective"]["fps"], 15);
  EXPECT_EQ(a["effective"]["scale"], 1.0);
  EXPECT_EQ(a["effective"]["width"], 1920);
  EXPECT_EQ(a["effective"]["seamless"], true);
  EXPECT_EQ(media_.creates, 0);
  EXPECT_EQ(adapter_.GetCurrentQuality().fps, 15);
}

TEST_F(QualityControllerTest, PathCeilingCapsTheAppliedBitrate) {
  media_.ceiling = 2000000;
  const json::Value a = Request(R"("mode":"manual","bitrate":5000)");
  EXPECT_EQ(a["effective"]["bitrate"], 2000);
  EXPECT_EQ(controller_.quality().bitrate, 2000000);
  EXPECT_EQ(controller_.path_requested_bps(), 5000000);
}

TEST_F(QualityControllerTest, FailuresRejectAndLeaveTheModeAsItWas) {
  media_.create_error = Error::New("x264: level refused");
  json::Value a = Request(R"("mode":"manual","fps":30)");
  EXPECT_EQ(a["status"], "rejected");
  EXPECT_EQ(a["reason"], "x264: level refused");
  EXPECT_EQ(a["revision"], 0);
  EXPECT_TRUE(controller_.manual_mode());
  EXPECT_FALSE(controller_.manual_owned());

  // An automatic peer stays automatic after a failed manual request.
  a = Request(R"("mode":"full_auto")");
  ASSERT_EQ(a["status"], "applied") << a.dump();
  EXPECT_EQ(a["reason"], "automatic mode enabled");
  EXPECT_FALSE(controller_.manual_mode());
  a = Request(R"("mode":"manual","fps":30)");
  EXPECT_EQ(a["status"], "rejected");
  EXPECT_FALSE(controller_.manual_mode());
  EXPECT_EQ(adapter_.GetConfig().mode, "full_auto");

  media_.encoder = nullptr;
  a = Request(R"("mode":"manual","bitrate":2000)");
  EXPECT_EQ(a["reason"], "encoder not available");
  media_.track = nullptr;
  media_.encoder = std::make_shared<FakeEncoder>();
  a = Request(R"("mode":"manual","fps":20)");
  EXPECT_EQ(a["reason"], "no negotiated video track");
}

TEST_F(QualityControllerTest, MonitorFailureRollsBackAndNamesTheMonitor) {
  monitors_.ids = {1, 2, 3};
  monitors_.fail = {2};
  for (int id : monitors_.ids) monitors_.quality[id] = {1500000, 15, 1.0};
  const json::Value a = Request(R"("mode":"manual","bitrate":4000)");
  EXPECT_EQ(a["status"], "rejected");
  EXPECT_EQ(a["reason"], "secondary monitor quality failed: [2]");
  EXPECT_EQ(controller_.quality(), (QualitySettings{1500000, 15, 1.0})) << "primary rolled back";
  EXPECT_EQ(monitors_.quality[1], (QualitySettings{1500000, 15, 1.0})) << "first set back";
  for (const auto& [id, q] : monitors_.applied) EXPECT_NE(id, 3) << "third untouched";
  EXPECT_TRUE(errors_.empty()) << "the manual apply reports only in its answer";
}

// Every answer that commits is followed by the streams' confirmations under
// its correlation; a request refused confirms nothing.
TEST_F(QualityControllerTest, CommittedAnswersConfirmEveryStream) {
  using Confirmation = quality_test::FakeMonitors::Confirmation;
  monitors_.ids = {1};
  monitors_.quality[1] = {1500000, 15, 1.0};
  const struct {
    const char* id;
    const char* members;
    bool monitor_refuses;
    std::optional<std::uint64_t> want_revision;  // none: refused, nothing confirmed
  } kSteps[] = {
      {"live", R"("mode":"manual","bitrate":4000)", false, 1},
      {"new encoder", R"("mode":"manual","fps":30)", false, 2},
      {"refused", R"("mode":"manual","fps":20)", true, std::nullopt},
      {"automatic", R"("mode":"full_auto")", false, 3},
      {"automatic scale", R"("mode":"full_auto","scale":0.5)", false, 4},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.id);
    monitors_.fail = s.monitor_refuses ? std::set<int>{1} : std::set<int>{};
    monitors_.confirmed.clear();
    const json::Value a = RequestWithId(s.id, s.members, "epoch-7");
    ASSERT_EQ(a["status"], s.want_revision ? "applied" : "rejected") << a.dump();
    if (!s.want_revision) {
      EXPECT_TRUE(monitors_.confirmed.empty());
      continue;
    }
    EXPECT_EQ(a["revision"], *s.want_revision);
    EXPECT_EQ(monitors_.confirmed,
              (std::vector<Confirmation>{{s.id, "epoch-7", *s.want_revision}}));
  }
}

// A live change keeps the encoder, and the media hears what it now runs at,
// so that what the stream reports and a re-offer answers with is not the
// rate before it.
TEST_F(QualityControllerTest, ALiveChangeTellsTheMediaWhatItRunsAt) {
  ASSERT_EQ(Request(R"("mode":"manual","bitrate":4000)")["status"], "applied");
  EXPECT_EQ(media_.live, (QualitySettings{4000000, 15, 1.0}));
  media_.live.reset();
  ASSERT_EQ(Request(R"("mode":"manual","fps":30)")["status"], "applied");
  EXPECT_FALSE(media_.live.has_value()) << "a new encoder is installed with its quality";
  EXPECT_EQ(media_.installed, (QualitySettings{4000000, 30, 1.0}));
}

TEST_F(QualityControllerTest, MonitorScalesAndOverrides) {
  monitors_.ids = {1, 2};
  controller_.SetActiveMonitor(0);
  // Only an entry for the active monitor: the primary takes it and pins it.
  json::Value a = Request(
      R"("mode":"manual","monitor_scales":[{"monitor_id":0,"scale":0.6},{"monitor_id":2,"scale":0.4}])");
  ASSERT_EQ(a["status"], "applied") << a.dump();
  EXPECT_DOUBLE_EQ(controller_.quality().scale, 0.6);
  EXPECT_DOUBLE_EQ(adapter_.PinnedScale(), 0.6);
  EXPECT_DOUBLE_EQ(monitors_.quality[1].scale, 0.6) << "no entry: the primary's target";
  EXPECT_DOUBLE_EQ(monitors_.quality[2].scale, 0.4);
  EXPECT_EQ(controller_.monitor_scale_overrides().size(), 2u);
  // Without the member the overrides stay; with an empty list they go.
  Request(R"("mode":"manual","bitrate":3000)");
  EXPECT_EQ(controller_.monitor_scale_overrides().size(), 2u);
  Request(R"("mode":"manual","monitor_scales":[])");
  EXPECT_TRUE(controller_.monitor_scale_overrides().empty());
}

TEST_F(QualityControllerTest, AutomaticScaleChangeNeedsAutomaticMode) {
  json::Value a = Request(R"("mode":"full_auto","scale":0.5)");
  EXPECT_EQ(a["reason"], "automatic scale superseded by manual quality change");
  Request(R"("mode":"full_auto")");
  a = Request(R"("mode":"full_auto","scale":0.5)");
  ASSERT_EQ(a["status"], "applied") << a.dump();
  EXPECT_EQ(a["reason"], "automatic scale applied");
  EXPECT_EQ(a["effective"]["seamless"], false);
  EXPECT_DOUBLE_EQ(adapter_.PinnedScale(), 0.5);
  monitors_.ids = {4};
  monitors_.fail = {4};
  a = Request(R"("mode":"full_auto","scale":0.8)");
  EXPECT_EQ(a["reason"], "secondary monitor scale failed: [4]");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].first, "hostmsg.quality.scaleFailed");
  EXPECT_EQ(errors_[0].second, "monitors: [4]");
  EXPECT_DOUBLE_EQ(controller_.quality().scale, 0.5);
}

TEST_F(QualityControllerTest, ExplicitConfigurationIsStoredWithTheRequestMode) {
  const json::Value a = Request(
      R"("mode":"auto_settings","config":{"mode":"full_auto","bitrate":{"mode":"range","min":500,"max":8000},"fps":{"mode":"fixed","value":20,"min":20,"max":20},"scale":{"mode":"range","min":50,"max":100}})");
  ASSERT_EQ(a["status"], "applied") << a.dump();
  EXPECT_EQ(a["reason"], "automatic quality configuration applied");
  EXPECT_EQ(a["effective"]["seamless"], true);
  EXPECT_EQ(adapter_.GetConfig().mode, "auto_settings");
  EXPECT_EQ(adapter_.GetConfig().scale.min, 75);
}

// "fast" with any other change is refused whole: nothing of it applied,
// the fast path not entered. Members that change nothing (an empty preset or
// monitor list, a zero value) leave it a fast-path request.
TEST(QualityControllerFastTest, FastPathIsOnlyItself) {
  const std::string refused = "fast must be the only change of a quality request";
  const struct {
    const char* members;
    bool to_fast_path;
  } kCases[] = {
      {R"("fast":true,"preset_id":"hd")", false},
      {R"("fast":false,"preset_id":" ")", false},
      {R"("fast":true,"mode":"manual","bitrate":900)", false},
      {R"("fast":true,"mode":"manual","fps":30)", false},
      {R"("fast":true,"mode":"manual","scale":0.5)", false},
      {R"("fast":false,"mode":"manual","monitor_scales":[{"monitor_id":1,"scale":0.5}])", false},
      {R"("fast":false,"mode":"full_auto","config":{"mode":"full_auto"})", false},
      {R"("fast":true,"mode":"manual","Bitrate":900)", false},
      {R"("fast":false,"mode":"manual","bitrate":-5)", false},
      {R"("fast":false)", true},
      {R"("fast":true,"mode":"manual","preset_id":"","bitrate":0,"fps":0,"scale":0,"monitor_scales":[])",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.members);
    std::vector<std::string> fast;
    quality_test::QualityRig t(
        {.fast = [&fast](const QualityRequestV2& r) { fast.push_back(r.request_id); }});
    t.monitors_.ids = {1};
    const QualitySettings quality = t.controller_.quality();
    const json::Value a = t.Request(c.members);
    if (c.to_fast_path) {
      EXPECT_TRUE(a.is_null()) << "answered by the fast path";
      EXPECT_EQ(fast, std::vector<std::string>{"1"});
    } else {
      ASSERT_FALSE(a.is_null());
      EXPECT_EQ(a["status"], "rejected");
      EXPECT_EQ(a["reason"], refused);
      EXPECT_EQ(a["mode"],
                json::Value::parse("{" + std::string(c.members) + "}").value("mode", ""));
      EXPECT_EQ(a["revision"], 0);
      EXPECT_FALSE(a.contains("effective"));
      EXPECT_TRUE(fast.empty());
    }
    EXPECT_EQ(t.controller_.quality(), quality);
    EXPECT_TRUE(t.controller_.manual_mode());
    EXPECT_TRUE(t.monitors_.applied.empty());
    EXPECT_EQ(t.adapter_.GetConfig().mode, SessionStartQualityConfig().mode);
    EXPECT_EQ(t.media_.generations, 0);
  }
  // Without a fast path built in, the request alone is refused.
  quality_test::QualityRig t;
  const json::Value a = t.Request(R"("fast":false)");
  EXPECT_EQ(a["status"], "rejected");
  EXPECT_EQ(a["reason"], "encoder not available");
}

// Recreations interleaved with other events through a factory held on a
// latch: whatever happens meanwhile wins, the new encoder is closed, nothing
// is committed, and the next request is handled normally.
TEST_F(QualityControllerTest, RecreationRacingMediaChangesIsSuperseded) {
  const struct {
    const char* name;
    std::function<void(FakeMedia&, QualityController&)> meanwhile;
  } kCases[] = {
      {"peer closed", [](FakeMedia&, QualityController& c) { c.Close(); }},
      {"encoder replaced by a codec change or promotion",
       [](FakeMedia& m, QualityController&) { m.ReplaceEncoder(); }},
      {"track renegotiated",
       [](FakeMedia& m, QualityController&) {
         std::lock_guard lock(m.mu);
         m.track = &m.source_id;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeMedia media;
    media.hold_create = true;
    std::vector<std::string> sent;
    QualityArbiter arbiter([&](std::string_view b) { sent.emplace_back(b); });
    QualityController controller(
        {&clock_, &media, nullptr, &adapter_, &arbiter, nullptr, nullptr, {}, {}});
    std::thread request([&] {
      HandleQualityRequest(
          arbiter, controller,
          json::Value::parse(
              R"({"request_id":"r1","connection_epoch":"E","mode":"manual","fps":30})"));
    });
    media.entered.wait();
    c.meanwhile(media, controller);
    media.Release();
    request.join();
    ASSERT_EQ(sent.size(), 1u);
    const json::Value a = json::Value::parse(sent[0]);
    EXPECT_EQ(a["status"], "rejected");
    EXPECT_EQ(a["reason"], "quality target superseded by newer ownership");
    ASSERT_TRUE(media.last_created);
    EXPECT_TRUE(media.last_created->closed);
    EXPECT_EQ(media.generations, 0);
    EXPECT_EQ(controller.quality().fps, 15);
    EXPECT_FALSE(controller.manual_owned());
    // No operation lock or apply lock left held: the next request runs.
    media.hold_create = false;
    HandleQualityRequest(
        arbiter, controller,
        json::Value::parse(
            R"({"request_id":"r2","connection_epoch":"E","mode":"manual","bitrate":900})"));
    EXPECT_EQ(sent.size(), 2u);
  }
}

TEST_F(QualityControllerTest, FencesGoStaleWhenAnythingMoves) {
  Request(R"("mode":"full_auto")");
  const struct {
    const char* name;
    std::function<void()> move;
  } kCases[] = {
      {"nothing", [] {}},
      {"a committed change", [&] { controller_.ApplyTarget(900000, 15, 1.0); }},
      {"encoder replaced", [&] { media_.ReplaceEncoder(); }},
      {"epoch changed", [&] { controller_.EpochChanged(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const QualityApplyFence fence = controller_.CurrentFence();
    c.move();
    auto r = controller_.ApplyTarget(1200000 + 100000 * id_++, 15, 1.0, &fence);
    if (std::string_view(c.name) == "nothing") {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "quality target superseded by media change");
    }
  }
  // A gate that refuses: its error, and the new encoder closed.
  const QualityApplyFence fence = controller_.CurrentFence();
  auto r = controller_.ApplyTarget(1000000, 30, 1.0, &fence,
                                   [] { return std::optional<Error>(Error::New("gate says no")); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "gate says no");
  EXPECT_TRUE(media_.last_created->closed);
}

TEST_F(QualityControllerTest, ConcurrentRequestsAreAnsweredOnceEach) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        HandleQualityRequest(
            arbiter_, controller_,
            json::Value::parse(R"({"request_id":")" + id +
                               R"(","connection_epoch":"E","mode":"manual","bitrate":)" +
                               std::to_string(500 + i * 10) + (i % 5 == 0 ? R"(,"fps":20)" : "") +
                               "}"));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent_.size(), 100u);
  EXPECT_EQ(arbiter_.Snapshot().revision, 100u);
  EXPECT_FALSE(controller_.manual_owned());
}

// An encoder that takes congestion bitrates live.
class CongestionLiveEncoder final : public FakeEncoder, public video::LiveBitrateCapable {
 public:
  bool CongestionLiveBitrate() const override { return true; }
};

TEST_F(QualityControllerTest, AutomaticLoopStepsTheLadderAndAppliesUnderAFence) {
  const LadderTime t0 = LadderTime{} + 500s;
  AutoSignals s;
  s.gcc_bps = 50'000'000;
  s.loss_known = true;
  s.queue_age = 10ms;
  s.sent_known = true;
  s.sent_kbps = 1500;
  s.codec = "H264";
  s.encoded_pixels = 1920 * 1080;
  // Manual mode: the ladder stands back.
  s.now = t0;
  EXPECT_FALSE(controller_.StepAuto(s, false).has_value());
  EXPECT_FALSE(controller_.auto_active());

  ASSERT_EQ(Request(R"("mode":"full_auto")")["status"], "applied");
  const std::uint64_t revision = arbiter_.Snapshot().revision;
  // Rung 1 is what the peer runs at: nothing to apply.
  auto d = controller_.StepAuto(s, false);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->slot, 1);
  EXPECT_EQ(media_.generations, 0);
  // An old queue after warm-up drops a rung; rung 0 needs a new encoder.
  s.queue_age = 300ms;
  for (int t = 1; t <= 7 && controller_.quality().fps != 10; ++t) {
    s.now = t0 + std::chrono::seconds(t);
    d = controller_.StepAuto(s, false);
  }
  EXPECT_EQ(d->slot, 0);
  EXPECT_EQ(d->reason, "queue");
  EXPECT_EQ(controller_.quality(), (QualitySettings{800000, 10, 0.75}));
  EXPECT_EQ(media_.generations, 1);
  EXPECT_EQ(arbiter_.Snapshot().revision, revision + 1);
  EXPECT_EQ(arbiter_.Snapshot().origin, "auto_adaptation");
  EXPECT_EQ(adapter_.GetCurrentQuality().bitrate, 800000);
  EXPECT_EQ(statuses_.load(), 1) << "a commit no request asked for is reported";

  // A manual request takes the quality back; the loop stands back again.
  ASSERT_EQ(Request(R"("mode":"manual","bitrate":2000)")["status"], "applied");
  s.now += 1s;
  EXPECT_FALSE(controller_.StepAuto(s, false).has_value());
  EXPECT_FALSE(controller_.auto_active());
}

TEST_F(QualityControllerTest, AnAutomaticTargetWaitsOutTheSpacingAfterARebuild) {
  // A manual frame-rate change rebuilds the encoder now.
  ASSERT_EQ(Request(R"("mode":"manual","fps":30)")["status"], "applied");
  ASSERT_EQ(media_.generations, 1);
  ASSERT_EQ(Request(R"("mode":"full_auto")")["status"], "applied");
  AutoSignals s;
  s.now = LadderTime{} + 500s;
  s.codec = "H264";
  s.encoded_pixels = 1920 * 1080;
  // The loop's first decision differs from what is in force (rung 1 runs
  // fewer frames): its target waits for the worker's spacing.
  auto d = controller_.StepAuto(s, false);
  ASSERT_TRUE(d.has_value());
  ASSERT_NE(d->fps, 30);
  const auto pending = controller_.pending_auto();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->fps, d->fps);
  EXPECT_EQ(media_.generations, 1);
  const auto spacing = pending->down ? std::chrono::nanoseconds(kAutoSpacingDown)
                                     : std::chrono::nanoseconds(kAutoSpacingUp);
  clock_.Advance(spacing - 1ms);
  EXPECT_EQ(media_.generations, 1) << "applied before the spacing";
  clock_.Advance(1ms);
  EXPECT_EQ(media_.generations, 2);
  EXPECT_FALSE(controller_.pending_auto().has_value());
  EXPECT_EQ(controller_.quality().fps, d->fps);
  EXPECT_EQ(arbiter_.Snapshot().origin, "auto_adaptation");

  // A manual request drops a target still waiting: back in automatic mode
  // it does not land.
  ASSERT_EQ(Request(R"("mode":"manual","fps":25)")["status"], "applied");
  ASSERT_EQ(media_.generations, 3);
  s.now += 1s;
  EXPECT_FALSE(controller_.StepAuto(s, false).has_value()) << "the loop stands back";
  ASSERT_EQ(Request(R"("mode":"full_auto")")["status"], "applied");
  s.now += 1s;
  ASSERT_TRUE(controller_.StepAuto(s, false).has_value());
  ASSERT_TRUE(controller_.pending_auto().has_value());
  ASSERT_EQ(Request(R"("mode":"manual","bitrate":2000)")["status"], "applied");
  EXPECT_FALSE(controller_.pending_auto().has_value());
  ASSERT_EQ(Request(R"("mode":"full_auto")")["status"], "applied");
  clock_.Advance(20s);
  EXPECT_EQ(media_.generations, 3);
  EXPECT_EQ(controller_.quality().fps, 25);
}

// Makes the loop's target wait for the worker: a manual frame-rate change
// rebuilds the encoder now, and the first automatic decision differs from
// what is in force. Returns the waiting target.
std::optional<AutoTarget> MakeWaitingTarget(quality_test::QualityRig& t) {
  if (t.Request(R"("mode":"manual","fps":30)")["status"] != "applied") return std::nullopt;
  if (t.Request(R"("mode":"full_auto")")["status"] != "applied") return std::nullopt;
  AutoSignals s;
  s.now = LadderTime{} + 500s;
  s.codec = "H264";
  s.encoded_pixels = 1920 * 1080;
  if (!t.controller_.StepAuto(s, false)) return std::nullopt;
  return t.controller_.pending_auto();
}

constexpr const char* kFullAuto = R"("mode":"full_auto")";

TEST_F(QualityControllerTest, AnAutomaticRequestIsAnsweredWhenTheWorkerAppliesItsTarget) {
  const std::optional<AutoTarget> waiting = MakeWaitingTarget(*this);
  ASSERT_TRUE(waiting.has_value());
  ASSERT_EQ(media_.generations, 1);
  const std::uint64_t revision = arbiter_.Snapshot().revision;

  EXPECT_TRUE(RequestWithId("x", kFullAuto).is_null()) << "answered by the worker";
  ASSERT_TRUE(controller_.pending_auto().has_value());
  ASSERT_TRUE(controller_.pending_auto()->request.has_value());
  EXPECT_EQ(controller_.pending_auto()->request->key.request_id, "x");
  EXPECT_EQ(controller_.pending_auto()->fps, waiting->fps) << "the loop's values, taken over";
  EXPECT_TRUE(RequestWithId("x", kFullAuto).is_null()) << "a copy gets no answer of its own";

  const std::size_t before = SentCount();
  clock_.Advance(kAutoSpacingUp);
  const std::vector<json::Value> answers = SentFrom(before);
  ASSERT_EQ(answers.size(), 1u);
  const json::Value& a = answers[0];
  EXPECT_EQ(a["request_id"], "x");
  EXPECT_EQ(a["status"], "applied");
  EXPECT_EQ(a["reason"], "automatic quality request applied");
  EXPECT_EQ(a["mode"], "full_auto");
  EXPECT_EQ(a["revision"], revision + 1);
  EXPECT_EQ(a["effective"]["fps"], waiting->fps);
  EXPECT_EQ(a["effective"]["bitrate"], waiting->bps / 1000);
  EXPECT_EQ(a["effective"]["seamless"], true);
  EXPECT_EQ(media_.generations, 2);
  EXPECT_EQ(controller_.quality().fps, waiting->fps);
  EXPECT_EQ(arbiter_.Snapshot().revision, revision + 1) << "one commit, the request's";
  // A copy after the answer gets that answer again.
  EXPECT_EQ(RequestWithId("x", kFullAuto), a);
}

// A manual request that arrives while the worker commits a live automatic
// change waits for it and applies on top of it.
TEST_F(QualityControllerTest, ManualRequestDuringALiveAutomaticChangeAppliesAfterIt) {
  media_.encoder = std::make_shared<LiveEverythingEncoder>();
  ASSERT_EQ(Request(R"("mode":"manual","bitrate":4000)")["status"], "applied");
  ASSERT_EQ(Request(kFullAuto)["status"], "applied");
  AutoSignals s;
  s.now = LadderTime{} + 500s;
  s.codec = "H264";
  s.encoded_pixels = 1920 * 1080;
  media_.hold_set = true;
  // The loop's first decision (rung 1) differs from the 4 Mb/s in force; the
  // worker's live change stops inside the encoder.
  std::thread loop([&] { controller_.StepAuto(s, false); });
  media_.set_entered.wait();
  json::Value answer;
  std::thread manual([&] { answer = RequestWithId("m", R"("mode":"manual","bitrate":2500)"); });
  ASSERT_TRUE(test::WaitUntil([&] { return controller_.manual_owned(); }));
  media_.Release();
  loop.join();
  manual.join();
  EXPECT_EQ(answer["status"], "applied") << answer.dump();
  EXPECT_EQ(controller_.quality().bitrate, 2500000);
  EXPECT_EQ(media_.EncoderBps(), 2500000);
  EXPECT_TRUE(controller_.manual_mode());
}

// Whatever comes while an automatic request waits for the worker answers it
// exactly once, and its target is never applied.
TEST(QualityControllerAdmissionTest, AWaitingRequestIsAnsweredOnceWhateverComes) {
  struct Case {
    const char* name;
    std::function<void(quality_test::QualityRig&)> act;
    const char* want_reason;       // for request x; null: no answer
    std::size_t want_answers_now;  // answers sent by the act
    const char* applied_later;     // a request the worker answers "applied" later
  };
  const Case cases[] = {
      {"a newer automatic request", [](auto& t) { t.Handle("y", kFullAuto); },
       "superseded by newer automatic quality request", 1, "y"},
      {"a manual request", [](auto& t) { t.Handle("m", R"("mode":"manual","bitrate":2000)"); },
       "superseded by manual quality request", 2, nullptr},
      {"another connection epoch", [](auto& t) { t.Handle("z", kFullAuto, "F"); },
       "connection epoch changed", 2, nullptr},
      {"the peer closed", [](auto& t) { t.controller_.Close(); }, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quality_test::QualityRig t;
    ASSERT_TRUE(MakeWaitingTarget(t).has_value());
    ASSERT_TRUE(t.RequestWithId("x", kFullAuto).is_null());
    const int generations = t.media_.generations;
    const std::size_t before = t.SentCount();
    c.act(t);
    const std::vector<json::Value> now = t.SentFrom(before);
    EXPECT_EQ(now.size(), c.want_answers_now);
    t.clock_.Advance(20s);
    const std::vector<json::Value> all = t.SentFrom(before);
    std::vector<json::Value> for_x;
    for (const json::Value& a : all) {
      if (a["request_id"] == "x") for_x.push_back(a);
    }
    if (c.want_reason == nullptr) {
      EXPECT_TRUE(for_x.empty());
    } else {
      ASSERT_EQ(for_x.size(), 1u);
      EXPECT_EQ(for_x[0]["status"], "rejected");
      EXPECT_EQ(for_x[0]["reason"], c.want_reason);
    }
    if (c.applied_later != nullptr) {
      ASSERT_EQ(all.size(), now.size() + 1);
      EXPECT_EQ(all.back()["request_id"], c.applied_later);
      EXPECT_EQ(all.back()["status"], "applied");
      EXPECT_EQ(t.media_.generations, generations + 1) << "the newer request's target only";
    } else {
      EXPECT_EQ(all.size(), now.size()) << "nothing answered later";
      EXPECT_EQ(t.media_.generations, generations) << "the waiting target never applied";
    }
  }
}

// A request of another connection epoch: the old epoch's automatic work is
// stale before "superseded" goes out, so none of it lands after the viewer
// was told.
TEST(QualityControllerEpochTest, AWaitingTargetIsDroppedBeforeSupersededGoesOut) {
  quality_test::QualityRig t;
  ASSERT_TRUE(MakeWaitingTarget(t).has_value());
  ASSERT_TRUE(t.RequestWithId("x", kFullAuto).is_null());
  const int generations = t.media_.generations;
  // The worker's spacing runs out the moment "superseded" is sent.
  t.on_sent = [&t](const json::Value& a) {
    if (a["status"] == "superseded") t.clock_.Advance(20s);
  };
  const std::size_t before = t.SentCount();
  t.Handle("z", kFullAuto, "F");
  const std::vector<json::Value> answers = t.SentFrom(before);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["request_id"], "x");
  EXPECT_EQ(answers[0]["status"], "rejected");
  EXPECT_EQ(answers[0]["reason"], "connection epoch changed");
  EXPECT_EQ(answers[1]["request_id"], "z");
  EXPECT_EQ(answers[1]["status"], "superseded");
  EXPECT_EQ(t.media_.generations, generations) << "the old epoch's target was applied";
}

TEST_F(QualityControllerTest, AnAutomaticChangeBeingAppliedLandsBeforeSupersededGoesOut) {
  media_.encoder = std::make_shared<LiveEverythingEncoder>();
  ASSERT_EQ(Request(R"("mode":"manual","bitrate":4000)")["status"], "applied");
  ASSERT_EQ(Request(kFullAuto)["status"], "applied");
  AutoSignals s;
  s.now = LadderTime{} + 500s;
  s.codec = "H264";
  s.encoded_pixels = 1920 * 1080;
  media_.hold_set = true;
  // The worker's live change (rung 1 differs from the 4 Mb/s in force) is
  // inside the encoder, past every check, when the other epoch arrives.
  std::thread loop([&] { controller_.StepAuto(s, false); });
  media_.set_entered.wait();
  std::atomic<std::int64_t> at_superseded{0};
  on_sent = [&](const json::Value& a) {
    if (a["status"] == "superseded") at_superseded = media_.EncoderBps();
  };
  const std::uint64_t owner = controller_.CurrentFence().owner_seq;
  std::thread other([&] { Handle("z", kFullAuto, "F"); });
  ASSERT_TRUE(test::WaitUntil([&] { return controller_.CurrentFence().owner_seq != owner; }));
  media_.Release();
  loop.join();
  other.join();
  EXPECT_NE(media_.EncoderBps(), 4000000) << "a change past its checks still lands";
  EXPECT_EQ(at_superseded, media_.EncoderBps()) << "it landed after \"superseded\" went out";
}

TEST_F(QualityControllerTest, AWorkerTargetAMonitorRefusesIsRolledBack) {
  ASSERT_TRUE(MakeWaitingTarget(*this).has_value());
  const QualitySettings before = controller_.quality();
  monitors_.ids = {1, 2};
  monitors_.fail = {2};
  for (int id : monitors_.ids) monitors_.quality[id] = before;
  ASSERT_TRUE(RequestWithId("x", kFullAuto).is_null());
  const std::size_t sent = SentCount();
  clock_.Advance(kAutoSpacingUp);
  const std::vector<json::Value> answers = SentFrom(sent);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["status"], "rejected");
  EXPECT_EQ(answers[0]["reason"], "secondary monitor quality failed: [2]");
  EXPECT_EQ(controller_.quality(), before) << "primary rolled back";
  EXPECT_EQ(monitors_.quality[1], before) << "first monitor set back";
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].first, "hostmsg.quality.applyFailed");
  EXPECT_EQ(errors_[0].second, "monitors: [2]");
  EXPECT_EQ(statuses_.load(), 1) << "the rollback is reported";
}

TEST(QualityMonitorFailureReasonTest, NamesTheMonitorsInOrderAndTheRollback) {
  const struct {
    std::vector<int> failed;
    std::optional<Error> rollback;
    const char* want;
  } kCases[] = {
      {{2}, std::nullopt, "secondary monitor quality failed: [2]"},
      {{3, 1, 2}, std::nullopt, "secondary monitor quality failed: [1 2 3]"},
      {{5},
       Error::New("x264 gone"),
       "secondary monitor quality failed: [5]; primary rollback failed: x264 gone"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(QualityMonitorFailureReason(c.failed, c.rollback), c.want);
  }
}

TEST_F(QualityControllerTest, ManualCongestionCapFollowsReceiverReports) {
  auto encoder = std::make_shared<CongestionLiveEncoder>();
  media_.encoder = encoder;
  ASSERT_EQ(Request(R"("mode":"manual","bitrate":8000)")["status"], "applied");
  ASSERT_EQ(encoder->bitrate, 8000000);
  const LadderTime t0 = LadderTime{} + 900s;
  std::uint32_t seq = 1000, lost = 0;
  auto report = [&](LadderTime at, std::uint32_t expected, std::uint32_t l) {
    seq += expected;
    lost += l;
    controller_.ObserveReceiverReport(seq, lost, at);
  };
  AutoSignals s;
  s.sent_kbps = 7000;
  // 20% loss over a second suppresses the floor; the next step cuts live.
  report(t0, 0, 0);
  for (int i = 1; i <= 2; ++i) report(t0 + std::chrono::milliseconds(500 * i), 100, 20);
  s.now = t0 + 1s;
  controller_.StepAuto(s, false);
  EXPECT_EQ(controller_.congestion_cap_bps(), 4760000);
  EXPECT_EQ(encoder->bitrate, 4760000);
  EXPECT_EQ(controller_.quality().bitrate, 8000000) << "the manual value stays in force";
  EXPECT_EQ(media_.pacer_target, 4760000);
  // Clean reports restore the floor after 3 s; 5 s later the cap rises.
  for (int i = 3; i <= 9; ++i) report(t0 + std::chrono::milliseconds(500 * i), 100, 0);
  for (int t = 2; t <= 10; ++t) {
    s.now = t0 + std::chrono::seconds(t);
    s.sent_kbps = 4700;
    report(s.now + 100ms, 200, 0);
    controller_.StepAuto(s, false);
  }
  EXPECT_GT(encoder->bitrate, 4760000);
  EXPECT_EQ(encoder->bitrate, controller_.congestion_cap_bps());
  // A plain encoder without the live capability never gets a cap.
  media_.encoder = std::make_shared<FakeEncoder>();
  s.now += 1s;
  controller_.StepAuto(s, false);
  EXPECT_EQ(controller_.congestion_cap_bps(), 0);
}

}  // namespace
}  // namespace qv::webrtc
