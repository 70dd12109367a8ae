#include "webrtc/capturesource/switcher.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "core/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::webrtc::capturesource {
namespace {

// A backend whose captures answer from a script: one error (or success) per
// call, the last one repeating. A capture can be held until released.
class FakeBackend final : public DesktopBackend {
 public:
  std::optional<std::string> target;
  std::optional<Error> open_error;
  std::vector<std::optional<Error>> script{std::nullopt};
  bool hold = false;

  std::optional<std::string> Target() const override { return target; }
  Result<std::vector<video::MonitorInfo>> EnumerateMonitors() override {
    video::MonitorInfo first;
    first.id = 1;
    video::MonitorInfo primary;
    primary.id = 2;
    primary.primary = true;
    primary.capture_index = 1;
    return std::vector<video::MonitorInfo>{first, primary};
  }
  Result<std::unique_ptr<video::CaptureSource>> NewCapture(
      const video::CaptureConfig& config) override {
    {
      std::lock_guard lock(mu);
      last_config = config;
    }
    if (open_error) return Fail(*open_error);
    return std::make_unique<FakeCapture>(*this);
  }

  int Captures() const {
    std::lock_guard lock(mu);
    return captures;
  }
  int Closes() const {
    std::lock_guard lock(mu);
    return closes;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  int captures = 0;
  int closes = 0;
  video::CaptureConfig last_config;

 private:
  class FakeCapture final : public video::CaptureSource {
   public:
    explicit FakeCapture(FakeBackend& b) : b_(b) {}
    Result<video::RGBAImage> Capture() override {
      std::unique_lock lock(b_.mu);
      b_.cv.wait(lock, [&] { return !b_.hold; });
      const auto i = static_cast<std::size_t>(b_.captures++);
      const auto& step = b_.script[std::min(i, b_.script.size() - 1)];
      if (step) return Fail(*step);
      return video::RGBAImage{};
    }
    void Close() override {
      std::lock_guard lock(b_.mu);
      ++b_.closes;
    }
    video::FrameSize GetResolution() const override { return {}; }
    void Start(video::FrameCallback) override {}
    void Stop() override {}

   private:
    FakeBackend& b_;
  };
};

// What the switcher sent and asked of the signaling client.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::string> aborted;
  std::vector<std::string> committed;

