// The audio host against a scripted worker on the fake clock, and once
// against the supervisor running the test worker program.
#include "services/audiohost/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>

#include "core/fake_clock.h"
#include "testing/wait_until.h"

namespace qv::audiohost {
namespace {

using namespace std::chrono_literals;
using audioworker::Frame;
using qv::test::WaitUntil;

class FakeWorker final : public Worker {
 public:
  Result<void> Start(std::string_view profile) override {
    std::lock_guard lock(mu_);
    profiles_.push_back(std::string(profile));
    if (!start_errors_.empty()) {
      Error e = start_errors_.front();
      start_errors_.pop_front();
      return Fail(e);
    }
    running_ = true;
    return {};
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    running_ = false;
    ++stops_;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    running_ = false;
    closed_ = true;
    cv_.notify_all();
  }
  void OnEvent(std::function<void()> l) override {
    std::lock_guard lock(mu_);
    listener_ = std::move(l);
  }
  std::vector<audioworker::State> TakeEvents() override {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::optional<Frame> NextFrame(std::stop_token st) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, st, [&] { return !frames_.empty() || closed_; });
    return PopLocked();
  }
  std::optional<Frame> TryFrame() override {
    std::lock_guard lock(mu_);
    return PopLocked();
  }
  std::uint64_t Dropped() override { return 2; }
  std::pair<audioworker::Stats, int> GetStats() override {
    audioworker::Stats s;
    s.frames_encoded = 40;
    s.chunks_dropped = 1;
    s.encode_us_p95 = 300;
    return {s, 1};
  }

