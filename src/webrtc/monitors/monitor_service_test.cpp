#include "webrtc/monitors/monitor_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"
#include "video/policy/session_policy.h"
#include "webrtc/monitors/monitors_testing.h"

namespace qv::webrtc {
namespace {

using testing::Monitor;
using testing::Rig;

class MonitorServiceTest : public ::testing::Test {
 protected:
  void Start(std::vector<video::MonitorInfo> monitors) {
    rig_.SetMonitors(std::move(monitors));
    svc_ = std::make_unique<MonitorService>(rig_.Env(&clock_));
  }
  void TearDown() override {
    if (svc_) svc_->Close();
    // Nothing the service opened stays open.
    EXPECT_EQ(rig_.live_captures->load(), rig_.primary.source ? 1 : 0);
    EXPECT_EQ(rig_.live_encoders->load(), rig_.primary.encoder ? 1 : 0);
  }
  std::vector<std::string> Types() { return Rig::Types(rig_.Take()); }

  FakeClock clock_;
  Rig rig_;
  std::unique_ptr<MonitorService> svc_;
};

TEST_F(MonitorServiceTest, OpeningWarmsEveryOtherMonitor) {
  Start({Monitor(0, 1920, 1080), Monitor(1, 1280, 1024, true), Monitor(2, 640, 480)});
  EXPECT_EQ(svc_->active_monitor(), 1);  // the primary flag wins
  svc_->AnnounceMonitors();
  svc_->AfterOpening();
  EXPECT_EQ(svc_->StreamIds(), (std::vector<int>{0, 2}));
  auto msgs = rig_.Take();
  EXPECT_EQ(Rig::Types(msgs),
            (std::vector<std::string>{"monitors_list", "monitor_selected", "monitor_enabled",
                                      "monitor_quality_applied", "monitor_enabled",
                                      "monitor_quality_applied", "monitor_enabled",
                                      "monitor_quality_applied"}));
  EXPECT_EQ(msgs[1]["monitor_id"], 1);
  EXPECT_EQ(msgs[4]["monitor_id"], 0);
  EXPECT_EQ(msgs[4]["width"], 1920);
  // No primary settings yet: 60 fps, 0.1 bit per pixel and frame.
  EXPECT_EQ(msgs[5]["bitrate"], 12441);
  EXPECT_EQ(msgs[5]["fps"], 60);
  EXPECT_EQ(msgs[7]["bitrate"], 1843);
  auto s = svc_->Stream(2);
  ASSERT_TRUE(s);
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->track->id(), "video-2");
  EXPECT_EQ(s->track->stream_id(), "quorvane-screen-2");
}

TEST_F(MonitorServiceTest, InitialBitrateBoundsAndPathCeiling) {
  struct Case {
    int w, h;
    std::int64_t ceiling;
    std::int64_t bps;
  } cases[] = {{1920, 1080, 0, 12'441'600},
               {640, 480, 0, 1'843'200},
               {8192, 4320, 0, 50'000'000},
               {100, 100, 0, 1'000'000},
               {1920, 1080, 2'000'000, 2'000'000}};
  Start({Monitor(0, 800, 600, true)});
  for (const auto& c : cases) {
    rig_.ceiling = c.ceiling;
    rig_.SetMonitors({Monitor(0, 800, 600, true), Monitor(1, c.w, c.h)});
    svc_->HandleGetMonitors();
    svc_->HandleEnableMonitor(1);
    auto s = svc_->Stream(1);
    ASSERT_TRUE(s) << c.w;
    {
      std::lock_guard lock(s->mu);
      EXPECT_EQ(s->quality.bitrate, c.bps) << c.w << "x" << c.h;
      EXPECT_EQ(s->path_requested_bps,
                std::clamp<std::int64_t>(c.w * c.h * 6, 1'000'000, 50'000'000));
    }
    svc_->HandleDisableMonitor(1);
  }
}

// Quality control's settings of a monitor and its scale override decide the
// quality a stream of it is made with, and the quality it is promoted with.
TEST_F(MonitorServiceTest, PerMonitorSettingsAndScaleOverridesApply) {
  const StreamQuality own{.bitrate = 3'000'000, .fps = 15, .scale = 0.75};
  const struct {
    const char* name;
    std::optional<StreamQuality> settings;  // monitor 1's own
    std::map<int, double> overrides;
    bool promote;  // select monitor 1 instead of enabling its stream
    StreamQuality want;
    int want_width;  // of the encoder made for it
  } kCases[] = {
      {"the primary's settings", std::nullopt, {}, false, {2'000'000, 30, 1.0}, 640},
      {"a scale override", std::nullopt, {{1, 0.5}}, false, {2'000'000, 30, 0.5}, 320},
      {"an override of another monitor",
       std::nullopt,
       {{2, 0.5}},
       false,
       {2'000'000, 30, 1.0},
       640},
      {"an override of 0 is none", std::nullopt, {{1, 0.0}}, false, {2'000'000, 30, 1.0}, 640},
      {"the monitor's own settings", own, {}, false, own, 480},
      {"own settings under a scale override", own, {{1, 0.5}}, false, {3'000'000, 15, 0.5}, 320},
      {"promotion under a scale override",
       std::nullopt,
       {{1, 0.5}},
       true,
       {2'000'000, 30, 0.5},
       320},
      {"promotion with the monitor's own settings", own, {}, true, own, 480},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    svc_.reset();
    rig_.primary.source.reset();
    if (rig_.primary.encoder) rig_.primary.encoder->Close();
    rig_.primary.encoder.reset();
    rig_.primary.quality = {.bitrate = 2'000'000, .fps = 30, .scale = 1.0};
    rig_.SetMonitors({Monitor(0, 800, 600, true), Monitor(1, 640, 480), Monitor(2, 640, 480)});
    auto env = rig_.Env(&clock_);
    env.monitor_settings = [&](int id) -> std::optional<StreamQuality> {
      return id == 1 ? c.settings : std::nullopt;
    };
    env.monitor_scale_overrides = [&] { return c.overrides; };
    svc_ = std::make_unique<MonitorService>(std::move(env));
    svc_->HandleGetMonitors();
    rig_.Take();
    StreamQuality got;
    if (c.promote) {
      svc_->HandleSelectMonitor(1);
      EXPECT_EQ(Types(), (std::vector<std::string>{"monitor_selected"}));
      std::lock_guard lock(rig_.primary.mu);
      EXPECT_EQ(rig_.primary.monitor, 1);
      got = rig_.primary.quality;
    } else {
      svc_->HandleEnableMonitor(1);
      auto msgs = rig_.Take();
      ASSERT_EQ(Rig::Types(msgs),
                (std::vector<std::string>{"monitor_enabled", "monitor_quality_applied"}));
      EXPECT_EQ(msgs[1]["scale"], c.want.scale);
      EXPECT_EQ(msgs[1]["width"], c.want_width);
      auto s = svc_->Stream(1);
      ASSERT_TRUE(s);
      std::lock_guard lock(s->mu);
      got = s->quality;
    }
    EXPECT_EQ(got.bitrate, c.want.bitrate);
    EXPECT_EQ(got.fps, c.want.fps);
    EXPECT_EQ(got.scale, c.want.scale);
    std::lock_guard lock(rig_.mu);
    ASSERT_FALSE(rig_.encoder_configs.empty());
    EXPECT_EQ(rig_.encoder_configs.back().width, c.want_width);
    EXPECT_EQ(rig_.encoder_configs.back().fps, c.want.fps);
    EXPECT_EQ(rig_.encoder_configs.back().bitrate, c.want.bitrate);
  }
}

TEST_F(MonitorServiceTest, EnableAndDisableReplies) {
  Start({Monitor(0, 800, 600, true), Monitor(1, 640, 480)});
  svc_->HandleGetMonitors();
  rig_.Take();
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> replies;
  } steps[] = {
      {"enable",
       [&] { svc_->HandleEnableMonitor(1); },
       {"monitor_enabled", "monitor_quality_applied"}},
      {"enable again: the stored size and settings",
       [&] { svc_->HandleEnableMonitor(1); },
       {"monitor_enabled", "monitor_quality_applied"}},
      {"enable the primary: its readiness",
       [&] { svc_->HandleEnableMonitor(0); },
       {"monitor_selected", "monitor_enabled", "monitor_quality_applied"}},
      {"enable an unknown monitor: only the log", [&] { svc_->HandleEnableMonitor(9); }, {}},
      {"disable", [&] { svc_->HandleDisableMonitor(1); }, {"monitor_disabled"}},
      {"disable again: only the log", [&] { svc_->HandleDisableMonitor(1); }, {}},
      {"disable unknown", [&] { svc_->HandleDisableMonitor(9); }, {}},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(Types(), s.replies) << s.what;
  }
  EXPECT_TRUE(svc_->StreamIds().empty());
  EXPECT_EQ(svc_->counters().enables.load(), 1);
}

