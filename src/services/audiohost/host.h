// The audio host of one approval that carries "audio": owns the worker,
// decides from the operators' requests, the off switch of the person at the
// computer, the session gate and the worker's reports whether capture runs,
// pumps the encoded frames to the newest connected peer that asked for
// audio, and tells every interested peer the audio state.
//
// Threads: a run task (starts and stops capture, applies the worker's
// events, re-reads the gate every second, publishes) and a pump task (takes
// frames). Peers call their bindings from their own tasks; timers run on the
// clock's. Sinks and the status callback are called outside the host's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "services/audiohost/contracts.h"
#include "services/audiohost/gate.h"
#include "services/audiohost/worker.h"

namespace qv::audiohost {

struct Status {
  bool granted = false;    // the host is open
  bool capturing = false;  // capture runs and the worker reports "capturing"
  bool paused = false;     // enabled once, not capturing now
  bool off = false;        // turned off by the person at the computer
  bool operator==(const Status&) const = default;
};

inline constexpr std::chrono::seconds kDefaultIdleClose{5};

struct HostOptions {
  std::unique_ptr<Worker> worker{};  // null: the supervisor with default options
  std::shared_ptr<Gate> gate{};      // null: an active StaticGate
  bool off = false;
  std::function<void(Status)> on_status{};
  std::function<void(const std::string&)> logf{};  // null: the process log
  std::chrono::nanoseconds idle_close{0};          // zero or negative: 5 s
  Clock* clock = nullptr;                          // null: the real clock
};

class Host final : public AudioHost, public std::enable_shared_from_this<Host> {
 public:
  static std::shared_ptr<Host> New(HostOptions options);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Status GetStatus();
  bool Off();
  // The off switch of the person at the computer; final for this host.
  void TurnOff();
  // Once; waits for the host's tasks.
  void Close();
  std::shared_ptr<AudioBinding> AttachAudio(std::shared_ptr<AudioSink> sink) override;

 private:
  class Binding;
  struct Effective {
    std::string state, reason;
  };
  explicit Host(HostOptions options);

  // Binding calls.
  void HandleControl(const std::shared_ptr<Binding>& b, std::string_view bytes);
  void SetConnected(const std::shared_ptr<Binding>& b, bool connected);
  void Detach(const std::shared_ptr<Binding>& b);
  AudioDiagnostics Diagnostics();

  void Run(std::stop_token st, Clock::MonoTime start);
  void Pump(std::stop_token st);
  void OnWorkerState(const audioworker::State& s);
  void ReadGate(bool recheck);
  void Reconcile();
  void Publish();
  void EmitStatus();
  void HandleFrame(const audioworker::Frame& f);
  void Wake();
  void OnIdleTimer(std::uint64_t id);
  void OnHandoverTimer(const std::shared_ptr<Binding>& b, std::uint64_t id);

  Effective EffectiveLocked() const;
  bool WantRunLocked() const;
  int ConnectedLocked() const;
  std::shared_ptr<Binding> CurrentLocked() const;
  void UpdateIdleLocked();
  void ArmIdleLocked();
  void ArmHandoverLocked(const std::shared_ptr<Binding>& b);
  void RetireLocked(std::unique_ptr<Timer> t);
  // Destroys retired timers; call without mu_ (a timer's destruction waits
  // for its running callback, which may take mu_).
  void DropRetired();
  void Log(const std::string& line);

  std::unique_ptr<Worker> worker_;
  std::shared_ptr<Gate> gate_;
  const std::function<void(Status)> on_status_;
  const std::function<void(const std::string&)> logf_;
  const std::chrono::nanoseconds idle_close_;
  Clock& clock_;

  // Orders the "audio_state" messages: a state is taken and sent under it,
  // so a reply computed before a newer state never reaches a peer after the
  // newer state's broadcast. Taken before mu_; only sinks are called under it.
  std::mutex send_mu_;
  std::mutex mu_;
  std::condition_variable_any cv_;                  // wakes the run task
  bool kick_ = false;                               // guarded by mu_
  bool events_pending_ = false;                     // guarded by mu_
  bool gate_changed_ = false;                       // guarded by mu_
  bool close_started_ = false;                      // guarded by mu_
  bool enabled_ = false;                            // guarded by mu_
  bool ever_enabled_ = false;                       // guarded by mu_
  bool idle_closed_ = false;                        // guarded by mu_
  bool off_ = false;                                // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
  GateState gate_state_;                            // guarded by mu_
  bool running_ = false;                            // guarded by mu_ (changed by the run task only)
  audioworker::StateChange worker_state_;           // guarded by mu_
  bool failed_ = false;                             // guarded by mu_
  std::string unsupported_;                         // guarded by mu_
  std::set<std::shared_ptr<Binding>> bindings_;     // guarded by mu_
  std::uint64_t connect_seq_ = 0, attach_seq_ = 0;  // guarded by mu_
  std::unique_ptr<Timer> idle_timer_;               // guarded by mu_
  std::uint64_t idle_id_ = 0, timer_seq_ = 0;       // guarded by mu_
  std::vector<std::unique_ptr<Timer>> retired_;     // guarded by mu_
  Status status_;                                   // guarded by mu_
  std::uint64_t packets_ = 0, bytes_ = 0, write_errs_ = 0, dropped_ = 0;  // guarded by mu_

  std::jthread run_;
  std::jthread pump_;
};

}  // namespace qv::audiohost