  // Script.
  void Emit(audioworker::State s) {
    std::function<void()> l;
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(s));
      l = listener_;
    }
    if (l) l();
  }
  void Push(Frame f) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(f));
    cv_.notify_all();
  }
  void FailNextStart(Error e) {
    std::lock_guard lock(mu_);
    start_errors_.push_back(std::move(e));
  }
  bool running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int starts() {
    std::lock_guard lock(mu_);
    return static_cast<int>(profiles_.size());
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  bool queue_empty() {
    std::lock_guard lock(mu_);
    return frames_.empty();
  }

 private:
  std::optional<Frame> PopLocked() {
    if (frames_.empty()) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Frame> frames_;
  std::vector<audioworker::State> events_;
  std::deque<Error> start_errors_;
  std::vector<std::string> profiles_;
  std::function<void()> listener_;
  bool running_ = false, closed_ = false;
  int stops_ = 0;
};

class RecordingSink final : public AudioSink {
 public:
  Result<void> WriteAudioFrame(const Frame& f) override {
    std::lock_guard lock(mu_);
    frames_.push_back(f);
    if (fail_writes_) return Fail(Error::New("audio sink closed"));
    return {};
  }
  bool SendAudioControl(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(bytes);
    return true;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::string last() {
    std::lock_guard lock(mu_);
    return messages_.empty() ? "" : messages_.back();
  }
  std::vector<Frame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  void FailWrites() {
    std::lock_guard lock(mu_);
    fail_writes_ = true;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<Frame> frames_;
  bool fail_writes_ = false;
};

// A settable gate that counts its reads: the run task reads it on every
// tick, so two counted ticks prove that the work of an earlier wake-up is
// done.
class CountingGate final : public Gate {
 public:
  void Set(GateState s) { inner_.Set(std::move(s)); }
  GateState State() override {
    reads_.fetch_add(1);
    return inner_.State();
  }
  void OnChanged(std::function<void()> l) override { inner_.OnChanged(std::move(l)); }
  void Close() override {}
  int reads() const { return reads_.load(); }

 private:
  StaticGate inner_;
  std::atomic<int> reads_{0};
};

std::string State(std::string_view state, std::string_view reason = "") {
  return AudioStateMessage(state, reason);
}

constexpr std::string_view kEnable = R"({"type":"audio_control","v":1,"enabled":true})";
constexpr std::string_view kDisable = R"({"type":"audio_control","v":1,"enabled":false})";

Frame MakeFrame(std::uint64_t index, std::string data = "opus") {
  Frame f;
  f.sample_index = index;
  f.samples = 960;
  f.data = std::move(data);
  return f;
}

struct Fixture {
  explicit Fixture(bool off = false) {
    auto w = std::make_unique<FakeWorker>();
    worker = w.get();
    HostOptions o;
    o.worker = std::move(w);
    o.gate = gate;
    o.off = off;
    o.clock = &clock;
    o.on_status = [this](Status s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
    };
    o.logf = [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    host = Host::New(std::move(o));
  }
  ~Fixture() { host->Close(); }

  struct Peer {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<AudioBinding> binding;
  };
  Peer Attach(bool connected = true) {
    Peer p;
    p.binding = host->AttachAudio(p.sink);
    if (p.binding && connected) p.binding->SetConnected(true);
    return p;
  }
  bool HasLine(std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Returns once the run task has finished what earlier calls woke it for.
  void Settle() {
    // A wait armed just after an advance ends a second later than it was
    // computed for, so time moves on until the tick is seen.
    for (int i = 0; i < 2; ++i) {
      const int n = gate->reads();
      ASSERT_TRUE(WaitUntil(
          [&] {
            clock.Advance(1s);
            return gate->reads() > n;
          },
          10s, 20ms));
    }
  }
  bool AwaitLine(std::string_view part) {
    return WaitUntil([&] { return HasLine(part); });
  }

  FakeClock clock;
  std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
  FakeWorker* worker = nullptr;
  std::shared_ptr<Host> host;
  std::mutex mu;
  std::vector<Status> statuses;
  std::vector<std::string> lines;
};

TEST(AudioStateMessageTest, KeysInWireOrderAndReasonOmittedWhenEmpty) {
  EXPECT_EQ(AudioStateMessage("unsupported", "unsupported_os"),
            R"({"type":"audio_state","state":"unsupported","reason":"unsupported_os",)"
            R"("profile":"standard","profiles":["standard"]})");
  EXPECT_EQ(AudioStateMessage("playing", ""),
            R"({"type":"audio_state","state":"playing","profile":"standard",)"
            R"("profiles":["standard"]})");
}

TEST(AudioHostTest, ControlRepliesGoOnlyToTheAskingPeer) {
  const struct {
    const char* name;
    std::string_view msg;
    std::string reply;  // empty: none
    bool starts;
  } cases[] = {
      {"other version", R"({"type":"audio_control","v":2,"enabled":true})",
       State("paused", "unsupported_version"), false},
      {"other profile", R"({"type":"audio_control","v":1,"enabled":true,"profile":"music"})",
       State("paused", "unsupported_profile"), false},
      {"no enabled key", R"({"type":"audio_control","v":1})", State("paused", "operator"), false},
      {"standard profile", R"({"type":"audio_control","v":1,"enabled":true,"profile":"standard"})",
       State("playing"), true},
      {"not JSON", "{", "", false},
      {"enabled of another type", R"({"type":"audio_control","v":1,"enabled":"yes"})", "", false},
      {"v of another type", R"({"type":"audio_control","v":"1","enabled":true})", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto asking = f.Attach();
    auto other = f.Attach(false);
    asking.binding->HandleControl(c.msg);
    if (c.reply.empty()) {
      EXPECT_TRUE(asking.sink->messages().empty());
    } else {
      ASSERT_EQ(asking.sink->messages().size(), 1u);
      EXPECT_EQ(asking.sink->messages()[0], c.reply);
    }
    if (c.starts) {
      EXPECT_TRUE(WaitUntil([&] { return f.worker->running(); }));
      EXPECT_TRUE(f.AwaitLine("[AUDIO] capture start requested"));
    } else {
      f.Settle();
      EXPECT_EQ(f.worker->starts(), 0);
    }
    EXPECT_TRUE(other.sink->messages().empty()) << "a peer that never asked hears nothing";
  }
}

TEST(AudioHostTest, FramesGoToTheNewestConnectedPeerThatWantsAudio) {
  Fixture f;
  auto older = f.Attach();
  older.binding->HandleControl(kEnable);
  auto newer = f.Attach();
  newer.binding->HandleControl(kEnable);
  ASSERT_TRUE(WaitUntil([&] { return f.worker->running(); }));
  f.worker->Emit({.change = {.state = "capturing"}});
  ASSERT_TRUE(WaitUntil([&] { return f.host->GetStatus().capturing; }));

  f.worker->Push(MakeFrame(0));
  f.worker->Push(MakeFrame(960));
  ASSERT_TRUE(WaitUntil([&] { return newer.sink->frames().size() == 2; }));
  EXPECT_TRUE(older.sink->frames().empty());

  // The newest peer stops wanting audio: frames are counted as dropped,
  // not handed to the older peer.
  newer.binding->HandleControl(R"({"type":"audio_control","v":1,"enabled":false})");
  older.binding->HandleControl(kEnable);
  f.worker->Push(MakeFrame(1920));
  ASSERT_TRUE(WaitUntil([&] { return f.worker->queue_empty(); }));
  ASSERT_TRUE(WaitUntil([&] {
    auto d = newer.binding->Diagnostics();
    return d && d->audio_dropped == 2 + 1 + 1;  // queue + ours + worker's chunks
  }));
  EXPECT_TRUE(older.sink->frames().empty());
  EXPECT_EQ(newer.sink->frames().size(), 2u);

  // The newer peer's connection drops: the older one is current again.
  newer.binding->SetConnected(false);
  f.worker->Push(MakeFrame(2880, ""));  // empty data: written, not counted as a packet
  f.worker->Push(MakeFrame(3840, "abc"));
  ASSERT_TRUE(WaitUntil([&] { return older.sink->frames().size() == 2; }));
  auto d = older.binding->Diagnostics();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->packets_sent, 3u);
  EXPECT_EQ(d->bytes_sent, 4u + 4u + 3u);
  EXPECT_EQ(json::Write(DiagnosticsJson(*d)),
            R"({"state":"playing","profile":"standard","frames_captured":40,"frames_silent":0,)"
            R"("packets_sent":3,"bytes_sent":11,"encode_us_p95":300,"worker_restarts":1,)"
            R"("audio_dropped":4})");

  older.sink->FailWrites();
  f.worker->Push(MakeFrame(4800));
  ASSERT_TRUE(WaitUntil([&] {
    auto d = older.binding->Diagnostics();
    return d && d->write_errors == 1;
  }));
}

TEST(AudioHostTest, StatusFollowsCaptureAndClose) {
  Fixture f;
  auto p = f.Attach();
  EXPECT_EQ(f.host->GetStatus(), (Status{.granted = true}));
  p.binding->HandleControl(kEnable);
  ASSERT_TRUE(WaitUntil([&] { return f.worker->running(); }));
  ASSERT_TRUE(WaitUntil([&] { return f.host->GetStatus().paused; }))
      << "enabled but the worker has not reported capturing yet";
  f.worker->Emit({.change = {.state = "capturing"}});
  ASSERT_TRUE(WaitUntil([&] { return f.host->GetStatus().capturing; }));
  EXPECT_FALSE(f.host->GetStatus().paused);
  // The peer that asked heard "playing" once: in the reply, not again from
  // the broadcast.
  EXPECT_EQ(p.sink->messages(), (std::vector<std::string>{State("playing")}));

  f.worker->Emit({.change = {.state = "no_device"}});
  ASSERT_TRUE(WaitUntil([&] { return p.sink->last() == State("no_device"); }));
  EXPECT_TRUE(f.host->GetStatus().paused);

  f.host->Close();
  EXPECT_FALSE(f.host->GetStatus().granted);
  EXPECT_TRUE(f.HasLine("[AUDIO] host closed"));
  EXPECT_EQ(f.host->AttachAudio(std::make_shared<RecordingSink>()), nullptr);
  const auto before = p.sink->messages().size();
  p.binding->HandleControl(kEnable);
  EXPECT_EQ(p.sink->messages().size(), before) << "a closed host answers nothing";
}

TEST(AudioHostTest, EveryAskingPeerIsToldEachStateOnce) {
  Fixture f;
  auto first = f.Attach();
  auto second = f.Attach();
  second.binding->HandleControl(R"({"type":"audio_control","v":1})");
  first.binding->HandleControl(kEnable);
  ASSERT_TRUE(WaitUntil([&] { return f.worker->running(); }));
  f.Settle();
  // The reply told the first peer; the broadcast tells the second.
  EXPECT_EQ(first.sink->messages(), (std::vector<std::string>{State("playing")}));
  EXPECT_EQ(second.sink->messages(),
            (std::vector<std::string>{State("paused", "operator"), State("playing")}));

  second.binding->HandleControl(kDisable);
  ASSERT_TRUE(WaitUntil([&] { return !f.worker->running(); }));
  f.Settle();
  EXPECT_EQ(first.sink->messages(),
            (std::vector<std::string>{State("playing"), State("paused", "operator")}));
  EXPECT_EQ(second.sink->messages(),
            (std::vector<std::string>{State("paused", "operator"), State("playing"),
                                      State("paused", "operator")}));
}

TEST(AudioHostTest, TurnOffIsFinalAndToldToEveryPeer) {
  Fixture f;
  auto asking = f.Attach();
  auto silent = f.Attach();
  asking.binding->HandleControl(kEnable);
  ASSERT_TRUE(WaitUntil([&] { return f.worker->running(); }));
  f.host->TurnOff();
  EXPECT_TRUE(f.host->Off());
  EXPECT_EQ(silent.sink->messages(), (std::vector<std::string>{State("off", "host_user")}));
  EXPECT_EQ(asking.sink->last(), State("off", "host_user"));
  ASSERT_TRUE(WaitUntil([&] { return !f.worker->running(); }));
  EXPECT_TRUE(f.HasLine("[AUDIO] off by the person at the computer (final for this approval)"));

  asking.binding->HandleControl(kEnable);
  EXPECT_EQ(asking.sink->last(), State("off", "host_user"));
  EXPECT_TRUE(f.HasLine("[AUDIO] operator enable refused: off for this approval"));
  f.host->TurnOff();
  EXPECT_EQ(silent.sink->messages().size(), 1u) << "a second TurnOff does nothing";
  f.Settle();
  EXPECT_EQ(f.worker->starts(), 1);
  EXPECT_EQ(f.host->GetStatus(), (Status{.granted = true, .off = true}));
}

TEST(AudioHostTest, StartErrorsDecideWhetherCaptureIsRetried) {
  const struct {
    const char* name;
    Error err;
    std::string state;
    bool retried;
  } cases[] = {
      {"unsupported", audioworker::ErrNotSupported(), State("unsupported", "unsupported_os"),
       false},
      {"failed", audioworker::ErrFailedAfterRestarts(), State("failed", "worker"), false},
      {"other", Error::New("audioworker: busy"), State("playing"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto p = f.Attach();
    f.worker->FailNextStart(c.err);
    p.binding->HandleControl(kEnable);
    ASSERT_TRUE(WaitUntil([&] { return f.worker->starts() == 1; }));
    f.Settle();  // past the tick that retries a passing failure
    if (c.retried) {
      EXPECT_TRUE(WaitUntil([&] { return f.worker->running(); }));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return p.sink->last() == c.state; }))
          << testing::PrintToString(p.sink->messages());
      p.binding->HandleControl(kDisable);
      p.binding->HandleControl(kEnable);
      EXPECT_EQ(p.sink->last(), c.state) << "final for this host";
      f.Settle();
      EXPECT_EQ(f.worker->starts(), 1);
    }
  }
}

TEST(AudioHostTest, WorkerFailureAfterRestartsIsFinal) {
  Fixture f;
  auto p = f.Attach();
  p.binding->HandleControl(kEnable);
  ASSERT_TRUE(WaitUntil([&] { return f.worker->running(); }));
  // A failure without restarts is only the worker's state.
  f.worker->Emit({.change = {.state = "failed", .reason = "device"}, .restarts = 0});
  ASSERT_TRUE(WaitUntil([&] { return p.sink->last() == State("failed", "device"); }));
  f.worker->Emit({.change = {.state = "failed", .reason = "worker"}, .restarts = 3});
  ASSERT_TRUE(WaitUntil([&] { return p.sink->last() == State("failed", "worker"); }));
  ASSERT_TRUE(WaitUntil([&] { return !f.worker->running(); }));
  p.binding->HandleControl(kEnable);
  f.Settle();
  EXPECT_EQ(f.worker->starts(), 1);
}

TEST(AudioHostTest, IdleCloseAndResumeByTheSamePeer) {
  Fixture f;
  auto p = f.Attach();
  p.binding->HandleControl(kEnable);
  ASSERT_TRUE(WaitUntil([&] { return f.worker->running(); }));
  p.binding->SetConnected(false);
  f.clock.Advance(4900ms);
  EXPECT_TRUE(f.worker->running()) << "not before five seconds";
  f.clock.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return !f.worker->running(); }));
  EXPECT_TRUE(
      f.HasLine("[AUDIO] no connected generation for 5s; capture closed until the next enable"));
  ASSERT_TRUE(WaitUntil([&] { return p.sink->last() == State("paused", "operator"); }));

  p.binding->SetConnected(true);
  ASSERT_TRUE(WaitUntil([&] { return f.worker->running(); }));
  EXPECT_TRUE(f.HasLine("[AUDIO] generation reconnected; operator's audio request resumes"));
}

TEST(AudioHostTest, IdleClosedCaptureDoesNotResumeForAnOlderPeer) {
  Fixture f;
  auto p = f.Attach();
  p.binding->HandleControl(kEnable);
  ASSERT_TRUE(WaitUntil([&] { return f.worker->running(); }));
  p.binding->SetConnected(false);
  f.clock.Advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return !f.worker->running(); }));
  auto newer = f.Attach(false);  // attached, not connected yet
  p.binding->SetConnected(true);
  f.Settle();
  EXPECT_EQ(f.worker->starts(), 1);
  EXPECT_FALSE(f.HasLine("operator's audio request resumes"));
}