TEST_F(MonitorServiceTest, EnableDisableStormKeepsTheDescriptionBounded) {
  Start({Monitor(0, 800, 600, true), Monitor(1, 640, 480), Monitor(2, 320, 240)});
  svc_->HandleGetMonitors();
  for (int i = 0; i < 100; ++i) {
    svc_->HandleEnableMonitor(1 + i % 2);
    svc_->HandleEnableMonitor(2 - i % 2);
    svc_->HandleDisableMonitor(1);
    svc_->HandleDisableMonitor(2);
  }
  // One media section per monitor, however many cycles.
  EXPECT_EQ(rig_.peer.GetTransceivers().size(), 2u);
  EXPECT_EQ(svc_->parked_transceivers(), 2u);
  EXPECT_EQ(rig_.live_captures->load(), 0);
  EXPECT_EQ(rig_.live_encoders->load(), 0);
}

TEST_F(MonitorServiceTest, RunsAreListedInTheProcessMediaRegistryWhileTheyLive) {
  auto shared = std::make_shared<mediaregistry::ProcessMediaRegistry>();
  auto& registry = *shared;
  const auto peer_id = registry.RegisterPeer();
  rig_.SetMonitors({Monitor(0, 800, 600, true), Monitor(1, 640, 480)});
  auto env = rig_.Env(&clock_);
  env.media = [&] { return mediaregistry::PeerMedia{.registry = shared, .peer_id = peer_id}; };
  svc_ = std::make_unique<MonitorService>(std::move(env));
  svc_->HandleGetMonitors();

  svc_->HandleEnableMonitor(1);
  auto running = [&] {
    const auto snap = registry.Snapshot();
    return snap.producers.size() == 1 && snap.producers[0].state == "running";
  };
  ASSERT_TRUE(test::WaitUntil(running));
  auto p = registry.Snapshot().producers[0];
  EXPECT_EQ(p.info.kind, "monitor");
  EXPECT_EQ(p.info.monitor_id, 1);
  EXPECT_EQ(p.info.peer_id, peer_id);
  EXPECT_EQ(p.info.scope_source, "peer_fallback");
  EXPECT_EQ(p.phase, "publishing");
  const auto first = p.producer_id;

  svc_->HandleDisableMonitor(1);  // returns once the run has ended
  EXPECT_TRUE(registry.Snapshot().producers.empty());

  // The next enable is a new producer, not the old one again.
  svc_->HandleEnableMonitor(1);
  ASSERT_TRUE(test::WaitUntil(running));
  EXPECT_GT(registry.Snapshot().producers[0].producer_id, first);
  svc_->Close();
  EXPECT_TRUE(registry.Snapshot().producers.empty());
  EXPECT_EQ(registry.Snapshot().peers.size(), 1u);
}