  MessageSender Sender() {
    return [this](std::string_view bytes) -> Result<void> {
      std::lock_guard lock(mu);
      sent.emplace_back(bytes);
      return {};
    };
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::vector<std::string> Aborted() {
    std::lock_guard lock(mu);
    return aborted;
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

json::Value Select(std::string id, std::string source) {
  json::Value v = json::Value::object();
  v["type"] = "select_capture_source";
  v["request_id"] = std::move(id);
  v["source"] = std::move(source);
  return v;
}

TEST(CaptureSourceSwitcherTest, WithoutABackendEveryRequestIsRefusedUnansweredAndNothingIsSent) {
  test::LogCapture logs;
  FakeClock clock;
  Recorder rec;
  CaptureSourceSwitcher sw({.clock = &clock, .configured = "", .send_reliable = rec.Sender()});
  EXPECT_EQ(sw.EffectiveSource(), "service");
  EXPECT_FALSE(sw.ConsoleOffered());

  sw.HandleSelect(Select("r1", "session"));
  ASSERT_TRUE(logs.Await("[CAPTURE] source switch rejected target=session reason=unsupported"));
  EXPECT_TRUE(logs.Has("[CAPTURE] source switch requested target=session auto=false"));
  sw.HandleSelect(Select("r2", "Session"));
  EXPECT_TRUE(logs.Has(R"([CAPTURE] source switch rejected target="Session" reason=unsupported)"));
  sw.HandleSelect(Select("", "service"));  // no request id: not even logged
  json::Value odd = json::Value::object();
  odd["request_id"] = 5;
  sw.HandleSelect(odd);
  sw.SendState();
  sw.NotifyRetarget("unavailable");
  sw.Close();
  EXPECT_TRUE(rec.Sent().empty());
  EXPECT_EQ(logs.Count("source switch requested"), 1);
  EXPECT_TRUE(sw.RetargetFenced());  // input is fenced even without an announcement
  EXPECT_FALSE(sw.MediaReplaced());
}

TEST(CaptureSourceSwitcherTest, EvaluationOfOneRequest) {
  struct Case {
    const char* name;
    std::string configured;
    std::optional<std::string> backend_target;
    std::string target;
    CaptureSourceFacts facts;
    bool authorized = true;
    bool commit = true;
    std::optional<Error> capture_error;
    std::optional<std::string> prepared_target;  // a prepared backend with this target
    CaptureSourceResult want;
    bool want_abort = false;
  };
  const CaptureSourceFacts console_facts{
      .known = true, .protocol = 2, .admin = true, .console_known = true, .console_user = "ann"};
  const Case cases[] = {
      {"not authorized", "", {}, "session", {}, false, true, {}, {}, {.error = "busy"}},
      {"console not offered", "", {}, "console", {}, true, true, {}, {}, {.error = "unsupported"}},
      {"console without admin",
       "",
       {},
       "console",
       {.known = true, .protocol = 2},
       true,
       true,
       {},
       {},
       {.error = "admin_required"}},
      {"console unknown",
       "",
       {},
       "console",
       {.known = true, .protocol = 2, .admin = true},
       true,
       true,
       {},
       {},
       {.error = "console_unavailable"}},
      {"locked session",
       "",
       {},
       "session",
       {.known = true, .locked = true},
       true,
       true,
       {},
       {},
       {.error = "locked"}},
      {"disconnected session",
       "",
       {},
       "session",
       {.known = true, .protocol = 2, .state = 1},
       true,
       true,
       {},
       {},
       {.error = "session_unavailable"}},
      {"service busy elsewhere",
       "",
       {},
       "service",
       {},
       true,
       true,
       ErrServiceBusy(),
       {},
       {.error = "service_busy"},
       true},
      {"service fails",
       "",
       {},
       "service",
       {},
       true,
       true,
       Error::New("screen_capture_timeout: x"),
       {},
       {.error = "service_unavailable"},
       true},
      {"console fails, restart asked",
       "",
       {},
       "console",
       console_facts,
       true,
       true,
       Error::New("boom"),
       "console",
       {.restart_media = true, .error = "console_unavailable"},
       true},
      {"session fails, never aborted",
       "",
       {},
       "session",
       {},
       true,
       true,
       Error::New("boom"),
       {},
       {.error = "session_unavailable"}},
      {"prepared for the wrong target",
       "",
       {},
       "service",
       {},
       true,
       true,
       {},
       "console",
       {.error = "service_unavailable"},
       true},
      {"commit refused", "", {}, "service", {}, true, false, {}, {}, {.error = "busy"}, true},
      {"to the session",
       "",
       {},
       "session",
       {},
       true,
       true,
       {},
       {},
       {.accepted = true, .restart_media = true}},
      {"service again", "", {}, "service", {}, true, true, {}, {}, {.accepted = true}},
      {"session again", "session", {}, "session", {}, true, true, {}, {}, {.accepted = true}},
      {"to the console",
       "",
       {},
       "console",
       console_facts,
       true,
       true,
       {},
       "console",
       {.accepted = true, .restart_media = true}},
      {"from the console",
       "",
       "console",
       "service",
       console_facts,
       true,
       true,
       {},
       "service",
       {.accepted = true, .restart_media = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Recorder rec;
    auto backend = std::make_shared<FakeBackend>();
    backend->target = c.backend_target;
    if (c.capture_error) backend->script = {*c.capture_error};
    auto prepared = std::make_shared<FakeBackend>();
    prepared->target = c.prepared_target;
    CaptureSourceSwitcher sw({
        .clock = &clock,
        .configured = c.configured,
        .sources_v1 = true,
        .console_v1 = true,
        .backend = backend,
        .local = backend,
        .authorized = [&] { return c.authorized; },
        .prepare = [&](std::string_view) -> std::shared_ptr<DesktopBackend> {
          if (c.prepared_target) return prepared;
          return nullptr;
        },
        .commit = [&](std::string_view) { return c.commit; },
        .abort =
            [&](std::string_view kind) {
              std::lock_guard lock(rec.mu);
              rec.aborted.emplace_back(kind);
            },
        .facts = [&] { return c.facts; },
        .send_reliable = rec.Sender(),
    });
    if (c.prepared_target) prepared->script = backend->script;
    sw.HandleSelect(Select("r", c.target));
    ASSERT_TRUE(test::WaitUntil([&] { return rec.Count() >= 1; }));
    sw.Close();
    auto want = c.want;
    want.request_id = "r";
    want.source = c.target;
    const auto sent = rec.Sent();
    EXPECT_EQ(sent[0], CaptureSourceResultMessage(want));
    // The state follows a result that asks no restart.
    EXPECT_EQ(sent.size(), want.restart_media ? 1u : 2u);
    if (sent.size() == 2) {
      EXPECT_NE(sent[1].find(R"("type":"capture_source_state")"), std::string::npos);
    }
    EXPECT_EQ(rec.Aborted().size(), c.want_abort ? 1u : 0u);
    EXPECT_EQ(sw.MediaReplaced(), want.restart_media);
  }
}

TEST(CaptureSourceSwitcherTest, TheFirstFrameCheckAsksThePrimaryMonitor) {
  FakeClock clock;
  auto local = std::make_shared<FakeBackend>();
  CaptureSourceSwitcher sw({.clock = &clock, .local = local});
  ASSERT_TRUE(sw.SessionSourceFirstFrame().has_value());
  EXPECT_EQ(local->last_config.monitor_id, 2);
  EXPECT_EQ(local->last_config.monitor, 1);
  EXPECT_TRUE(local->last_config.use_monitor_id);
  EXPECT_EQ(local->last_config.fps, 60);
  EXPECT_EQ(local->Closes(), 1);

  local->open_error = Error::New("capture_session_failed: no display");
  auto failed = sw.SessionSourceFirstFrame();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "capture_session_failed: no display");
}

TEST(CaptureSourceSwitcherTest, NotReadyIsAskedAgainEvery100msUntilTheBudgetIsSpent) {
  FakeClock clock;
  auto backend = std::make_shared<FakeBackend>();
  backend->script = {ErrIncarnationNotReady()};
  CaptureSourceSwitcher sw({.clock = &clock});
  auto result = std::async(std::launch::async, [&] { return sw.PreflightFirstFrame(backend, {}); });
  // Capture k happens at k × 100 ms; the worker sleeps and the caller waits.
  for (int k = 1; k <= 30; ++k) {
    ASSERT_TRUE(test::WaitUntil([&] { return backend->Captures() >= k; })) << k;
    ASSERT_TRUE(clock.AwaitPendingTimers(2)) << k;
    clock.Advance(kPreflightRetry);
  }
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrIncarnationNotReady()));
  EXPECT_EQ(backend->Captures(), 31);  // the one at 3 s is the last within the budget
  EXPECT_TRUE(test::WaitUntil([&] { return backend->Closes() == 1; }));

  // A retry that then succeeds ends the check at once.
  backend->script = {ErrStaleDesktopState(), std::nullopt};
  backend->captures = 0;
  auto again = std::async(std::launch::async, [&] { return sw.PreflightFirstFrame(backend, {}); });
  ASSERT_TRUE(test::WaitUntil([&] { return backend->Captures() >= 1; }));
  ASSERT_TRUE(clock.AwaitPendingTimers(2));
  clock.Advance(kPreflightRetry);
  EXPECT_TRUE(again.get().has_value());
}

TEST(CaptureSourceSwitcherTest, ACaptureThatNeverAnswersTimesOut) {
  FakeClock clock;
  auto backend = std::make_shared<FakeBackend>();
  backend->hold = true;
  CaptureSourceSwitcher sw({.clock = &clock});
  auto result = std::async(std::launch::async, [&] { return sw.PreflightFirstFrame(backend, {}); });
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  clock.Advance(kPreflightBudget - std::chrono::milliseconds(1));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "capture source preflight timed out");
  backend->Release();  // the worker ends on its own; Close waits for it
  sw.Close();
  EXPECT_EQ(backend->Closes(), 1);
}

TEST(CaptureSourceSwitcherTest, OneSwitchRunsOneWaitsAndALaterRequestDisplacesTheWaitingOne) {
  test::LogCapture logs;
  FakeClock clock;
  Recorder rec;
  auto backend = std::make_shared<FakeBackend>();
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open_gate = false;
  std::vector<std::string> commits;
  CaptureSourceSwitcher sw({
      .clock = &clock,
      .sources_v1 = true,
      .backend = backend,
      .local = backend,
      .commit =
          [&](std::string_view kind) {
            std::unique_lock lock(gate_mu);
            commits.emplace_back(kind);
            gate_cv.wait(lock, [&] { return open_gate; });
            return true;
          },
      .send_reliable = rec.Sender(),
  });
  sw.HandleSelect(Select("A", "session"));
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lock(gate_mu);
    return commits.size() == 1;
  }));
  sw.HandleSelect(Select("B", "service"));
  sw.HandleSelect(Select("C", "service"));
  EXPECT_TRUE(logs.Has("[CAPTURE] source switch queued target=service"));
  EXPECT_TRUE(logs.Has("[CAPTURE] source switch superseded target=service"));
  {
    std::lock_guard lock(gate_mu);
    open_gate = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(test::WaitUntil([&] { return rec.Count() >= 3; }));
  sw.Close();
  const auto sent = rec.Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0],
            CaptureSourceResultMessage({.request_id = "B", .source = "service", .error = "busy"}));
  EXPECT_EQ(sent[1],
            CaptureSourceResultMessage(
                {.request_id = "A", .source = "session", .accepted = true, .restart_media = true}));
  // A restarted the media, so C asks for a restart as well.
  EXPECT_EQ(sent[2],
            CaptureSourceResultMessage(
                {.request_id = "C", .source = "service", .accepted = true, .restart_media = true}));
  std::lock_guard lock(gate_mu);
  EXPECT_EQ(commits, (std::vector<std::string>{"session", "service"}));
}

