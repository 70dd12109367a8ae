// The agent's side of a GPU pipeline child: StartHost launches the child with
// pipes, sends Start and waits for Ready; the Host then serves one frame per
// Next, forwards bitrate changes and keyframe requests, relays the child's
// error output into the log, and stops, kills and reaps the child.
//
// Three tasks run beside the Host's callers: the standard-output reader (the
// only reader of the child's answers), the error-output relay, and the waiter
// (the only one to reap the child, once both readers have ended). Next,
// SetBitrate, RequestKeyframe and Close are serialised by one lock, so at
// most one request is outstanding; Ready, PID and Exited take no lock.
//
// The first failure (write error, read error, timeout, an Error answer, a
// protocol error) kills the child and is returned by every later request. A
// Geometry answer ends the pipeline with the child still running: later
// requests return ErrGPUPipeEnded and Close still stops it politely.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/done_signal.h"
#include "core/error.h"
#include "video/gpupipe/child_process.h"
#include "video/gpupipe/protocol.h"
#include "video/gpupipe/stream.h"

namespace qv::gpupipe {

// The argument that makes this program act as a GPU pipeline child.
inline constexpr std::string_view kChildArg = "--quorvane-gpu-pipeline-child";

inline constexpr std::chrono::nanoseconds kDefaultStartupTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kDefaultStepTimeout = std::chrono::milliseconds(2500);
inline constexpr std::chrono::nanoseconds kDefaultCloseTimeout = std::chrono::seconds(3);

// Receives one finished log line (without a newline).
using LogFunc = std::function<void(std::string_view line)>;

struct HostOptions {
  std::string program;                          // absolute path of the child; required
  std::vector<std::string> args;                // empty: the single kChildArg
  std::vector<std::string> env;                 // NAME=value entries; empty: ours
  StartRequest start;                           // validated by StartHost
  std::chrono::nanoseconds startup_timeout{0};  // until Ready; 0: 10 s
  std::chrono::nanoseconds step_timeout{0};     // added to each Next's wait; 0: 2.5 s
  std::chrono::nanoseconds close_timeout{0};    // for the Stop answer and each exit wait; 0: 3 s
  LogFunc logf;                                 // empty: the process log
  Clock* clock = nullptr;                       // null: the real clock
};

// The options with every default filled in.
HostOptions WithDefaults(HostOptions opts);

class Host;

// Launches the child and waits for its Ready. A failed start returns no host
// and leaves no process behind.
Result<std::unique_ptr<Host>> StartHost(HostOptions opts);

class Host {
 public:
  // Kills a child that Close did not stop, and joins the tasks.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Asks for the next picture and waits up to its wait plus the step timeout.
  Result<Reply> Next(const NextRequest& req);
  // Sends a new target bitrate (100 to 200000 kbit/s); no answer is awaited.
  Result<void> SetBitrate(std::uint32_t kbps);
  // Asks for a keyframe; no answer is awaited.
  Result<void> RequestKeyframe();
  // Stops the child (politely unless the host has failed), reaps it and
  // returns the same result on every call.
  Result<void> Close();

  const gpupipe::Ready& Ready() const { return ready_; }
  pid_t PID() const { return child_ ? child_->pid() : 0; }
  // True once the child has been reaped.
  bool Exited() const { return wait_done_.IsClosed(); }
  // The options in force, defaults applied.
  const HostOptions& Options() const { return opts_; }

 private:
  friend Result<std::unique_ptr<Host>> StartHost(HostOptions opts);

  // One message from the reader, or the read error that ended it.
  struct Inbound {
    Header header;
    std::vector<std::uint8_t> payload;
    std::optional<Error> error;
  };

  Host(HostOptions opts, std::unique_ptr<ChildProcess> child);

  void StartTasks();
  void ReadLoop();
  void RelayStderr();
  void WaitForChild();

  Result<void> Write(std::uint16_t type, std::uint32_t seq, std::span<const std::uint8_t> payload);
  Result<Inbound> Receive(std::chrono::nanoseconds d, const Error& timeout_err);
  Error ReportedError(Error err);
  Result<void> Control(std::uint16_t type, std::span<const std::uint8_t> payload);
  Error FailLocked(Error err);
  void Kill();
  void StopHelpers();
  void AbortStartup();
  void SetLimit(std::int64_t limit);

  const HostOptions opts_;
  Clock& clock_;
  const std::unique_ptr<ChildProcess> child_;
  gpupipe::Ready ready_;  // written once, before StartHost returns the host

  ReadCanceller canceller_;

  // The reader's hand-off: `in` holds at most one message, `limit` the one
  // payload limit the reader switches to after Ready, `stop` ends the
  // hand-off (the Go-style `done`).
  std::mutex in_mu_;
  std::condition_variable_any in_cv_;
  std::optional<Inbound> in_;          // guarded by in_mu_
  std::optional<std::int64_t> limit_;  // guarded by in_mu_
  bool stop_ = false;                  // guarded by in_mu_

  DoneSignal out_done_;
  DoneSignal err_done_;
  DoneSignal wait_done_;

  // Serialises requests; lock order: close_mu_, then mu_, then in_mu_.
  std::mutex mu_;
  std::uint32_t seq_ = 0;        // guarded by mu_: the last request's number
  std::optional<Error> failed_;  // guarded by mu_: the first failure

  std::mutex close_mu_;
  std::optional<Result<void>> close_result_;  // guarded by close_mu_

  std::jthread reader_;
  std::jthread relay_;
  std::jthread waiter_;
};

}  // namespace qv::gpupipe