// A run names its track by the process-wide diagnostic id and counts as
// its producer in the counts the peer shares with the primary stream; a
// replaced encoder is retired.
TEST_F(MonitorServiceTest, RunsAreProducersOfTheirTracksProcessWideId) {
  auto producers = std::make_shared<ProducerCounts>();
  auto shared = std::make_shared<mediaregistry::ProcessMediaRegistry>();
  rig_.SetMonitors({Monitor(0, 800, 600, true), Monitor(1, 640, 480)});
  auto env = rig_.Env(&clock_);
  env.producers = producers;
  env.media = [&] { return mediaregistry::PeerMedia{.registry = shared, .peer_id = 1}; };
  svc_ = std::make_unique<MonitorService>(std::move(env));
  svc_->HandleGetMonitors();
  svc_->HandleEnableMonitor(1);
  auto s = svc_->Stream(1);
  ASSERT_TRUE(s);
  std::uint64_t track_id = 0;
  {
    std::lock_guard lock(s->mu);
    track_id = TrackDiagnosticID(s->track);
    EXPECT_EQ(s->track_id, track_id);
  }
  ASSERT_NE(track_id, 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return producers->Count(track_id) == 1; }));
  EXPECT_EQ(svc_->ProducerCount(track_id), 1);
  ASSERT_EQ(shared->Snapshot().producers.size(), 1u);
  EXPECT_EQ(shared->Snapshot().producers[0].info.track_id, track_id);
  EXPECT_EQ(svc_->retired_encoders(), 0u);

  // A new frame rate: a new encoder and run on the same track.
  const auto first = s->owner.Snapshot();
  ASSERT_TRUE(svc_->ApplyMonitorQuality(1, 1'000'000, 30, 1.0));
  EXPECT_TRUE(first->done->IsClosed());
  EXPECT_EQ(s->owner.Snapshot()->track_id, track_id);
  EXPECT_TRUE(test::WaitUntil([&] { return producers->Count(track_id) == 1; }));
  EXPECT_EQ(svc_->retired_encoders(), 1u);

  svc_->HandleDisableMonitor(1);  // returns once the run has ended
  EXPECT_EQ(producers->Count(track_id), 0);
}

TEST_F(MonitorServiceTest, FailedEnableReleasesWhatItMade) {
  Start({Monitor(0, 800, 600, true), Monitor(1, 640, 480), Monitor(2, 640, 480)});
  svc_->HandleGetMonitors();
  rig_.Take();
  {
    std::lock_guard lock(rig_.mu);
    rig_.fail_encoder = true;
    rig_.capture_size[2] = {0, 0};
  }
  svc_->HandleEnableMonitor(1);  // encoder refused
  svc_->HandleEnableMonitor(2);  // no geometry
  EXPECT_TRUE(svc_->StreamIds().empty());
  EXPECT_TRUE(Types().empty());
  EXPECT_EQ(rig_.live_captures->load(), 0);
  EXPECT_EQ(rig_.peer.GetTransceivers().size(), 0u);
}

