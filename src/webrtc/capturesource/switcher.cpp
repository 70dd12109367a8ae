#include "webrtc/capturesource/switcher.h"

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"

namespace qv::webrtc::capturesource {

const Error& ErrIncarnationNotReady() {
  static const Error e = Error::New("desktopbroker: desktop incarnation is not ready");
  return e;
}
const Error& ErrStaleDesktopState() {
  static const Error e = Error::New("desktopbroker: stale or malformed desktop state");
  return e;
}
const Error& ErrServiceBusy() {
  static const Error e = Error::New("desktopbroker: service is serving another Quorvane session");
  return e;
}

namespace {

bool Retryable(const Error& err) {
  return Is(err, ErrIncarnationNotReady()) || Is(err, ErrStaleDesktopState());
}

std::string StringField(const json::Value& msg, const char* key) {
  if (!msg.is_object()) return {};
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// One first-frame check's meeting point with its worker: the worker's
// progress and its one result. Shared, since the worker may outlive a
// check that timed out.
struct CaptureSourceSwitcher::Preflight {
  std::mutex mu;
  std::condition_variable_any cv;
  std::uint64_t progress = 0;          // guarded by mu
  std::optional<Result<void>> result;  // guarded by mu
  bool done = false;                   // guarded by mu
};

CaptureSourceSwitcher::CaptureSourceSwitcher(SwitcherEnv env)
    : env_(std::move(env)), clock_(env_.clock != nullptr ? *env_.clock : RealClock()) {
  if (!env_.local) env_.local = std::make_shared<LocalDesktopBackend>();
  service_unavailable_ = env_.service_unavailable;
  service_busy_ = env_.service_busy;
}

CaptureSourceSwitcher::~CaptureSourceSwitcher() {
  Close();
  // A task that closed the switcher from inside was not joined: wait until
  // it is past its last use of the switcher.
  std::unique_lock lock(queue_mu_);
  task_cv_.wait(lock, [&] { return !switching_; });
}

void CaptureSourceSwitcher::Close() {
  std::jthread task;
  {
    std::lock_guard lock(queue_mu_);
    closed_ = true;
    queued_.reset();
    task = std::move(task_);
  }
  // A callback of the switch (a commit that closes the peer) may close it
  // from the switch task itself, which then ends on its own.
  if (task.joinable() && task.get_id() == std::this_thread::get_id()) task.detach();
  task = {};  // waits for the switch in progress
  std::vector<std::pair<std::shared_ptr<Preflight>, std::jthread>> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers = std::move(workers_);
  }
  workers.clear();  // stops their retries and waits
}

bool CaptureSourceSwitcher::Closed() const {
  {
    std::lock_guard lock(queue_mu_);
    if (closed_) return true;
  }
  return env_.closed && env_.closed();
}

std::string CaptureSourceSwitcher::EffectiveSource() const {
  const auto configured = secureswitch::NormalizeKind(env_.configured);
  if (configured == "session") return "session";
  return env_.backend ? BackendKind(*env_.backend) : "service";
}

CaptureSourceFacts CaptureSourceSwitcher::Facts() const {
  return env_.facts ? env_.facts() : CaptureSourceFacts{};
}

bool CaptureSourceSwitcher::ConsoleOffered() const {
  if (!env_.sources_v1 || !env_.backend || !env_.console_v1) return false;
  const auto facts = Facts();
  return facts.known && facts.protocol != 0;
}

void CaptureSourceSwitcher::SetSourceFailing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

SourceFlags CaptureSourceSwitcher::Flags() const {
  std::lock_guard lock(mu_);
  return {.failing = failing_,
          .service_unavailable = service_unavailable_,
          .service_busy = service_busy_};
}

void CaptureSourceSwitcher::SendState(const MessageSender& send) {
  if (!Offered()) return;
  const MessageSender& out = send ? send : env_.send_reliable;
  if (!out) return;
  const auto effective = EffectiveSource();
  const auto states = ComputeSourceStates(effective, Flags(), Facts(), ConsoleOffered());
  if (auto ok = out(CaptureSourceStateMessage(effective, states)); !ok) {
    log::Printf("[CAPTURE] capture_source_state send failed: %v", ok.error());
  }
}

void CaptureSourceSwitcher::SendResult(const CaptureSourceResult& result) {
  if (!Offered() || !env_.send_reliable) return;
  if (auto ok = env_.send_reliable(CaptureSourceResultMessage(result)); !ok) {
    log::Printf("[CAPTURE] capture_source_result send failed: %v", ok.error());
  }
}

void CaptureSourceSwitcher::HandleSelect(const json::Value& msg) {
  Request req{.request_id = StringField(msg, "request_id"), .target = StringField(msg, "source")};
  if (req.request_id.empty()) return;
  if (!IsCaptureSourceKind(req.target)) {
    log::Printf("[CAPTURE] source switch rejected target=%q reason=unsupported", req.target);
    SendResult({.request_id = req.request_id, .source = req.target, .error = "unsupported"});
    return;
  }
  req.automatic = env_.secure ? env_.secure->ClassifySelect(req.target) : false;
  log::Printf("[CAPTURE] source switch requested target=%s auto=%t", req.target, req.automatic);

  std::optional<Request> displaced;
  std::jthread finished;
  {
    std::lock_guard lock(queue_mu_);
    if (closed_) return;
    if (switching_) {
      log::Printf("[CAPTURE] source switch queued target=%s", req.target);
      displaced = std::exchange(queued_, std::move(req));
    } else {
      switching_ = true;
      // The last task cleared the flag on its way out; it is ending now.
      finished = std::move(task_);
      task_ = std::jthread([this, first = std::move(req)] { RunTask(first); });
    }
  }
  if (displaced) {
    log::Printf("[CAPTURE] source switch superseded target=%s", displaced->target);
    if (env_.secure) env_.secure->Settle(displaced->target, displaced->automatic, false);
    if (!Closed()) {
      SendResult(
          {.request_id = displaced->request_id, .source = displaced->target, .error = "busy"});
    }
  }
}

void CaptureSourceSwitcher::RunTask(Request first) {
  Request req = std::move(first);
  for (;;) {
    RunSwitch(req);
    const bool peer_closed = env_.closed && env_.closed();
    std::lock_guard lock(queue_mu_);
    if (!queued_ || closed_ || peer_closed) {
      queued_.reset();
      switching_ = false;
      task_cv_.notify_all();
      return;
    }
    req = std::move(*queued_);
    queued_.reset();
  }
}

void CaptureSourceSwitcher::RunSwitch(const Request& req) {
  auto result = Evaluate(req);
  if (env_.secure) {
    env_.secure->Settle(req.target, req.automatic, result.accepted);
    if (!req.automatic && result.accepted && !result.restart_media && req.target == "session" &&
        env_.retry_fast_path) {
      env_.retry_fast_path();
    }
  }
  if (result.accepted) {
    log::Printf("[CAPTURE] source switch applied from=%s to=%s restart_media=%t", EffectiveSource(),
                req.target, result.restart_media);
    if (req.target == "console") {
      const auto facts = Facts();
      log::Printf("[CAPTURE] console source switch approved console_user=%q other_user=%t",
                  facts.console_user, facts.console_other_user);
    }
  } else {
    log::Printf("[CAPTURE] source switch rejected target=%s reason=%s restart_media=%t", req.target,
                result.error, result.restart_media);
  }
  if (result.restart_media) media_replaced_ = true;
  if (Closed()) return;
  SendResult(result);
  bool waiting = false;
  {
    std::lock_guard lock(queue_mu_);
    waiting = queued_.has_value();
  }
  if (!result.restart_media && !waiting) SendState();
}

CaptureSourceResult CaptureSourceSwitcher::Evaluate(const Request& req) {
  CaptureSourceResult refused{.request_id = req.request_id, .source = req.target};
  auto refuse = [&](std::string reason, bool restart = false) {
    refused.error = std::move(reason);
    refused.restart_media = restart;
    return refused;
  };
  auto abort = [&] {
    if (req.target != "session" && env_.abort) env_.abort(req.target);
  };

  if (!Offered()) return refuse("unsupported");
  if (env_.authorized && !env_.authorized()) return refuse("busy");
  const auto facts = Facts();
  if (req.target == "console") {
    if (!ConsoleOffered()) return refuse("unsupported");
    if (!facts.admin) return refuse("admin_required");
    if (!facts.console_known) return refuse("console_unavailable");
  }
  if (req.target == "session" && facts.known) {
    if (facts.locked) return refuse("locked");
    if (facts.Disconnected()) return refuse("session_unavailable");
  }
  const auto effective = EffectiveSource();
  const bool restart_on_refusal =
      effective != req.target && effective != "session" && req.target != "session";

  if (auto ok = PreflightTarget(req.target); !ok) {
    log::Printf("[CAPTURE] source preflight %s failed: %v", req.target, ok.error());
    abort();
    std::string reason;
    if (req.target == "console") {
      reason = "console_unavailable";
    } else if (req.target == "session") {
      reason = "session_unavailable";
    } else {
      reason = Is(ok.error(), ErrServiceBusy()) ? "service_busy" : "service_unavailable";
      std::lock_guard lock(mu_);
      if (service_unavailable_ && effective == "service") {
        service_busy_ = reason == "service_busy";
      }
    }
    return refuse(reason, restart_on_refusal || media_replaced_.load());
  }
  if (Closed()) {
    abort();
    return refuse("busy");
  }
  if (!env_.commit || !env_.commit(req.target)) {
    abort();
    return refuse("busy", restart_on_refusal || media_replaced_.load());
  }
  const auto flags = Flags();
  const bool service_recovery = req.target == "service" && effective == "service" &&
                                (flags.service_unavailable || flags.failing);
  return {.request_id = req.request_id,
          .source = req.target,
          .accepted = true,
          .restart_media = req.target != effective || service_recovery || retarget_fenced_.load() ||
                           media_replaced_.load()};
}

Result<void> CaptureSourceSwitcher::PreflightTarget(const std::string& kind) {
  std::shared_ptr<DesktopBackend> backend = env_.prepare ? env_.prepare(kind) : nullptr;
  if (!backend && kind != "session") backend = env_.backend;
  if (!backend) backend = env_.local;
  if (kind != "session") {
    const auto target = BackendKind(*backend);
    if (target != kind) {
      return Fail(Error::New(Sprintf("prepared backend target is %s, want %s", target, kind)));
    }
  }
  return PreflightFirstFrame(backend, PrimaryPreflightConfig(*backend));
}

video::CaptureConfig CaptureSourceSwitcher::PrimaryPreflightConfig(DesktopBackend& backend) const {
  video::CaptureConfig cfg{.fps = 60, .quality = 60};
  std::optional<video::MonitorInfo> monitor;
  if (auto listed = backend.EnumerateMonitors(); listed && !listed->empty()) {
    monitor = listed->front();
    for (const auto& m : *listed) {
      if (m.primary) {
        monitor = m;
        break;
      }
    }
  } else if (env_.active_monitor) {
    monitor = env_.active_monitor();
  }
  if (monitor) {
    cfg.monitor = monitor->capture_index;
    cfg.monitor_id = monitor->id;
    cfg.use_monitor_id = true;
  }
  return cfg;
}

void CaptureSourceSwitcher::ReapWorkers() {
  std::vector<std::jthread> ended;
  {
    std::lock_guard lock(workers_mu_);
    std::erase_if(workers_, [&](auto& w) {
      std::lock_guard plock(w.first->mu);
      if (!w.first->done) return false;
      ended.push_back(std::move(w.second));
      return true;
    });
  }
  // `ended` joins threads that have delivered and are returning.
}

Result<void> CaptureSourceSwitcher::PreflightFirstFrame(
    const std::shared_ptr<DesktopBackend>& backend, const video::CaptureConfig& request) {
  ReapWorkers();
  auto state = std::make_shared<Preflight>();
  const auto start = clock_.Monotonic();
  auto deliver = [state](Result<void> r) {
    std::lock_guard lock(state->mu);
    state->result = std::move(r);
    state->done = true;
    state->cv.notify_all();
  };
  std::jthread worker([this, backend, request, state, start, deliver](std::stop_token st) {
    auto capture = backend->NewCapture(request);
    if (!capture) return deliver(Fail(capture.error()));
    Result<void> last;
    for (;;) {
      auto frame = (*capture)->Capture();
      if (frame) {
        last = {};
        break;
      }
      last = Fail(frame.error());
      if (!Retryable(frame.error())) break;
      if (clock_.Monotonic() - start + kPreflightRetry > kPreflightBudget) break;
      {
        std::lock_guard lock(state->mu);
        ++state->progress;
        state->cv.notify_all();
      }
      if (!clock_.SleepFor(kPreflightRetry, st)) break;
    }
    (*capture)->Close();
    deliver(std::move(last));
  });
  {
    std::lock_guard lock(workers_mu_);
    workers_.emplace_back(state, std::move(worker));
  }

  std::unique_lock lock(state->mu);
  auto deadline = start + std::chrono::duration_cast<std::chrono::nanoseconds>(kPreflightBudget);
  std::uint64_t seen = 0;
  for (;;) {
    const auto wait = deadline - clock_.Monotonic();
    WaitFor(clock_, lock, state->cv, {}, wait,
            [&] { return state->result.has_value() || state->progress != seen; });
    if (state->result) return *state->result;
    if (state->progress != seen) {
      seen = state->progress;
      const auto used = clock_.Monotonic() - start;
      deadline = clock_.Monotonic() + (kPreflightBudget - used) + kPreflightProgressGrace;
      continue;
    }
    if (clock_.Monotonic() >= deadline) {
      return Fail(Error::New("capture source preflight timed out"));
    }
  }
}

void CaptureSourceSwitcher::NotifyRetarget(std::string_view phase) {
  if (phase != "attempting" && phase != "unavailable" && phase != "ready") return;
  if (env_.emergency_attached && env_.emergency_attached()) return;
  retarget_fenced_ = true;
  if (!Offered() || !env_.send_reliable || Closed()) return;
  if (auto ok = env_.send_reliable(CaptureSourceRetargetMessage(phase)); !ok) {
    log::Printf("[CAPTURE] capture_source_retarget send failed: %v", ok.error());
    return;
  }
  if (phase == "unavailable") SendState(env_.send_reliable);
}

bool CaptureSourceSwitcher::SessionSourceStartUsable() const {
  const auto facts = env_.own_session_facts ? env_.own_session_facts() : CaptureSourceFacts{};
  if (!facts.known) return false;
  if (env_.screen_locked && env_.screen_locked()) return false;
  return ComputeSourceStates("service", {}, facts, false).session == "ok";
}

Result<void> CaptureSourceSwitcher::SessionSourceFirstFrame() {
  return PreflightFirstFrame(env_.local, PrimaryPreflightConfig(*env_.local));
}

}  // namespace qv::webrtc::capturesource
