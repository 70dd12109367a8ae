#include "platform/capture/x11_capture_backend.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <stop_token>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/done_signal.h"
#include "core/log.h"
#include "platform/capture/frame_store.h"
#include "platform/capture/x11_connection.h"
#include "platform/capture/x11_grabber.h"
#include "platform/capture/x11_interrupter.h"

namespace qv::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// After this long without a new frame the worker stops ticking at the full
// rate and only looks at the cursor every kIdlePoll (screen changes still
// wake it through their damage events).
constexpr auto kIdleAfter = std::chrono::seconds(1);
constexpr auto kIdlePoll = std::chrono::milliseconds(100);

constexpr std::string_view kStoppedAnswering = "the X server stopped answering";

// What the session and its worker share; lives as long as either of them,
// so a worker left behind on a hung server never touches freed memory.
struct Core {
  enum class Start { kPending, kStarted, kFailed };

  Core() : wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Core() {
    if (wake_fd >= 0) close(wake_fd);
  }

  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd, &one, sizeof(one));
  }

  void FinishStart(Start result, std::string error = {}, int w = 0, int h = 0) {
    {
      std::lock_guard lock(mu);
      start = result;
      start_error = std::move(error);
      width = w;
      height = h;
    }
    started.notify_all();
  }

  FrameStore store;
  XInterrupter interrupter;
  DoneSignal done;    // the worker has ended and let go of the server
  const int wake_fd;  // readable once a stop is requested
  // Steady-clock ticks at which the worker entered its current grab step;
  // 0 while it is not in one.
  std::atomic<SteadyClock::rep> busy_since{0};

  std::mutex mu;
  std::condition_variable started;
  Start start = Start::kPending;  // guarded by mu
  std::string start_error;        // guarded by mu
  int width = 0;                  // guarded by mu
  int height = 0;                 // guarded by mu
};

struct WorkerParams {
  std::string display_name;
  int monitor_index = 0;
  std::chrono::microseconds interval{};
  std::string label;
};

std::int64_t UnixMicros(SteadyClock::time_point at) {
  const auto wall = std::chrono::system_clock::now() - (SteadyClock::now() - at);
  return std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
}

void StoreGrab(FrameStore& store, X11Grabber& grabber, SteadyClock::time_point grabbed) {
  store.StoreWith(
      grabber.width(), grabber.height(),
      [&](std::span<std::uint8_t> dst) { grabber.ComposeInto(dst); }, UnixMicros(grabbed));
}

enum class Woken { kStop, kServer, kTimeout };

// Waits until `deadline` for a stop request or, when `x_fd` is not -1, for
// the server to send something.
Woken WaitUntil(const Core& core, int x_fd, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return Woken::kTimeout;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                     static_cast<long>(ns % 1'000'000'000)};
    pollfd fds[2] = {{core.wake_fd, POLLIN, 0}, {x_fd, POLLIN, 0}};
    const int n = ppoll(fds, x_fd >= 0 ? 2 : 1, &timeout, nullptr);
    if (n < 0 && errno != EINTR) return Woken::kStop;  // cannot wait: end rather than spin
    if (n <= 0) continue;
    if (fds[0].revents != 0) return Woken::kStop;
    if (fds[1].revents != 0) return Woken::kServer;
  }
}