TEST_F(MonitorServiceTest, SelectionTable) {
  struct Case {
    const char* name;
    std::function<void(Rig&, MonitorService&)> prepare;
    int select;
    std::vector<std::string> replies;
    int active_after;
    std::string detail;
  } cases[] = {
      {"unknown monitor",
       [](Rig&, MonitorService&) {},
       9,
       {"monitor_select_failed"},
       0,
       "monitor 9 not present"},
      {"warm monitor",
       [](Rig&, MonitorService&) {},
       1,
       {"monitor_disabled", "monitor_selected"},
       1,
       ""},
      // A warm stream at another frame rate is not taken over: the
      // promotion opens its own capture and encoder, and keeps the preview
      // when they fail.
      {"zero geometry",
       [](Rig& r, MonitorService& svc) {
         ASSERT_TRUE(svc.ApplyMonitorQuality(1, 1'000'000, 30, 1.0));
         std::lock_guard lock(r.mu);
         r.capture_size[1] = {0, 0};
       },
       1,
       {"monitor_select_failed"},
       0,
       "monitor 1 reported invalid geometry 0x0"},
      {"encoder refused",
       [](Rig& r, MonitorService& svc) {
         ASSERT_TRUE(svc.ApplyMonitorQuality(1, 1'000'000, 30, 1.0));
         std::lock_guard lock(r.mu);
         r.fail_encoder = true;
       },
       1,
       {"monitor_select_failed"},
       0,
       "prepare encoder for monitor 1: encoder refused"},
      {"primary replaced meanwhile: the old primary and the preview stay",
       [](Rig& r, MonitorService&) { r.primary.fail_next_swap = true; },
       1,
       {"monitor_disabled", "monitor_select_failed", "monitor_enabled", "monitor_quality_applied"},
       0,
       ""},
      {"already primary", [](Rig&, MonitorService&) {}, 0, {"monitor_selected"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig& rig = rig_;
    {
      std::lock_guard lock(rig.mu);
      rig.fail_encoder = false;
      rig.capture_size.clear();
    }
    svc_.reset();
    rig.primary.source.reset();
    if (rig.primary.encoder) rig.primary.encoder->Close();
    rig.primary.encoder.reset();
    Start({Monitor(0, 800, 600, true), Monitor(1, 640, 480)});
    svc_->HandleGetMonitors();
    svc_->WarmAllMonitors();
    c.prepare(rig, *svc_);
    rig.Take();
    svc_->HandleSelectMonitor(c.select);
    auto msgs = rig.Take();
    EXPECT_EQ(Rig::Types(msgs), c.replies);
    EXPECT_EQ(svc_->active_monitor(), c.active_after);
    if (!c.detail.empty()) {
      EXPECT_EQ(msgs.back()["error"]["code"], "hostmsg.monitor.selectFailed");
      EXPECT_EQ(msgs.back()["error"]["detail"], c.detail);
      if (c.select == 1) {
        EXPECT_EQ(svc_->StreamIds(), (std::vector<int>{1}));  // the preview is kept
      }
    }
    for (const auto& m : msgs) {
      if (m["type"] == "monitor_selected") {
        EXPECT_EQ(m["native_width"], m["width"]);  // a selection names the native size
      }
      if (m["type"] == "monitor_select_failed" && c.detail.empty()) {
        EXPECT_EQ(m["error"]["code"], "hostmsg.monitor.primaryChanged");
      }
    }
    svc_->Close();
  }
}

TEST_F(MonitorServiceTest, PromotionSwapsSourceAndRebindsInput) {
  Start({Monitor(0, 800, 600, true), Monitor(1, 640, 480)});
  svc_->HandleGetMonitors();
  svc_->WarmAllMonitors();
  svc_->HandleSelectMonitor(1);
  EXPECT_EQ(rig_.primary.monitor, 1);
  EXPECT_EQ(rig_.primary.swaps, 1);
  EXPECT_EQ(rig_.primary.source->GetResolution(), (video::FrameSize{640, 480}));
  EXPECT_EQ(svc_->focused_monitor(), 1);
  EXPECT_GE(rig_.rebinds.load(), 1);
  EXPECT_TRUE(svc_->StreamIds().empty());  // the old primary gets no warm stream
}

// The operator focuses the old primary while a selection builds its
// candidate: the selection still switches the video, but input stays where
// that focus put it.
TEST_F(MonitorServiceTest, AFocusDuringASelectionWinsOverItsInputRebinding) {
  rig_.SetMonitors({Monitor(0, 800, 600, true), Monitor(1, 640, 480)});
  auto env = rig_.Env(&clock_);
  auto make = env.create_encoder;
  env.create_encoder = [&, make](const rtc::peer::StaticSampleTrack* track, std::string purpose,
                                 video::EncoderConfig config) {
    if (std::string_view(purpose) == "primary_promote_monitor_1")
      svc_->HandleMonitorFocus(0, "during", "1");
    return make(track, std::move(purpose), std::move(config));
  };
  svc_ = std::make_unique<MonitorService>(std::move(env));
  svc_->HandleGetMonitors();
  rig_.Take();
  svc_->HandleSelectMonitor(1);
  auto msgs = rig_.Take();
  ASSERT_EQ(Rig::Types(msgs), (std::vector<std::string>{"monitor_focus_ack", "monitor_selected"}));
  EXPECT_EQ(msgs[0]["success"], true);
  EXPECT_EQ(svc_->active_monitor(), 1);
  EXPECT_EQ(rig_.primary.monitor, 1);
  EXPECT_EQ(svc_->focused_monitor(), 0);
  EXPECT_EQ(rig_.rebinds.load(), 1);  // the focus's own; the selection's stood back
  std::lock_guard lock(rig_.mu);
  EXPECT_EQ(rig_.focus.back().token, "during");
}

// A warm stream whose media is what the promotion would build hands its
// running capture and encoder over (no new capture, no new encoder, a
// keyframe asked for); any other promotion builds its own.
TEST_F(MonitorServiceTest, PromotionTakesOverFittingWarmMedia) {
  struct Case {
    const char* name;
    std::function<void(Rig&, MonitorService&)> prepare;
    bool taken;
    std::int64_t bitrate;  // the promoted encoder's, when it was re-rated (0: not)
  } cases[] = {
      {"warm stream as it was warmed", [](Rig&, MonitorService&) {}, true, 0},
      {"path ceiling lowered since: taken and re-rated",
       [](Rig& r, MonitorService&) { r.ceiling = 700'000; }, true, 700'000},
      {"no warm stream", [](Rig&, MonitorService& svc) { svc.HandleDisableMonitor(1); }, false, 0},
      {"warm stream at another frame rate",
       [](Rig&, MonitorService& svc) {
         ASSERT_TRUE(svc.ApplyMonitorQuality(1, 1'000'000, 30, 1.0));
       },
       false, 0},
      {"warm stream at another scale",
       [](Rig&, MonitorService& svc) {
         ASSERT_TRUE(svc.ApplyMonitorQuality(1, 1'000'000, 60, 0.5));
       },
       false, 0},
      {"primary track of another codec",
       [](Rig& r, MonitorService&) {
         rtc::peer::CodecParameters h264;
         h264.mime_type = "video/H264";
         h264.clock_rate = 90000;
         std::lock_guard lock(r.primary.mu);
         r.primary.track_ =
             std::make_shared<rtc::peer::StaticSampleTrack>(h264, "video", "quorvane-screen");
       },
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.reset();
    rig_.ceiling = 0;
    rig_.primary.source.reset();
    if (rig_.primary.encoder) rig_.primary.encoder->Close();
    rig_.primary.encoder.reset();
    Start({Monitor(0, 800, 600, true), Monitor(1, 640, 480)});
    svc_->HandleGetMonitors();
    svc_->WarmAllMonitors();
    std::shared_ptr<video::CaptureSource> warm_source;
    std::shared_ptr<video::Encoder> warm_encoder;
    {
      auto s = svc_->Stream(1);
      ASSERT_TRUE(s);
      std::lock_guard lock(s->mu);
      warm_source = s->source;
      warm_encoder = s->encoder;
    }
    c.prepare(rig_, *svc_);
    std::size_t made = 0;
    {
      std::lock_guard lock(rig_.mu);
      made = rig_.purposes.size();
    }
    const int captures_before = rig_.live_captures->load();
    rig_.Take();
    const bool had_preview = svc_->Stream(1) != nullptr;
    svc_->HandleSelectMonitor(1);
    const std::vector<std::string> want =
        had_preview ? std::vector<std::string>{"monitor_disabled", "monitor_selected"}
                    : std::vector<std::string>{"monitor_selected"};
    EXPECT_EQ(Rig::Types(rig_.Take()), want);
    EXPECT_EQ(rig_.primary.monitor, 1);
    EXPECT_TRUE(svc_->StreamIds().empty());
    std::shared_ptr<video::Encoder> promoted;
    {
      std::lock_guard lock(rig_.primary.mu);
      promoted = rig_.primary.encoder;
      EXPECT_EQ(rig_.primary.source == warm_source, c.taken);
    }
    EXPECT_EQ(promoted == warm_encoder, c.taken);
    auto* byte = dynamic_cast<testing::ByteEncoder*>(promoted.get());
    ASSERT_NE(byte, nullptr);
    EXPECT_GE(byte->forced.load(), 1);  // the viewer's decoder starts on a keyframe
    if (c.bitrate != 0) {
      EXPECT_EQ(byte->bitrate.load(), c.bitrate);
    }
    std::lock_guard lock(rig_.mu);
    if (c.taken) {
      EXPECT_EQ(rig_.purposes.size(), made);  // no encoder built
      EXPECT_EQ(rig_.live_captures->load(), captures_before);
    } else {
      ASSERT_GT(rig_.purposes.size(), made);
      EXPECT_EQ(rig_.purposes.back(), "primary_promote_monitor_1");
    }
  }
}

TEST_F(MonitorServiceTest, WatcherReconcilesResizeAndRemoval) {
  Start({Monitor(0, 800, 600, true), Monitor(1, 640, 480), Monitor(2, 320, 240)});
  svc_->AnnounceMonitors();
  svc_->AfterOpening();
  rig_.Take();
  // Unchanged topology: nothing happens on a tick.
  EXPECT_FALSE(svc_->ObserveTopology());
  // Reordered and renamed only: no change either.
  {
    auto list = std::vector<video::MonitorInfo>{Monitor(2, 320, 240), Monitor(1, 640, 480),
                                                Monitor(0, 800, 600, true)};
    list[0].name = "renamed";
    rig_.SetMonitors(list);
  }
  EXPECT_FALSE(svc_->ObserveTopology());
  // An empty enumeration (displays asleep) leaves every stream running.
  rig_.SetMonitors({});
  EXPECT_FALSE(svc_->ObserveTopology());
  EXPECT_EQ(svc_->StreamIds().size(), 2u);

  // Monitor 1 resized: its stream is rebuilt at the new size.
  rig_.SetMonitors({Monitor(0, 800, 600, true), Monitor(1, 1024, 768), Monitor(2, 320, 240)});
  EXPECT_TRUE(svc_->ObserveTopology());
  auto msgs = rig_.Take();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["type"], "monitor_enabled");
  EXPECT_EQ(msgs[0]["width"], 1024);
  EXPECT_EQ(msgs[0]["height"], 768);
  {
    auto s = svc_->Stream(1);
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->native_width, 1024);
    EXPECT_EQ(s->source->GetResolution(), (video::FrameSize{1024, 768}));
  }
  EXPECT_EQ(svc_->counters().rebuilds.load(), 1);

  // The primary resized: one swap, "monitor_selected" with the stream size.
  rig_.SetMonitors({Monitor(0, 1000, 700, true), Monitor(1, 1024, 768), Monitor(2, 320, 240)});
  EXPECT_TRUE(svc_->ObserveTopology());
  msgs = rig_.Take();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0]["type"], "monitor_selected");
  EXPECT_EQ(msgs[0]["stream_width"], 1000);
  EXPECT_EQ(rig_.primary.swaps, 1);
  EXPECT_EQ(svc_->primary_native_size(), (std::pair<int, int>{1000, 700}));

  // Monitor 2 unplugged: its stream ends with "monitor_disabled".
  rig_.SetMonitors({Monitor(0, 1000, 700, true), Monitor(1, 1024, 768)});
  EXPECT_TRUE(svc_->ObserveTopology());
  EXPECT_EQ(Rig::Types(rig_.Take())[0], "monitor_disabled");
  EXPECT_EQ(svc_->StreamIds(), (std::vector<int>{1}));

  // The primary's monitor unplugged: warm stream of the fallback disabled,
  // then the fallback selected.
  rig_.SetMonitors({Monitor(1, 1024, 768)});
  EXPECT_TRUE(svc_->ObserveTopology());
  auto types = Rig::Types(rig_.Take());
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "monitor_disabled");
  EXPECT_EQ(types[1], "monitor_selected");
  EXPECT_EQ(svc_->active_monitor(), 1);
  EXPECT_TRUE(svc_->StreamIds().empty());
}

