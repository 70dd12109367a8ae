// Long-lived loops on their own threads, stopped by their owner.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace qv {

class Clock;

// Owns one thread running a loop body (a ticker, a poller, a read loop) and
// stops it: Close requests stop through the body's std::stop_token and joins.
// Every wait in a body must be interruptible by that token (Clock::SleepFor,
// Clock::WaitFor, condition_variable_any with the token, or a stop_callback
// that unblocks a read), which is what makes a loop end within one tick of
// Close.
//
// Close is idempotent and may be called from any thread, several at once; each
// returns once the thread has ended. From the loop's own thread, Close and the
// destructor only request stop (a thread cannot join itself); the thread then
// ends when the body returns. A default-constructed Loop owns nothing.
class Loop {
 public:
  Loop();
  Loop(Loop&& other) noexcept;
  Loop& operator=(Loop&& other) noexcept;  // closes the loop it held
  ~Loop();

  void Close();

  // Asks the body to stop without waiting for it.
  void RequestStop();

  // True when this loop has a thread that has not been joined.
  bool Running() const;

 private:
  struct State;
  explicit Loop(std::unique_ptr<State> state);
  friend Loop StartLoop(std::function<void(std::stop_token)> body);

  std::unique_ptr<State> state_;
};

// Starts body on a new thread; body should return soon after its token is
// stopped.
Loop StartLoop(std::function<void(std::stop_token)> body);

// Calls tick every `interval` of monotonic time on `clock`, the first call one
// interval after the start, like a ticker. Intervals keep their phase: when a
// tick runs long, the ticks it overran are skipped, not run back to back. A
// non-positive interval is taken as one millisecond. `clock` must outlive the
// loop.
Loop StartPeriodicLoop(Clock& clock, std::chrono::nanoseconds interval, std::function<void()> tick);

}  // namespace qv