TEST(AudioHostTest, ANewPeerThatNeverAsksClosesCaptureAfterTheHandover) {
  Fixture f;
  auto old = f.Attach();
  old.binding->HandleControl(kEnable);
  ASSERT_TRUE(WaitUntil([&] { return f.worker->running(); }));
  auto fresh = f.Attach();  // connects, sends no "audio_control"
  old.binding->SetConnected(false);
  old.binding->Detach();
  f.clock.Advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return !f.worker->running(); }));
  EXPECT_TRUE(f.HasLine("[AUDIO] new generation did not ask for audio within 5s; capture closed"));
  // Not resumed later by a reconnect of the same peer.
  fresh.binding->SetConnected(false);
  fresh.binding->SetConnected(true);
  f.Settle();
  EXPECT_EQ(f.worker->starts(), 1);
}

TEST(AudioHostTest, GateInactivePausesWithItsReason) {
  Fixture f;
  auto p = f.Attach();
  p.binding->HandleControl(kEnable);
  ASSERT_TRUE(WaitUntil([&] { return f.worker->running(); }));
  f.gate->Set({.active = false, .reason = ""});
  ASSERT_TRUE(WaitUntil([&] { return !f.worker->running(); }));
  ASSERT_TRUE(WaitUntil([&] { return p.sink->last() == State("paused", "other_session"); }));
  EXPECT_TRUE(f.HasLine("[AUDIO] session gate active=false reason="));
  f.gate->Set({.active = true});
  ASSERT_TRUE(WaitUntil([&] { return f.worker->running(); }));
}