TEST_F(MonitorServiceTest, RebuildGivesUpWhenTheCaptureDisagrees) {
  Start({Monitor(0, 800, 600, true), Monitor(1, 640, 480)});
  svc_->HandleGetMonitors();
  svc_->WarmAllMonitors();
  rig_.Take();
  rig_.SetMonitors({Monitor(0, 800, 600, true), Monitor(1, 1024, 768)});
  {
    std::lock_guard lock(rig_.mu);
    rig_.capture_size[1] = {1280, 720};  // changed again since the plan
  }
  EXPECT_TRUE(svc_->ObserveTopology());
  auto s = svc_->Stream(1);
  ASSERT_TRUE(s);
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->native_width, 640);  // the running stream stays as it was
  EXPECT_TRUE(s->owner.HasCurrent());
  EXPECT_EQ(svc_->counters().rebuilds.load(), 0);
}

TEST_F(MonitorServiceTest, FocusTable) {
  Start({Monitor(0, 800, 600, true), Monitor(1, 640, 480), Monitor(2, 320, 240)});
  svc_->HandleGetMonitors();
  svc_->HandleEnableMonitor(1);
  rig_.Take();
  struct Case {
    int id;
    std::string incarnation;
    bool success;
    std::string code;
  } cases[] = {
      {1, "01", false, "hostmsg.monitor.desktopChanged"},
      {1, "0", false, "hostmsg.monitor.desktopChanged"},
      {1, "2", false, "hostmsg.monitor.desktopChanged"},
      {1, "", false, "hostmsg.monitor.desktopChanged"},
      {9, "1", false, "hostmsg.monitor.unavailable"},
      {2, "1", false, "hostmsg.monitor.notEnabled"},  // listed, not streamed
      {1, "1", true, ""},
      {0, "1", true, ""},
  };
  for (const auto& c : cases) {
    svc_->HandleMonitorFocus(c.id, "r1", c.incarnation);
    auto msgs = rig_.Take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["type"], "monitor_focus_ack");
    EXPECT_EQ(msgs[0]["success"], c.success) << c.id << " " << c.incarnation;
    if (!c.success) {
      EXPECT_EQ(msgs[0]["error"]["code"], c.code) << c.id << " " << c.incarnation;
    }
    EXPECT_EQ(msgs[0]["request_id"], "r1");
    EXPECT_EQ(msgs[0]["desktop_incarnation"], c.incarnation);
  }
  EXPECT_EQ(svc_->focused_monitor(), 0);
  std::lock_guard lock(rig_.mu);
  EXPECT_EQ(rig_.focus.back().token, "r1");
  EXPECT_TRUE(rig_.focus.back().protocol_active);
  EXPECT_FALSE(rig_.focus.back().pending);
}