TEST(CaptureSourceSwitcherTest, ACommitThatClosesThePeerEndsTheSwitchQuietly) {
  FakeClock clock;
  Recorder rec;
  auto backend = std::make_shared<FakeBackend>();
  std::atomic<bool> committed{false};
  std::unique_ptr<CaptureSourceSwitcher> sw;
  sw = std::make_unique<CaptureSourceSwitcher>(SwitcherEnv{
      .clock = &clock,
      .sources_v1 = true,
      .backend = backend,
      .local = backend,
      .commit =
          [&](std::string_view) {
            sw->Close();  // from the switch task itself
            committed = true;
            return true;
          },
      .send_reliable = rec.Sender(),
  });
  sw->HandleSelect(Select("r", "session"));
  ASSERT_TRUE(test::WaitUntil([&] { return committed.load(); }));
  sw.reset();  // waits for the task, which sends nothing after the close
  EXPECT_TRUE(rec.Sent().empty());
}

TEST(CaptureSourceSwitcherTest, RetargetIsAnnouncedFencesInputAndAsksRestartsFromThenOn) {
  FakeClock clock;
  Recorder rec;
  auto backend = std::make_shared<FakeBackend>();
  bool emergency = false;
  CaptureSourceSwitcher sw({.clock = &clock,
                            .sources_v1 = true,
                            .backend = backend,
                            .local = backend,
                            .commit = [](std::string_view) { return true; },
                            .send_reliable = rec.Sender(),
                            .emergency_attached = [&] { return emergency; }});
  sw.NotifyRetarget("bogus");
  EXPECT_FALSE(sw.RetargetFenced());
  emergency = true;
  sw.NotifyRetarget("attempting");
  EXPECT_FALSE(sw.RetargetFenced());
  emergency = false;
  sw.NotifyRetarget("attempting");
  EXPECT_TRUE(sw.RetargetFenced());
  sw.NotifyRetarget("unavailable");
  auto sent = rec.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], CaptureSourceRetargetMessage("attempting"));
  EXPECT_EQ(sent[1], CaptureSourceRetargetMessage("unavailable"));
  EXPECT_EQ(sent[2], CaptureSourceStateMessage("service", {.service = "ok", .session = "ok"}));

  sw.HandleSelect(Select("s", "service"));  // same kind, but fenced: restart
  ASSERT_TRUE(test::WaitUntil([&] { return rec.Count() >= 4; }));
  sw.Close();
  EXPECT_EQ(rec.Sent()[3],
            CaptureSourceResultMessage(
                {.request_id = "s", .source = "service", .accepted = true, .restart_media = true}));
}

TEST(CaptureSourceSwitcherTest, TheSessionSourceMayStartOnlyWhenItsFactsSaySo) {
  struct Case {
    const char* name;
    CaptureSourceFacts facts;
    bool locked;
    bool want;
  };
  const Case cases[] = {
      {"no facts (this platform)", {}, false, false},
      {"known and free", {.known = true}, false, true},
      {"screen locked", {.known = true}, true, false},
      {"session locked", {.known = true, .locked = true}, false, false},
      {"another remote active", {.known = true, .other_active_remote = true}, false, false},
      {"disconnected", {.known = true, .protocol = 2, .state = 1}, false, false},
  };
  for (const auto& c : cases) {
    CaptureSourceSwitcher sw(
        {.own_session_facts = [&] { return c.facts; }, .screen_locked = [&] { return c.locked; }});
    EXPECT_EQ(sw.SessionSourceStartUsable(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::webrtc::capturesource
