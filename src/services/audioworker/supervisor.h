// The audio worker supervisor: launches the worker program, proves with a
// challenge that the process on the pipes is the one it started, sends the
// start settings and loss hints, watches it with pings, restarts it at most
// three times over its whole life, places its frames on one continuous 48 kHz
// timeline across restarts, and reports the worker's state as events.
//
// Thread-safe. Each Start runs one supervision thread; each worker run adds a
// reader and a waiter thread. The supervisor's lock is never held while
// waiting on a queue, a pipe or a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "services/audio/drop_queue.h"
#include "services/audioworker/protocol.h"
#include "services/audioworker/timeline.h"

namespace qv::audioworker {

struct DeviceInfo {
  std::string mix_format;
  int sample_rate = 0;
  int channels = 0;
};

// The worker's state as it reports it.
struct StateChange {
  std::string state{};
  std::string reason{};
  std::uint32_t hresult = 0;
  DeviceInfo device{};
  int reopens = 0;
};

// One supervisor event: a state with the run it concerns and the restarts.
struct State {
  StateChange change{};
  std::uint32_t worker = 0;
  int restarts = 0;
};
std::string StateJson(const State& s);

struct Stats {
  std::uint64_t frames_encoded = 0, frames_silent = 0, frames_dtx = 0;
  std::uint64_t samples_captured = 0, samples_filled = 0;
  std::uint64_t chunks_dropped = 0, chunks_aged = 0, pipe_dropped = 0, bytes_encoded = 0;
  std::uint32_t encode_us_p95 = 0;
  int reopens = 0;
};

// A zero or negative value takes the default.
struct Timing {
  std::chrono::nanoseconds handshake{0};       // 5 s
  std::chrono::nanoseconds heartbeat{0};       // 5 s
  std::chrono::nanoseconds ping{0};            // 1 s
  std::chrono::nanoseconds restart_delay{0};   // 500 ms
  std::chrono::nanoseconds shutdown_grace{0};  // 1 s
};

// A started worker. Kill of an ended process succeeds; Wait blocks until it
// exits and answers its exit status, -1 for a signal or an unknown status.
class WorkerProcess {
 public:
  virtual ~WorkerProcess() = default;
  virtual pid_t Pid() const = 0;
  virtual Result<void> Kill() = 0;
  virtual int Wait() = 0;
};

struct Launched {
  std::unique_ptr<WorkerProcess> process;
  UniqueFd from_worker;  // we read
  UniqueFd to_worker;    // we write
};
using LaunchFunc = std::function<Result<Launched>()>;

// Starts `exe` with `args` (after argv[0]) and the agent's environment, the
// read end of the host-to-worker pipe as descriptor 3 and the write end of
// the worker-to-host pipe as descriptor 4, every other descriptor closed.
Result<Launched> LaunchWorker(const std::string& exe, const std::vector<std::string>& args);

struct Options {
  std::string exe;                               // empty: this program's own executable
  std::function<void(const std::string&)> logf;  // none: lines are dropped
  Timing timing;
  LaunchFunc launch;                        // none: LaunchWorker(exe, HandleArgs(3, 4))
  std::function<Result<void>()> supported;  // none: Supported()
  Clock* clock = nullptr;                   // the system clock
  // Called after each event is queued, outside the supervisor's lock, so an
  // owner can wake its loop instead of polling WaitEvent.
  std::function<void()> on_event;
};

// "audioworker: failed after restarts", "audioworker: closed"
const Error& ErrFailedAfterRestarts();
const Error& ErrClosed();

class Supervisor {
 public:
  explicit Supervisor(Options options);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  Result<void> Start(std::string_view profile);
  // Ends supervision and waits until the current worker is gone.
  void Stop();
  // Ends supervision for good and closes the frame queue.
  void Close();

  // The newest events (at most 32), oldest first; taken out.
  std::vector<State> TakeEvents();
  // Waits at most `bound` (real time) until an event is queued.
  bool WaitEvent(std::chrono::milliseconds bound);

  std::optional<Frame> TryFrame() { return frames_.TryPop(); }
  std::optional<Frame> NextFrame(std::stop_token st) { return frames_.Pop(std::move(st)); }
  std::uint64_t Dropped() const { return frames_.Dropped(); }
  std::pair<Stats, int> GetStats();
  pid_t WorkerPid();
  void SetLossPercent(int percent);

 private:
  struct Run;

  void Supervise(std::stop_token st);
  std::string RunOnce(std::uint32_t gen, std::stop_token st);
  std::string Stream(Run& run, std::uint32_t gen, std::stop_token st);
  void Publish(State s);
  void Log(const std::string& line);
  std::int64_t ContinuityOffset(const Frame& f, Clock::WallTime at);
  void Deliver(Frame f, Clock::WallTime at, std::int64_t offset);

  const Options opts_;
  const Timing timing_;
  Clock& clock_;
  audio::DropQueue<Frame> frames_;

  std::mutex mu_;
  std::condition_variable_any events_cv_;
  std::deque<State> events_;
  std::string profile_;
  int loss_pct_ = 0;
  std::optional<int> loss_hint_;  // one slot, taken by the run
  bool running_ = false;
  bool failed_ = false;
  bool closed_ = false;
  int restarts_ = 0;
  std::uint32_t gen_ = 0;
  Stats stats_;
  pid_t pid_ = 0;
  Timeline timeline_;                   // never reset, not even by Stop and Start
  std::jthread task_;                   // the current supervision
  std::shared_ptr<bool> done_;          // set when the supervision ended (under mu_)
  std::condition_variable_any run_cv_;  // loss hints, stop and supervision ends
};

}  // namespace qv::audioworker
