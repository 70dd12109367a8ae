// The two-agent fixture the agent tests share: agents on one event loop over
// loopback, a recorder of what each reported, and trickling between them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/ice/agent.h"

namespace qv::rtc::ice::agent_fixture {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Loopback only, and only 127.0.0.1: tests never touch the machine's LAN.
inline Settings LoopbackSettings() {
  Settings s;
  s.allow_loopback = true;
  s.interface_filter = [](std::string_view name) { return name == "lo"; };
  s.address_filter = [](const std::string& ip) { return ip == "127.0.0.1"; };
  s.disconnected_timeout = 1000ms;
  s.failed_timeout = 2000ms;
  s.keepalive_interval = 200ms;
  return s;
}

// What one agent reported, recorded for the test thread.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CandidateInit> candidates;
  size_t forwarded = 0;  // candidates already handed to the peer
  int gathering_done = 0;
  std::vector<GatheringState> gathering;
  std::vector<std::pair<ConnectionState, Clock::time_point>> states;
  std::vector<SelectedPair> pairs;
  std::vector<std::string> received;
  std::vector<std::thread::id> receive_threads;
  std::vector<std::thread::id> callback_threads;

  AgentCallbacks Callbacks() {
    AgentCallbacks cb;
    cb.on_local_candidate = [this](const CandidateInit& c) {
      Add([&] { candidates.push_back(c); });
    };
    cb.on_gathering_done = [this] { Add([&] { ++gathering_done; }); };
    cb.on_gathering_state = [this](GatheringState s) { Add([&] { gathering.push_back(s); }); };
    cb.on_connection_state = [this](ConnectionState s) {
      Add([&] { states.emplace_back(s, Clock::now()); });
    };
    cb.on_selected_pair = [this](const SelectedPair& p) { Add([&] { pairs.push_back(p); }); };
    return cb;
  }

  PacketReceiver Receiver() {
    return [this](std::span<const uint8_t> packet) {
      std::lock_guard lock(mu);
      received.emplace_back(packet.begin(), packet.end());
      receive_threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }

  void Add(const std::function<void()>& change) {
    std::lock_guard lock(mu);
    change();
    callback_threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }

  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds bound = 5000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return pred(); });
  }

  bool Reached(ConnectionState s) {
    for (const auto& [state, at] : states) {
      if (state == s) return true;
    }
    return false;
  }

  ConnectionState Last() { return states.empty() ? ConnectionState::kNew : states.back().first; }
};

inline bool IsUp(ConnectionState s) {
  return s == ConnectionState::kConnected || s == ConnectionState::kCompleted;
}

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct Side {
  Recorder rec;
  std::unique_ptr<Agent> agent;
};

class IceAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loop = EventLoop::Create();
    ASSERT_TRUE(loop.has_value()) << loop.error().Text();
    loop_ = *loop;
  }

  void Make(Side& side, bool controlling, Settings settings = LoopbackSettings(),
            qv::Clock* clock = nullptr) {
    auto agent = Agent::Create(loop_, std::move(settings),
                               AgentConfig{.controlling = controlling, .clock = clock},
                               side.rec.Callbacks());
    ASSERT_TRUE(agent.has_value()) << agent.error().Text();
    side.agent = std::move(*agent);
    side.agent->Transport().SetReceiver(side.rec.Receiver());
  }

  // Hands over the candidates `from` has announced since the last call, and
  // its end of candidates once it has gathered them all.
  static void Forward(Side& from, Side& to, bool& end_sent) {
    std::vector<CandidateInit> fresh;
    bool done = false;
    {
      std::lock_guard lock(from.rec.mu);
      fresh.assign(from.rec.candidates.begin() + from.rec.forwarded, from.rec.candidates.end());
      from.rec.forwarded = from.rec.candidates.size();
      done = from.rec.gathering_done > 0;
    }
    for (const auto& c : fresh) {
      auto added = to.agent->AddRemoteCandidate(c);
      EXPECT_TRUE(added.has_value()) << c.candidate << ": " << added.error().Text();
    }
    if (done && !end_sent) {
      EXPECT_TRUE(to.agent->AddRemoteEndOfCandidates().has_value());
      end_sent = true;
    }
  }

  // Trickles candidates both ways until both sides are up.
  void Connect(Side& a, Side& b) {
    ASSERT_TRUE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()).has_value());
    ASSERT_TRUE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()).has_value());
    ASSERT_TRUE(a.agent->GatherCandidates().has_value());
    ASSERT_TRUE(b.agent->GatherCandidates().has_value());
    Pump(a, b);
  }

  void Pump(Side& a, Side& b) {
    bool a_end = false;
    bool b_end = false;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      Forward(a, b, a_end);
      Forward(b, a, b_end);
      if (a_end && b_end && IsUp(a.agent->State()) && IsUp(b.agent->State())) {
        // The callbacks reach the recorders after the agents' own state
        // moved; a test that watches the recorders starts from "up".
        EXPECT_TRUE(a.rec.WaitFor([&] { return IsUp(a.rec.Last()); }));
        EXPECT_TRUE(b.rec.WaitFor([&] { return IsUp(b.rec.Last()); }));
        return;
      }
      // Wake on any news from either side rather than polling blindly.
      a.rec.WaitFor([&] { return a.rec.candidates.size() > a.rec.forwarded; }, 20ms);
    }
    FAIL() << "not connected: a=" << ConnectionStateText(a.agent->State())
           << " b=" << ConnectionStateText(b.agent->State());
  }

  static void ExpectDatagramsFlow(Side& from, Side& to, const std::string& tag) {
    size_t before;
    {
      std::lock_guard lock(to.rec.mu);
      before = to.rec.received.size();
    }
    for (int i = 0; i < 5; ++i) {
      const std::string payload = tag + "-" + std::to_string(i);
      // The first sends may race the peer's nomination; resend until heard.
      bool heard = false;
      for (int attempt = 0; attempt < 50 && !heard; ++attempt) {
        EXPECT_TRUE(from.agent->Transport().Send(Bytes(payload)));
        heard = to.rec.WaitFor(
            [&] {
              for (size_t k = before; k < to.rec.received.size(); ++k) {
                if (to.rec.received[k] == payload) return true;
              }
              return false;
            },
            100ms);
      }
      EXPECT_TRUE(heard) << payload;
    }
  }

  std::thread::id LoopThread() {
    std::promise<std::thread::id> id;
    auto f = id.get_future();
    loop_->Post([&] { id.set_value(std::this_thread::get_id()); });
    return f.get();
  }

  void RestartReconnects(bool swap_roles);

  std::shared_ptr<EventLoop> loop_;
};

}  // namespace qv::rtc::ice::agent_fixture