// The grab loop. A damage event wakes it at once, so a change is grabbed
// as soon as the server reports it rather than at the next tick; grabs stay
// at least `interval` apart (the rate cap). While the screen changes it also
// steps every `interval` to follow the cursor, which sends no events; after
// a still second only every kIdlePoll. Ends on a stop request or when the
// stream ends.
void RunLoop(const std::stop_token& stop, Core& core, X11Grabber& grabber, int x_fd,
             std::chrono::microseconds interval) {
  auto last_grab = SteadyClock::now();
  auto last_change = last_grab;
  while (!stop.stop_requested()) {
    const auto started = SteadyClock::now();
    core.busy_since.store(std::max<SteadyClock::rep>(1, started.time_since_epoch().count()),
                          std::memory_order_relaxed);
    auto step = grabber.Step();
    core.busy_since.store(0, std::memory_order_relaxed);
    if (!step) {
      core.store.Stop(step.error().Text());
      return;
    }
    if (*step == X11Grabber::Change::kNewFrame) {
      StoreGrab(core.store, grabber, started);
      last_change = last_grab = started;
    }
    const auto look =
        started + (started - last_change < kIdleAfter
                       ? std::chrono::duration_cast<SteadyClock::duration>(interval)
                       : std::chrono::duration_cast<SteadyClock::duration>(kIdlePoll));
    Woken woken = grabber.HasQueuedEvents() ? Woken::kServer : WaitUntil(core, x_fd, look);
    if (woken == Woken::kStop) return;
    // An event right after a grab waits out the rate cap; the step after
    // it reads every event that came meanwhile. Events that grab nothing
    // (damage on another monitor) still leave a quarter interval between
    // steps, so they cannot spin the worker.
    if (woken == Woken::kServer &&
        WaitUntil(core, -1, std::max(last_grab + interval, started + interval / 4)) ==
            Woken::kStop) {
      return;
    }
  }
}

// The sample worker: all of one capture's X traffic, from opening the
// connection to closing it.
void RunWorker(const std::stop_token& stop, const std::shared_ptr<Core>& core,
               const WorkerParams& params) {
  BlockSigpipeOnThisThread();
  // Thread names hold 15 characters; the label's tail is the telling part.
  const std::string& label = params.label;
  const std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
  std::stop_callback wake_on_stop(stop, [&core] { core->Wake(); });

  auto connection = XConnection::Open(params.display_name);
  if (!connection) {
    core->FinishStart(Core::Start::kFailed,
                      "screen_capture_content_error: " + connection.error().Text());
    core->done.Close();
    return;
  }
  if (!core->interrupter.Arm((*connection)->fd())) {
    // The owner gave up while the server was silent; it reads nothing more.
    core->FinishStart(Core::Start::kFailed, "screen_capture_timeout: the capture was given up");
    connection->reset();
    core->done.Close();
    return;
  }
  {
    auto grabber = X11Grabber::Create(**connection, params.monitor_index);
    if (!grabber) {
      core->FinishStart(Core::Start::kFailed, grabber.error().Text());
    } else if (auto first = (*grabber)->Step(); !first) {
      // The first grab belongs to the start, so a start that cannot read
      // the screen fails as a start.
      core->FinishStart(Core::Start::kFailed,
                        "screen_capture_start_error: " + first.error().Text());
    } else {
      StoreGrab(core->store, **grabber, SteadyClock::now());
      core->FinishStart(Core::Start::kStarted, {}, (*grabber)->width(), (*grabber)->height());
      RunLoop(stop, *core, **grabber, (*connection)->fd(), params.interval);
    }
  }  // the grabber detaches its shared memory while the connection lives
  connection->reset();
  core->done.Close();
}

// Stops the worker and waits for it at most `bound`: half of it for a
// polite end, then the connection is shut down so that a request blocked
// on a silent server fails. A worker that still does not end is left
// behind (it holds only the shared core). Returns whether it ended.
bool EndWorker(std::jthread& worker, Core& core, std::chrono::milliseconds bound) {
  worker.request_stop();
  const auto polite = bound / 2;
  if (!core.done.WaitFor(RealClock(), polite)) {
    log::Printf(
        "[CAPTURE] X server did not answer within %d ms while closing the capture; "
        "shutting its connection down",
        polite.count());
    core.interrupter.Interrupt();
    if (!core.done.WaitFor(RealClock(), bound - polite)) {
      log::Printf(
          "[CAPTURE] capture worker did not end after its connection was shut down; "
          "left behind");
      worker.detach();
      return false;
    }
  }
  worker.join();
  return true;
}

class X11CaptureSession final : public CaptureSession {
 public:
  X11CaptureSession(std::shared_ptr<Core> core, std::jthread worker, X11CaptureTimeouts timeouts)
      : core_(std::move(core)), worker_(std::move(worker)), timeouts_(timeouts) {}