// The host over the real supervisor and the test worker program: frames
// reach the peer on one timeline.
TEST(AudioHostTest, PumpsTheTestWorkersFrames) {
  audioworker::Options so;
  so.launch = [] {
    auto args = audioworker::HandleArgs(3, 4);
    args.push_back("--mode=good");
    return audioworker::LaunchWorker(QV_AUDIO_TEST_WORKER, args);
  };
  so.supported = [] { return Result<void>{}; };
  HostOptions o;
  o.worker = std::make_unique<SupervisorWorker>(std::move(so));
  o.logf = [](const std::string&) {};
  auto host = Host::New(std::move(o));
  auto sink = std::make_shared<RecordingSink>();
  auto b = host->AttachAudio(sink);
  b->SetConnected(true);
  b->HandleControl(kEnable);
  ASSERT_TRUE(WaitUntil([&] { return sink->frames().size() >= 10; }));
  EXPECT_TRUE(WaitUntil([&] { return host->GetStatus().capturing; }));
  auto frames = sink->frames();
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sample_index, frames[i - 1].sample_index + frames[i - 1].samples);
  }
  auto d = b->Diagnostics();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->mix_format, "f32");
  EXPECT_EQ(d->sample_rate, 48000);
  host->Close();
  EXPECT_FALSE(host->GetStatus().granted);
}

}  // namespace
}  // namespace qv::audiohost
