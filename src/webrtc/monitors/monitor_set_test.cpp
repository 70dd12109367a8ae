#include "webrtc/monitors/monitor_set.h"

#include <gtest/gtest.h>

#include "webrtc/monitors/cursor.h"
#include "webrtc/monitors/monitors_testing.h"
#include "webrtc/monitors/producer.h"
#include "webrtc/monitors/topology.h"

namespace qv::webrtc {
namespace {

using testing::Monitor;

std::shared_ptr<MonitorRun> MakeRun(std::uint64_t id,
                                    std::shared_ptr<rtc::peer::StaticSampleTrack> track = nullptr) {
  auto r = std::make_shared<MonitorRun>();
  r->run_id = id;
  r->track = std::move(track);
  return r;
}

TEST(MonitorTopologyKey, IgnoresOrderNamesAndPrimaryButNotGeometry) {
  const std::vector<video::MonitorInfo> base = {Monitor(0, 1920, 1080, true),
                                                Monitor(1, 1280, 1024, false, 1920)};
  const std::string key = MonitorTopologyKey(base);
  struct Case {
    const char* name;
    std::function<void(std::vector<video::MonitorInfo>&)> edit;
    bool same;
  } cases[] = {
      {"reordered", [](auto& l) { std::swap(l[0], l[1]); }, true},
      {"renamed", [](auto& l) { l[1].name = "other"; }, true},
      {"primary moved",
       [](auto& l) {
         l[0].primary = false;
         l[1].primary = true;
       },
       true},
      {"origin moved", [](auto& l) { l[1].origin_x = 1900; }, false},
      {"resized", [](auto& l) { l[1].native_width = 1600; }, false},
      {"scale", [](auto& l) { l[0].scale_factor = 2.0; }, false},
      {"removed", [](auto& l) { l.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    auto list = base;
    c.edit(list);
    EXPECT_EQ(MonitorTopologyKey(list) == key, c.same) << c.name;
  }
  EXPECT_EQ(MonitorTopologyKey({}), "");
  EXPECT_EQ(MonitorTopologyKey({Monitor(0, 640, 480)}), "0:100::0:0:640x480:1.0000:640x480;");
}

TEST(MonitorsList, EntriesInOrderWithWireKeys) {
  auto msg = MonitorsListMessage(1, {Monitor(0, 800, 600, true), Monitor(1, 640, 480)});
  EXPECT_EQ(
      json::Write(msg),
      R"({"focused_id":1,"monitors":[{"display_id":100,"height":600,"id":0,"name":"Screen 0",)"
      R"("native_height":600,"native_width":800,"origin_x":0,"origin_y":0,"primary":true,)"
      R"("scale_factor":1,"width":800},{"display_id":101,"height":480,"id":1,"name":"Screen 1",)"
      R"("native_height":480,"native_width":640,"origin_x":0,"origin_y":0,"primary":false,)"
      R"("scale_factor":1,"width":640}],"type":"monitors_list"})");
  EXPECT_EQ(json::Write(MonitorsListMessage(0, {})),
            R"({"focused_id":0,"monitors":[],"type":"monitors_list"})");
}

TEST(AppliedMoveSeqs, SerialNumberOrder) {
  AppliedMoveSeqs seqs;
  EXPECT_TRUE(seqs.Accepts(1, 12345));  // no record: anything
  seqs.Record(1, 4294967295u);
  EXPECT_TRUE(seqs.Accepts(1, 0));  // wraps
  EXPECT_FALSE(seqs.Accepts(1, 4294967295u));
  seqs.Record(1, 0);
  EXPECT_EQ(seqs.Last(1), 0u);
  EXPECT_FALSE(seqs.Accepts(1, 2147483648u));
  EXPECT_TRUE(seqs.Accepts(1, 2147483647u));
  seqs.Record(1, 2147483648u);  // not newer: kept
  EXPECT_EQ(seqs.Last(1), 0u);
  EXPECT_EQ(seqs.Last(2), 0u);
}

TEST(MonitorRunOwner, HandOverTable) {
  rtc::peer::CodecParameters vp8;
  vp8.mime_type = "video/VP8";
  vp8.clock_rate = 90000;
  auto track = std::make_shared<rtc::peer::StaticSampleTrack>(vp8, "v", "s");
  MonitorRunOwner owner;
  auto a = MakeRun(1, track), b = MakeRun(2, track), invalid = MakeRun(0, track);
  EXPECT_FALSE(owner.Launch(invalid));
  EXPECT_TRUE(owner.Replace(nullptr, a));  // replacing no run: only while there is none
  EXPECT_FALSE(owner.Launch(b));           // a is current
  EXPECT_FALSE(owner.Replace(nullptr, b));
  EXPECT_TRUE(owner.Replace(a, b));
  EXPECT_TRUE(a->stop->IsClosed());
  EXPECT_FALSE(owner.Replace(a, MakeRun(3, track)));  // a is no longer current
  EXPECT_EQ(owner.DrainingCount(), 1u);

  // Admission: only the current run, on its own track, while open, not
  // stopped and under an active session policy.
  EXPECT_FALSE(owner.Admit(a, track.get(), false, true));
  EXPECT_FALSE(owner.Admit(b, nullptr, false, true));
  EXPECT_FALSE(owner.Admit(b, track.get(), true, true));
  EXPECT_FALSE(owner.Admit(b, track.get(), false, false));  // the session policy revoked
  {
    auto lease = owner.Admit(b, track.get(), false, true);
    EXPECT_TRUE(lease);
    EXPECT_FALSE(owner.Idle(b));
  }
  EXPECT_TRUE(owner.Idle(b));

  // Dispose waits for done, never takes the current run.
  owner.Dispose(a);
  EXPECT_EQ(owner.DrainingCount(), 1u);
  a->done->Close();
  owner.Dispose(a);
  EXPECT_EQ(owner.DrainingCount(), 0u);
  EXPECT_TRUE(a->disposed);
  b->done->Close();
  owner.Dispose(b);
  EXPECT_FALSE(b->disposed);

  EXPECT_EQ(owner.Quiesce(a), nullptr);
  EXPECT_EQ(owner.Quiesce(b), b);
  EXPECT_FALSE(owner.HasCurrent());
  auto c = MakeRun(4, track);
  EXPECT_TRUE(owner.Launch(c));
  auto sealed = owner.Seal();
  EXPECT_EQ(sealed.former, c);
  EXPECT_EQ(sealed.draining.size(), 2u);  // b and c
  EXPECT_TRUE(c->stop->IsClosed());
  EXPECT_FALSE(owner.Launch(MakeRun(5, track)));
  EXPECT_FALSE(owner.Admit(c, track.get(), false, true));
}

TEST(MonitorSet, ReservationsAndDetach) {
  MonitorSet set;
  const auto t1 = set.Reserve(1);
  EXPECT_NE(t1, 0u);
  EXPECT_EQ(set.Reserve(1), 0u);  // an enable is in progress
  set.Release(1, t1 + 1000);      // stale token: the reservation stays
  EXPECT_TRUE(set.Reserved(1));
  set.Release(1, t1);
  EXPECT_FALSE(set.Reserved(1));
  set.WaitPrepared();  // both releases counted

  auto s = std::make_shared<MonitorStream>(1);
  EXPECT_TRUE(set.Add(1, s));
  EXPECT_EQ(set.DetachActive(1).first, MonitorSet::Detach::kNotActive);  // inactive
  s->active = true;
  EXPECT_EQ(set.DetachActive(1).first, MonitorSet::Detach::kDetached);
  EXPECT_EQ(set.DetachActive(1).first, MonitorSet::Detach::kNotActive);
  EXPECT_TRUE(set.Add(2, std::make_shared<MonitorStream>(2)));
  EXPECT_EQ(set.Close().size(), 1u);
  EXPECT_TRUE(set.Close().empty());
  EXPECT_FALSE(set.Add(3, std::make_shared<MonitorStream>(3)));
  EXPECT_EQ(set.Reserve(3), 0u);
  EXPECT_EQ(set.DetachActive(2).first, MonitorSet::Detach::kClosed);
}

TEST(MonitorProducer, FramePeriodAndReasons) {
  struct {
    int fps;
    std::int64_t ns;
  } cases[] = {
      {30, 33'333'333}, {60, 16'666'666}, {0, 16'666'666}, {-5, 16'666'666}, {1, 1'000'000'000}};
  for (const auto& c : cases) EXPECT_EQ(MonitorFramePeriod(c.fps).count(), c.ns) << c.fps;
  EXPECT_EQ(CleanReason("a b#c.d_e-f/9"), "a_b_c.d_e-f_9");
  EXPECT_EQ(CleanReason(std::string(100, 'x')).size(), 64u);
}

TEST(MonitorProducer, DiagnosticsLineAndFaultEdges) {
  WarmPipelineDiag d;
  d.run_id = 7;
  d.monitor_id = 2;
  d.CaptureFailed(Error::New("x"));
  d.CaptureFailed(Error::New("x"));
  d.CaptureFailed(Error::New("x"));
  EXPECT_EQ(d.capture_errors, 3);
  EXPECT_EQ(d.capture_fault, "error");
  d.WriteDropped("not committed");
  EXPECT_TRUE(d.write_fault);
  EXPECT_EQ(d.Line("summary"),
            "WARM_PIPELINE event=summary run=7 monitor=2 track=0 encoder=0 stage=write_dropped "
            "drop=not_committed captureCalls=0 captureErr=3 nilFrames=0 encodeCalls=0 encodeErr=0 "
            "emptyData=0 writeAttempts=0 writeOK=0 writeDenied=0 writeErr=0 writeDropped=1 "
            "lifecycle=unavailable incarnation=0 reason=- nativeStage=- hresult=-");
}

TEST(CursorSubscribe, AnsweredUnavailableOrIgnored) {
  struct Case {
    const char* msg;
    bool answered;
  } cases[] = {
      {R"({"type":"cursor_subscribe","version":1,"stream_id":"c1"})", true},
      {R"({"type":"cursor_subscribe","version":1.0,"stream_id":"c1","enabled":true})", true},
      {R"({"type":"cursor_subscribe","version":1,"stream_id":"c1","enabled":"no"})", true},
      {R"({"type":"cursor_subscribe","version":1,"stream_id":"c1","enabled":false})", false},
      {R"({"type":"cursor_subscribe","version":2,"stream_id":"c1"})", false},
      {R"({"type":"cursor_subscribe","version":"1","stream_id":"c1"})", false},
      {R"({"type":"cursor_subscribe","version":1,"stream_id":""})", false},
      {R"({"type":"cursor_subscribe","version":1,"stream_id":7})", false},
  };
  for (const auto& c : cases) {
    auto answer = CursorSubscribeAnswer(*json::Parse(c.msg));
    EXPECT_EQ(answer.has_value(), c.answered) << c.msg;
    if (answer) {
      EXPECT_EQ(
          json::Write(*answer),
          R"({"type":"cursor_capabilities","version":1,"stream_id":"c1","mode":"unavailable",)"
          R"("coordinate_space":"monitor-native-hotspot"})");
    }
  }
  json::Value long_id = json::Value::object();
  long_id["version"] = 1;
  long_id["stream_id"] = std::string(129, 'x');
  EXPECT_FALSE(CursorSubscribeAnswer(long_id));
  long_id["stream_id"] = std::string(128, 'x');
  EXPECT_TRUE(CursorSubscribeAnswer(long_id));
}

}  // namespace
}  // namespace qv::webrtc