TEST_F(MonitorServiceTest, FocusWithHeldInputThatCannotBeReleased) {
  rig_.SetMonitors({Monitor(0, 800, 600, true)});
  auto env = rig_.Env(&clock_);
  // The release of held keys failed: the bind never ran.
  env.rebind_input = [](const std::function<Result<void>(input::Controller&)>&) { return false; };
  svc_ = std::make_unique<MonitorService>(std::move(env));
  svc_->HandleMonitorFocus(0, "r", "1");
  auto msgs = rig_.Take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["error"]["code"], "hostmsg.monitor.inputReleaseFailed");
  // The pending request is gone: the next one is not "busy".
  svc_->HandleMonitorFocus(0, "r2", "1");
  EXPECT_EQ(rig_.Take()[0]["error"]["code"], "hostmsg.monitor.inputReleaseFailed");
}

TEST_F(MonitorServiceTest, QualityReRatesOrReplaces) {
  Start({Monitor(0, 800, 600, true), Monitor(1, 640, 480)});
  svc_->HandleGetMonitors();
  svc_->HandleEnableMonitor(1);
  auto s = svc_->Stream(1);
  auto run_before = s->owner.Snapshot();
  EXPECT_EQ(svc_->ApplyMonitorQuality(9, 1, 1, 1).error().Text(), "no stream");
  // Bitrate only: the running encoder is re-rated, the run stays.
  ASSERT_TRUE(svc_->ApplyMonitorQuality(1, 4'000'000, 60, 1.0));
  EXPECT_EQ(s->owner.Snapshot(), run_before);
  // With a ceiling the encoder runs at the ceiling; the request is kept.
  rig_.ceiling = 1'500'000;
  ASSERT_TRUE(svc_->ApplyMonitorQuality(1, 4'000'000, 60, 1.0));
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->quality.bitrate, 1'500'000);
    EXPECT_EQ(s->path_requested_bps, 4'000'000);
    EXPECT_EQ(dynamic_cast<testing::ByteEncoder&>(*s->encoder).bitrate.load(), 1'500'000);
  }
  // Frame rate changes: new encoder and run.
  ASSERT_TRUE(svc_->ApplyMonitorQuality(1, 4'000'000, 30, 0.5));
  EXPECT_NE(s->owner.Snapshot(), run_before);
  EXPECT_TRUE(run_before->done->IsClosed());
  {
    std::lock_guard lock(rig_.mu);
    EXPECT_EQ(rig_.purposes.back(), "monitor_reconfigure_1");
    EXPECT_EQ(rig_.encoder_configs.back().width, 320);
    EXPECT_EQ(rig_.encoder_configs.back().fps, 30);
  }
  rig_.Take();
  rig_.primary.encoder = std::make_shared<testing::ByteEncoder>(rig_.live_encoders);
  svc_->SendGlobalMonitorQualityApplied("req", "ep", 7);
  auto msgs = rig_.Take();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["monitor_id"], 0);
  EXPECT_EQ(msgs[1]["monitor_id"], 1);
  EXPECT_EQ(msgs[1]["request_id"], "req");
  EXPECT_EQ(msgs[1]["revision"], 7);
  EXPECT_EQ(msgs[1]["bitrate"], 1500);
  rig_.primary.encoder->Close();
  rig_.primary.encoder.reset();
}

