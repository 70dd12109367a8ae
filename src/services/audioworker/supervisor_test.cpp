// The supervisor against a worker program that follows the pipe protocol
// (testing/test_worker.cpp), and against workers that break it.
#include "services/audioworker/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "testing/wait_until.h"

namespace qv::audioworker {
namespace {

using namespace std::chrono_literals;

struct Harness {
  explicit Harness(std::string mode = "good", bool supported = true,
                   std::chrono::milliseconds heartbeat = 400ms) {
    Options o;
    o.logf = [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    o.timing = Timing{.handshake = 2s,
                      .heartbeat = heartbeat,
                      .ping = 50ms,
                      .restart_delay = 10ms,
                      .shutdown_grace = 1s};
    o.launch = [this] {
      std::vector<std::string> args = HandleArgs(3, 4);
      args.push_back("--mode=" + mode_now());
      return LaunchWorker(QV_AUDIO_TEST_WORKER, args);
    };
    if (supported) o.supported = [] { return Result<void>{}; };
    modes.push_back(std::move(mode));
    sup = std::make_unique<Supervisor>(std::move(o));
  }
  std::string mode_now() {
    std::lock_guard lock(mu);
    return modes.back();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  bool WaitLine(const std::string& part, std::chrono::milliseconds bound = 10s) {
    return qv::test::WaitUntil(
        [&] {
          for (const auto& l : Lines()) {
            if (l.find(part) != std::string::npos) return true;
          }
          return false;
        },
        bound);
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> modes;
  std::unique_ptr<Supervisor> sup;
};

TEST(SupervisorTest, CaptureIsUnsupportedHere) {
  Harness h("good", /*supported=*/false);
  auto r = h.sup->Start("standard");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "audio: not supported on this computer");
  auto events = h.sup->TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(StateJson(events[0]),
            R"({"state":"unsupported","reason":"unsupported_os","device":{}})");
  EXPECT_EQ(h.sup->WorkerPid(), 0);
}

TEST(SupervisorTest, UnknownProfileIsRefused) {
  Harness h;
  auto r = h.sup->Start("music");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "audio: unsupported profile: \"music\"");
  auto events = h.sup->TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].change.reason, "unsupported_profile");
}

TEST(SupervisorTest, FramesContinueOneTimelineAcrossStopAndStart) {
  Harness h;
  ASSERT_TRUE(h.sup->Start("standard").has_value());
  ASSERT_TRUE(h.sup->Start("other").has_value());  // a second start is a no-op
  auto first = h.sup->NextFrame({});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(first->sample_index, 0u);
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(first->samples, 960u);
  auto second = h.sup->NextFrame({});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->seq, 1u);
  EXPECT_EQ(second->sample_index, 960u);
  ASSERT_TRUE(h.WaitLine("started profile=standard"));
  ASSERT_TRUE(qv::test::WaitUntil([&] { return h.sup->GetStats().first.frames_encoded > 0; }));
  const pid_t pid = h.sup->WorkerPid();
  ASSERT_GT(pid, 0);
  bool capturing = false;
  for (const State& s : h.sup->TakeEvents()) {
    if (s.change.state == "capturing") {
      capturing = true;
      EXPECT_EQ(s.worker, 1u);
      EXPECT_EQ(s.change.device.sample_rate, 48000);
    }
  }
  EXPECT_TRUE(capturing);

  h.sup->Stop();
  EXPECT_EQ(h.sup->WorkerPid(), 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the worker outlived Stop";
  ASSERT_TRUE(h.WaitLine("exit code 0"));  // it left on the stop message
  std::uint64_t last_end = second->sample_index + second->samples;
  while (auto f = h.sup->TryFrame()) last_end = f->sample_index + f->samples;

  ASSERT_TRUE(h.sup->Start("standard").has_value());
  auto again = h.sup->NextFrame({});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->generation, 2u);
  EXPECT_GE(again->sample_index, last_end) << "the timeline never runs backwards";
  EXPECT_EQ(h.sup->GetStats().second, 0) << "a stop is not a restart";
  h.sup->Close();
  EXPECT_FALSE(h.sup->Start("standard").has_value());
}

TEST(SupervisorTest, BrokenWorkersEndTheirRunWithTheReason) {
  const struct {
    const char* mode;
    const char* reason;
  } kCases[] = {
      {"hello41", "handshake: audioworker: protocol error: hello size 41"},
      {"hello43", "handshake: audioworker: protocol error: hello size 43"},
      {"version2", "handshake: version 2"},
      {"wrong-nonce", "handshake: wrong nonce"},
      {"wrong-pid", "handshake: worker pid "},
      {"first-not-hello", "handshake: no hello"},
      {"silent", "handshake timeout"},
      {"garbage", "unknown message 99"},
      {"oversize", "(exited)"},
      // The exit may be seen first, or a write to the gone worker may fail.
      {"exit", "(exited)|(write)"},
      {"hung", "(hung source)"},
      {"stall", "heartbeat timeout"},
      {"nopong", "heartbeat timeout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    // A heartbeat long enough that a worker's exit is seen before it runs
    // out on a loaded machine; 400 ms once labelled an exit a time-out.
    Harness h(c.mode, /*supported=*/true, 2s);
    ASSERT_TRUE(h.sup->Start("standard").has_value());
    EXPECT_TRUE(h.WaitLine(std::string("worker 1 ended (") + "")) << c.mode;
    bool found = false;
    for (const auto& l : h.Lines()) {
      if (l.find("worker 1 ended") == std::string::npos) continue;
      std::string_view alts = c.reason;  // alternatives separated by '|'
      for (std::size_t at = 0; at != std::string_view::npos;) {
        const std::size_t bar = alts.find('|', at);
        const auto alt = alts.substr(at, bar == std::string_view::npos ? alts.npos : bar - at);
        if (l.find(alt) != std::string::npos) found = true;
        at = bar == std::string_view::npos ? bar : bar + 1;
      }
    }
    EXPECT_TRUE(found) << testing::PrintToString(h.Lines());
    h.sup->Close();
  }
}

TEST(SupervisorTest, FailsForGoodAfterThreeRestarts) {
  Harness h("hung");
  ASSERT_TRUE(h.sup->Start("standard").has_value());
  ASSERT_TRUE(h.WaitLine("restart cap reached, failed"));
  std::vector<State> events;
  ASSERT_TRUE(qv::test::WaitUntil([&] {
    for (State& s : h.sup->TakeEvents()) events.push_back(std::move(s));
    return !events.empty() && events.back().change.state == "failed";
  }));
  std::vector<std::string> got;
  for (const State& s : events) got.push_back(StateJson(s));
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"state":"reopening","reason":"hung","device":{},"worker":1,"worker_restarts":1})",
          R"({"state":"reopening","reason":"hung","device":{},"worker":2,"worker_restarts":2})",
          R"({"state":"reopening","reason":"hung","device":{},"worker":3,"worker_restarts":3})",
          R"({"state":"failed","reason":"worker","device":{},"worker":4,"worker_restarts":3})",
      }));
  EXPECT_EQ(h.sup->GetStats().second, 4);
  auto r = h.sup->Start("standard");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "audioworker: failed after restarts");
}

}  // namespace
}  // namespace qv::audioworker
