#include "core/loop.h"

#include <mutex>
#include <thread>
#include <utility>

#include "core/clock.h"

namespace qv {

struct Loop::State {
  std::stop_source stop;
  std::thread::id id;   // written before the Loop is handed out
  std::mutex join_mu;   // one joiner at a time; the others wait for it
  std::jthread thread;  // guarded by join_mu
};

Loop::Loop() = default;
Loop::Loop(std::unique_ptr<State> state) : state_(std::move(state)) {}
Loop::Loop(Loop&& other) noexcept = default;

Loop& Loop::operator=(Loop&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Loop::~Loop() {
  if (!state_) return;
  if (std::this_thread::get_id() == state_->id) {
    // Destroyed by its own body: the thread outlives this object and ends on
    // its own; the body's closure lives in the thread, not here.
    state_->stop.request_stop();
    state_->thread.detach();
    return;
  }
  Close();
}

void Loop::RequestStop() {
  if (state_) state_->stop.request_stop();
}

void Loop::Close() {
  if (!state_) return;
  state_->stop.request_stop();
  if (std::this_thread::get_id() == state_->id) return;
  std::lock_guard lock(state_->join_mu);
  if (state_->thread.joinable()) state_->thread.join();
}

bool Loop::Running() const {
  if (!state_) return false;
  std::lock_guard lock(state_->join_mu);
  return state_->thread.joinable();
}

Loop StartLoop(std::function<void(std::stop_token)> body) {
  auto state = std::make_unique<Loop::State>();
  state->thread = std::jthread(std::move(body));
  state->stop = state->thread.get_stop_source();
  state->id = state->thread.get_id();
  return Loop(std::move(state));
}

Loop StartPeriodicLoop(Clock& clock, std::chrono::nanoseconds interval,
                       std::function<void()> tick) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::milliseconds(1);
  return StartLoop([&clock, interval, tick = std::move(tick)](std::stop_token st) {
    Clock::MonoTime next = clock.Monotonic() + interval;
    while (!st.stop_requested()) {
      if (!clock.SleepFor(next - clock.Monotonic(), st)) return;
      tick();
      const Clock::MonoTime now = clock.Monotonic();
      next += interval;
      if (next <= now) next += ((now - next) / interval + 1) * interval;
    }
  });
}

}  // namespace qv