// An encoder with a recreate policy decides between a live re-rate and a
// new encoder and run, asked with the stored settings then the new ones.
TEST_F(MonitorServiceTest, QualityAsksTheEncodersRecreatePolicy) {
  const struct {
    const char* name;
    bool answer;
    std::int64_t bitrate;
    int fps;
    bool replaced;
  } kCases[] = {
      {"bitrate only, policy asks for a new encoder", true, 3'000'000, 60, true},
      {"frame rate change the encoder takes live", false, 3'000'000, 30, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    svc_.reset();
    {
      std::lock_guard lock(rig_.mu);
      rig_.recreate_answer = c.answer;
    }
    Start({Monitor(0, 800, 600, true), Monitor(1, 640, 480)});
    svc_->HandleGetMonitors();
    svc_->HandleEnableMonitor(1);
    auto s = svc_->Stream(1);
    ASSERT_TRUE(s);
    auto run_before = s->owner.Snapshot();
    std::shared_ptr<video::Encoder> before;
    StreamQuality stored;
    {
      std::lock_guard lock(s->mu);
      before = s->encoder;
      stored = s->quality;
    }
    ASSERT_TRUE(svc_->ApplyMonitorQuality(1, c.bitrate, c.fps, 1.0));
    auto& policy = dynamic_cast<testing::PolicyByteEncoder&>(*before);
    const auto asked = policy.Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].current_bitrate, stored.bitrate);
    EXPECT_EQ(asked[0].current_fps, stored.fps);
    EXPECT_EQ(asked[0].new_bitrate, c.bitrate);
    EXPECT_EQ(asked[0].new_fps, c.fps);
    EXPECT_EQ(asked[0].new_scale, 1.0);
    EXPECT_EQ(s->owner.Snapshot() != run_before, c.replaced);
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->encoder != before, c.replaced);
    EXPECT_EQ(s->quality.fps, c.fps);
    if (!c.replaced) {
      EXPECT_EQ(policy.bitrate.load(), c.bitrate);  // re-rated in place
    }
  }
  std::lock_guard lock(rig_.mu);
  rig_.recreate_answer.reset();
}