  ~X11CaptureSession() override { EndWorker(worker_, *core_, timeouts_.close); }

  int ReadFrame(std::span<std::uint8_t> dst, bool force_copy, FrameReadout& out,
                std::span<char> error) override {
    const SteadyClock::rep since = core_->busy_since.load(std::memory_order_relaxed);
    if (since != 0 &&
        SteadyClock::now() - SteadyClock::time_point(SteadyClock::duration(since)) >
            timeouts_.reply &&
        !core_->interrupter.interrupted()) {
      // The stop reason goes in before the connection is broken, so the
      // worker's own "closed the connection" does not replace it.
      core_->store.Stop(kStoppedAnswering);
      log::Printf("[CAPTURE] X server did not answer within %d ms; capture stopped",
                  timeouts_.reply.count());
      core_->interrupter.Interrupt();
    }
    return core_->store.Read(dst, force_copy, out, error);
  }

  void SetFrameListener(FrameListener listener) override {
    core_->store.SetListener(std::move(listener));
  }

 private:
  std::shared_ptr<Core> core_;
  std::jthread worker_;
  const X11CaptureTimeouts timeouts_;
};

}  // namespace

X11CaptureBackend::X11CaptureBackend(std::string display_name, X11CaptureTimeouts timeouts)
    : display_name_(std::move(display_name)), timeouts_(timeouts) {}

std::unique_ptr<CaptureSession> X11CaptureBackend::CreateCapture(int display_index, int fps,
                                                                 int& width, int& height,
                                                                 std::span<char> error) {
  WorkerParams params;
  params.display_name = display_name_;
  params.monitor_index = display_index;
  params.interval = std::chrono::microseconds(1'000'000 / ClampCaptureRate(fps));
  {
    std::lock_guard lock(mu_);
    params.label = sample_label_;
  }
  auto core = std::make_shared<Core>();
  std::jthread worker;
  if (core->wake_fd >= 0) {
    try {
      worker = std::jthread([core, params = std::move(params), token = XThreadToken()](
                                std::stop_token stop) { RunWorker(stop, core, params); });
    } catch (const std::system_error&) {
    }
  }
  if (!worker.joinable()) {
    WriteErrorText(error, "out_of_memory: could not create the capture callback queue");
    return nullptr;
  }

  std::unique_lock lock(core->mu);
  if (!core->started.wait_for(lock, timeouts_.start,
                              [&] { return core->start != Core::Start::kPending; })) {
    lock.unlock();
    log::Printf("[CAPTURE] X server did not answer within %d ms while starting the capture",
                timeouts_.start.count());
    core->interrupter.Interrupt();
    worker.request_stop();
    worker.detach();  // it may still be inside XOpenDisplay; it ends when the server answers
    WriteErrorText(error, "screen_capture_timeout: ScreenCaptureKit did not start capture");
    return nullptr;
  }
  if (core->start == Core::Start::kFailed) {
    const std::string text = core->start_error;
    lock.unlock();
    EndWorker(worker, *core, timeouts_.close);
    WriteErrorText(error, text);
    return nullptr;
  }
  width = core->width;
  height = core->height;
  lock.unlock();
  return std::make_unique<X11CaptureSession>(std::move(core), std::move(worker), timeouts_);
}

void X11CaptureBackend::SetQueueLabels(std::string_view exclusion_label,
                                       std::string_view sample_label) {
  std::lock_guard lock(mu_);
  exclusion_label_ = std::string(exclusion_label.substr(0, 255));
  sample_label_ = std::string(sample_label.substr(0, 255));
}

void X11CaptureBackend::SetExcludedWindows(std::span<const std::uint32_t> window_ids) {
  std::set<std::uint32_t> next(window_ids.begin(), window_ids.end());
  std::lock_guard lock(mu_);
  if (next != excluded_) {
    excluded_ = std::move(next);
    ++generation_;
  }
}

std::uint64_t X11CaptureBackend::exclusion_generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

}  // namespace qv::platform
