// libFuzzer entry point for the viewer's control messages that the session
// routes to their owners: "quality_request" through the quality arbiter and
// controller, the monitor messages through the monitor service and
// "select_capture_source" through the capture-source switcher, each routed
// by session::RouteOwners behind the peer's control dispatch as an attempt
// wires them. Only the platform edges are fakes: the displays, captures and
// encoders, the primary stream and the input controller; no network.
//
// Input: the first byte sets the scene (bit 0: the join guard is active;
// bits 1-2: the configured capture source; bit 3: the fake clock moves a
// second after every message; bit 4: one monitor instead of two), the rest
// is messages on "control_reliable", split at 0xff bytes.
// Nothing may crash, hang or leak; a refused message only answers or logs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "channels/fake_data_channel.h"
#include "core/fake_clock.h"
#include "core/log.h"
#include "services/input/recording_controller.h"
#include "session/control_routes.h"
#include "session/quality.h"
#include "webrtc/capturesource/switcher.h"
#include "webrtc/control_dispatch.h"
#include "webrtc/monitors/monitor_service.h"
#include "webrtc/monitors/monitors_testing.h"
#include "webrtc/quality/quality_protocol.h"
#include "webrtc/quality/quality_test_rig.h"
#include "webrtc/quality_error.h"

namespace {

constexpr std::string_view kCaptureSources[] = {"", "session", "console", "service"};

struct ControlScene {
  explicit ControlScene(std::uint8_t flags)
      : dispatch(DispatchFor(flags, routes, clock)),
        switcher({.clock = &clock, .configured = std::string(kCaptureSources[(flags >> 1) & 3])}) {
    using qv::webrtc::testing::Monitor;
    if ((flags & 16) != 0) {
      rig.SetMonitors({Monitor(0, 640, 480, true)});
    } else {
      rig.SetMonitors({Monitor(0, 640, 480, true), Monitor(1, 800, 600, false, 640)});
    }
    // The peer's side of the monitor service, as the session gives it.
    qv::webrtc::MonitorsEnv env = rig.Env(&clock);
    env.control_reliable = [this] { return dispatch.OpenControlReliable(); };
    env.rebind_input = [this](const std::function<qv::Result<void>(qv::input::Controller&)>& bind) {
      return dispatch.RebindInput(bind);
    };
    env.set_focus_binding = [this](qv::webrtc::FocusBinding b) {
      dispatch.SetFocusBinding(std::move(b));
    };
    monitors = std::make_unique<qv::webrtc::MonitorService>(std::move(env), 0);
    monitor_streams = qv::session::NewMonitorStreams(*monitors);

    qv::webrtc::QualityController::Env q;
    q.clock = &clock;
    q.media = &media;
    q.monitors = monitor_streams.get();
    q.adapter = &adapter;
    q.arbiter = &arbiter;
    q.send_error = [this](const std::string& code, const std::string& detail) {
      if (auto ch = dispatch.OpenControlReliable()) {
        qv::webrtc::SendQualityError(*ch, code, {}, detail);
      }
    };
    // A host without a fast path refuses it.
    q.fast = [this](const qv::webrtc::QualityRequestV2& r) {
      arbiter.TerminalResult(qv::webrtc::AnswerKeyOf(r), "rejected", "encoder not available",
                             std::nullopt, false);
    };
    q.initial = {1'000'000, 30, 1.0};
    q.run_auto = [](std::function<void()> task) {
      task();
      return true;
    };
    controller = std::make_unique<qv::webrtc::QualityController>(std::move(q));
    adapter.SetManualQuality(1'000'000, 30, 1.0);

    qv::session::RouteOwners(
        *routes, {.capture_sources = &switcher,
                  .monitors = monitors.get(),
                  .quality =
                      [this](const qv::json::Value& msg) {
                        qv::webrtc::HandleQualityRequest(arbiter, *controller, msg);
                      },
                  .packet_loss = [this](double percent) { adapter.OnPacketLoss(percent); }});
    dispatch.AcceptDataChannel(channel);
  }

  // The session's order: the peer's dispatch first, so nothing new arrives.
  ~ControlScene() {
    dispatch.Close();
    monitors->Close();
    controller->Close();
    switcher.Close();
    dispatch.CloseInput();
  }

  static qv::webrtc::DispatchConfig DispatchFor(
      std::uint8_t flags, const std::shared_ptr<qv::session::ControlRoutes>& routes,
      qv::FakeClock& clock) {
    qv::webrtc::DispatchConfig cfg;
    cfg.input = std::make_shared<qv::input::RecordingController>();
    cfg.clock = &clock;
    cfg.join_guard = [active = (flags & 1) != 0] { return active; };
    cfg.media_generation = 1;
    cfg.capture_source = std::string(kCaptureSources[(flags >> 1) & 3]);
    cfg.services = routes;
    return cfg;
  }

  qv::FakeClock clock;
  qv::webrtc::testing::Rig rig;
  qv::webrtc::quality_test::FakeMedia media;
  qv::webrtc::QualityAdapter adapter{qv::webrtc::SessionStartQualityConfig()};
  std::shared_ptr<qv::session::ControlRoutes> routes =
      std::make_shared<qv::session::ControlRoutes>();
  qv::webrtc::ControlDispatch dispatch;
  qv::webrtc::QualityArbiter arbiter{[this](std::string_view bytes) {
    if (auto ch = dispatch.OpenControlReliable()) (void)ch->Send(bytes);
  }};
  qv::webrtc::capturesource::CaptureSourceSwitcher switcher;
  std::unique_ptr<qv::webrtc::MonitorService> monitors;
  std::unique_ptr<qv::webrtc::MonitorStreams> monitor_streams;
  std::unique_ptr<qv::webrtc::QualityController> controller;
  std::shared_ptr<qv::webrtc::testing::FakeDataChannel> channel =
      std::make_shared<qv::webrtc::testing::FakeDataChannel>("control_reliable");
};

}  // namespace

// What the owners log is not what is being fuzzed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)qv::log::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  ControlScene scene(flags);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i != body.size() && static_cast<std::uint8_t>(body[i]) != 0xff) continue;
    scene.channel->Deliver(true, body.substr(start, i - start));
    if ((flags & 8) != 0) scene.clock.Advance(std::chrono::seconds(1));
    start = i + 1;
  }
  return 0;
}