// A terminal H.264 failure of a monitor run is recovered on the same track
// with a new encoder and run; HEVC retires the encoder and asks for a new
// media generation, and the failed run stays its stream's current run.
TEST_F(MonitorServiceTest, TerminalEncoderFailureOfAMonitorRun) {
  const struct {
    const char* name;
    int kind;
    bool recovered;
    int fatal_errors;
  } kCases[] = {
      {"H.264: a new encoder and run on the same track", 1, true, 0},
      {"HEVC: a new media generation asked for", 2, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    svc_.reset();
    rig_.fatal_errors = 0;
    Start({Monitor(0, 800, 600, true), Monitor(1, 64, 48)});
    svc_->HandleGetMonitors();
    svc_->HandleEnableMonitor(1);
    auto s = svc_->Stream(1);
    ASSERT_TRUE(s);
    auto run0 = s->owner.Snapshot();
    ASSERT_TRUE(run0);
    auto failing = std::dynamic_pointer_cast<testing::ByteEncoder>(run0->encoder);
    ASSERT_TRUE(failing);
    testing::BindDroppingSender(*run0->track, "viewer-1");
    const int live_before = rig_.live_encoders->load();
    failing->terminal = c.kind;
    // Ticks only until the failure is seen: the recovery waits for the run
    // to end on the same clock, so ticking on while a loaded machine is slow
    // to end the run would use up the recovery's budget instead.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (failing->failed.load() == 0 && std::chrono::steady_clock::now() < give_up) {
      if (clock_.AwaitPendingTimers(1, std::chrono::milliseconds(200))) {
        clock_.Advance(std::chrono::milliseconds(17));
      }
    }
    ASSERT_GE(failing->failed.load(), 1);
    ASSERT_TRUE(run0->done->WaitFor(RealClock(), std::chrono::seconds(20)));
    if (c.recovered) {
      std::shared_ptr<MonitorRun> next;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < until) {
        next = s->owner.Snapshot();
        if (next && next != run0) break;
        std::this_thread::yield();
      }
      ASSERT_TRUE(next && next != run0);
      EXPECT_EQ(next->track, run0->track);
      EXPECT_NE(next->encoder, run0->encoder);
      EXPECT_GE(dynamic_cast<testing::ByteEncoder&>(*next->encoder).forced.load(), 1);
      EXPECT_EQ(rig_.live_encoders->load(), live_before);  // the failed one closed
      std::lock_guard lock(rig_.mu);
      EXPECT_EQ(rig_.purposes.back(), "monitor_terminal_recovery_1");
    } else {
      EXPECT_EQ(s->owner.Snapshot(), run0);
      EXPECT_EQ(rig_.live_encoders->load(), live_before - 1);  // retired and closed
    }
    EXPECT_EQ(rig_.fatal_errors.load(), c.fatal_errors);
  }
}

TEST_F(MonitorServiceTest, ProducerWritesOnlyWhileItsMonitorIsThere) {
  // The producer ticks on the fake clock; after a disable no write happens.
  Start({Monitor(0, 800, 600, true), Monitor(1, 64, 48)});
  svc_->HandleGetMonitors();
  svc_->HandleEnableMonitor(1);
  auto s = svc_->Stream(1);
  auto run = s->owner.Snapshot();
  ASSERT_TRUE(run);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock_.AwaitPendingTimers(1));
    clock_.Advance(std::chrono::milliseconds(17));
  }
  svc_->HandleDisableMonitor(1);
  EXPECT_TRUE(run->done->IsClosed());
  EXPECT_EQ(run->observation->phase(), ProducerPhase::kClosed);
  EXPECT_FALSE(s->owner.Admit(run, run->track.get(), false, true));
}

// The grant behind the peer's H.264 session policy ends: the warm stream's
// next write is refused, counted and logged, and its run ends there (it
// stays the stream's current run until something moves it on).
TEST_F(MonitorServiceTest, ARevokedSessionPolicyEndsTheMonitorRuns) {
  test::LogCapture log;
  auto policy = video::NewH264SessionPolicy(false);
  rig_.SetMonitors({Monitor(0, 800, 600, true), Monitor(1, 64, 48)});
  auto env = rig_.Env(&clock_);
  env.write_policy_active = WritePolicyActive(policy);
  svc_ = std::make_unique<MonitorService>(std::move(env));
  svc_->HandleGetMonitors();
  svc_->HandleEnableMonitor(1);
  auto s = svc_->Stream(1);
  ASSERT_TRUE(s);
  auto run = s->owner.Snapshot();
  ASSERT_TRUE(run);
  testing::BindDroppingSender(*run->track, "viewer-1");
  auto tick_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) {
      if (clock_.AwaitPendingTimers(1, std::chrono::milliseconds(200))) {
        clock_.Advance(std::chrono::milliseconds(17));
      }
    }
    return done();
  };
  ASSERT_TRUE(tick_until([&] { return run->observation->successful_writes() > 0; }));
  EXPECT_EQ(svc_->write_counters().stale_monitor_writes.load(), 0);

  policy->Revoke();
  ASSERT_TRUE(tick_until([&] { return run->done->IsClosed(); }));
  EXPECT_EQ(svc_->write_counters().stale_monitor_writes.load(), 1);
  EXPECT_EQ(svc_->write_counters().admission_denied.load(), 1);
  EXPECT_EQ(run->observation->admission_denied(), 1);
  EXPECT_TRUE(log.Has(Sprintf("[MONITORS] Discarding stale run sample monitor=1 run=%d current=%d",
                              run->run_id, run->run_id)));
  EXPECT_TRUE(log.Has("WARM_PIPELINE event=write_denied"));
  EXPECT_EQ(s->owner.Snapshot(), run);
}

}  // namespace
}  // namespace qv::webrtc
