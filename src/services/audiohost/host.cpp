#include "services/audiohost/host.h"

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"

namespace qv::audiohost {

namespace {

constexpr std::chrono::seconds kGateRecheck{1};

}  // namespace

SupervisorWorker::SupervisorWorker(audioworker::Options options) {
  options.on_event = [l = listener_] {
    std::function<void()> fn;
    {
      std::lock_guard lock(l->mu);
      fn = l->fn;
    }
    if (fn) fn();
  };
  sup_ = std::make_unique<audioworker::Supervisor>(std::move(options));
}

void SupervisorWorker::OnEvent(std::function<void()> listener) {
  std::lock_guard lock(listener_->mu);
  listener_->fn = std::move(listener);
}

// ---- Bindings ----------------------------------------------------------------------

class Host::Binding final : public AudioBinding, public std::enable_shared_from_this<Binding> {
 public:
  // The host holds its bindings; a binding holds its host weakly, so a peer
  // that keeps its binding keeps no host alive.
  Binding(std::weak_ptr<Host> host, std::shared_ptr<AudioSink> sink)
      : host_(std::move(host)), sink_(std::move(sink)) {}

  void Detach() override {
    if (auto h = host_.lock()) h->Detach(shared_from_this());
  }
  std::optional<AudioDiagnostics> Diagnostics() override {
    if (auto h = host_.lock()) return h->Diagnostics();
    return std::nullopt;
  }
  void HandleControl(std::string_view bytes) override {
    if (auto h = host_.lock()) h->HandleControl(shared_from_this(), bytes);
  }
  void SetConnected(bool connected) override {
    if (auto h = host_.lock()) h->SetConnected(shared_from_this(), connected);
  }

  const std::weak_ptr<Host> host_;
  const std::shared_ptr<AudioSink> sink_;
  // Guarded by the host's mu_.
  bool connected = false;
  std::uint64_t connect_seq = 0;
  std::uint64_t attach_seq = 0;
  bool active = false;  // sent at least one "audio_control"
  bool wish = false;
  bool detached = false;
  // The last state this peer was told, as state + "/" + reason: the
  // broadcast skips a peer that already heard it in a reply.
  std::string told;
  std::unique_ptr<Timer> handover;
  std::uint64_t handover_id = 0;
};

// ---- Life ----------------------------------------------------------------------------

Host::Host(HostOptions o)
    : worker_(std::move(o.worker)),
      gate_(o.gate ? std::move(o.gate) : std::make_shared<StaticGate>()),
      on_status_(std::move(o.on_status)),
      logf_(std::move(o.logf)),
      idle_close_(o.idle_close > std::chrono::nanoseconds::zero() ? o.idle_close
                                                                  : kDefaultIdleClose),
      clock_(o.clock ? *o.clock : RealClock()) {
  off_ = o.off;
  status_ = Status{.granted = true, .capturing = false, .paused = false, .off = o.off};
  if (!worker_) {
    audioworker::Options so;
    so.logf = [this](const std::string& line) { Log(line); };
    so.clock = o.clock;
    worker_ = std::make_unique<SupervisorWorker>(std::move(so));
  }
}

std::shared_ptr<Host> Host::New(HostOptions options) {
  std::shared_ptr<Host> h(new Host(std::move(options)));
  const GateState g = h->gate_->State();
  {
    std::lock_guard lock(h->mu_);
    h->gate_state_ = g;
    h->Log(Sprintf("[AUDIO] host created off=%t gate_active=%t gate_reason=%s", h->off_, g.active,
                   g.reason));
  }
  // The listeners hold the host weakly: the worker and the gate may outlive
  // a call in flight.
  std::weak_ptr<Host> weak = h;
  h->worker_->OnEvent([weak] {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->mu_);
        self->events_pending_ = true;
      }
      self->cv_.notify_all();
    }
  });
  h->gate_->OnChanged([weak] {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->mu_);
        self->gate_changed_ = true;
      }
      self->cv_.notify_all();
    }
  });
  // The ticks count from creation, not from whenever the thread starts.
  h->run_ = std::jthread(
      [raw = h.get(), start = h->clock_.Monotonic()](std::stop_token st) { raw->Run(st, start); });
  h->pump_ = std::jthread([raw = h.get()](std::stop_token st) { raw->Pump(st); });
  h->EmitStatus();
  return h;
}

Host::~Host() { Close(); }

void Host::Close() {
  {
    std::lock_guard lock(mu_);
    if (close_started_) return;
    close_started_ = true;
    closed_ = true;
    enabled_ = false;
    RetireLocked(std::move(idle_timer_));
    for (const auto& b : bindings_) {
      b->detached = true;
      RetireLocked(std::move(b->handover));
    }
    bindings_.clear();
  }
  DropRetired();
  run_.request_stop();
  cv_.notify_all();
  if (run_.joinable() && run_.get_id() != std::this_thread::get_id()) run_.join();
  pump_.request_stop();
  if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
  Log("[AUDIO] host closed");
  EmitStatus();
}

Status Host::GetStatus() {
  std::lock_guard lock(mu_);
  return status_;
}

bool Host::Off() {
  std::lock_guard lock(mu_);
  return off_;
}

std::shared_ptr<AudioBinding> Host::AttachAudio(std::shared_ptr<AudioSink> sink) {
  if (!sink) return nullptr;
  auto b = std::make_shared<Binding>(weak_from_this(), std::move(sink));
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    b->attach_seq = ++attach_seq_;
    bindings_.insert(b);
  }
  return b;
}

void Host::Log(const std::string& line) {
  if (logf_) {
    logf_(line);
  } else {
    log::Print(line);
  }
}

void Host::Wake() {
  {
    std::lock_guard lock(mu_);
    kick_ = true;
  }
  cv_.notify_all();
}

void Host::RetireLocked(std::unique_ptr<Timer> t) {
  if (t) retired_.push_back(std::move(t));
}

void Host::DropRetired() {
  std::vector<std::unique_ptr<Timer>> dead;
  {
    std::lock_guard lock(mu_);
    dead.swap(retired_);
  }
  dead.clear();
}

// ---- State ---------------------------------------------------------------------------

Host::Effective Host::EffectiveLocked() const {
  if (off_) return {"off", "host_user"};
  if (!unsupported_.empty()) return {"unsupported", unsupported_};
  if (failed_) return {"failed", "worker"};
  if (!enabled_) return {"paused", "operator"};
  if (!gate_state_.active) {
    return {"paused", gate_state_.reason.empty() ? "other_session" : gate_state_.reason};
  }
  const std::string& w = worker_state_.state;
  if (w == "exclusive" || w == "no_device") return {w, ""};
  if (w == "unsupported" || w == "failed") return {w, worker_state_.reason};
  return {"playing", ""};
}

bool Host::WantRunLocked() const {
  return enabled_ && !off_ && !closed_ && gate_state_.active && unsupported_.empty() && !failed_;
}

int Host::ConnectedLocked() const {
  int n = 0;
  for (const auto& b : bindings_) n += b->connected ? 1 : 0;
  return n;
}

std::shared_ptr<Host::Binding> Host::CurrentLocked() const {
  std::shared_ptr<Binding> cur;
  for (const auto& b : bindings_) {
    if (b->connected && (!cur || b->connect_seq > cur->connect_seq)) cur = b;
  }
  return cur;
}

// ---- Operator control, connections, timers -------------------------------------------

void Host::HandleControl(const std::shared_ptr<Binding>& b, std::string_view bytes) {
  auto c = DecodeAudioControl(bytes);
  if (!c) return;
  const bool profile_ok = c->profile.empty() || c->profile == "standard";
  std::string reply_reason;
  Effective eff;
  std::lock_guard order(send_mu_);
  {
    std::lock_guard lock(mu_);
    if (b->detached || closed_) return;
    b->active = true;
    if (c->v == 1 && profile_ok && c->enabled) {
      b->wish = *c->enabled;
      idle_closed_ = false;
    }
    if (c->v != 1) {
      reply_reason = "unsupported_version";
    } else if (!profile_ok) {
      reply_reason = "unsupported_profile";
    } else if (c->enabled && *c->enabled) {
      if (off_) {
        Log("[AUDIO] operator enable refused: off for this approval");
      } else {
        if (!enabled_) Log("[AUDIO] operator enabled audio");
        enabled_ = true;
        ever_enabled_ = true;
        if (ConnectedLocked() == 0 && !idle_timer_) ArmIdleLocked();
      }
    } else if (c->enabled) {
      if (enabled_) Log("[AUDIO] operator disabled audio");
      enabled_ = false;
    }
    eff = EffectiveLocked();
    // A reply with another reason still tells the effective state.
    b->told = eff.state + "/" + eff.reason;
  }
  (void)b->sink_->SendAudioControl(
      AudioStateMessage(eff.state, reply_reason.empty() ? eff.reason : reply_reason));
  Wake();
}

void Host::SetConnected(const std::shared_ptr<Binding>& b, bool connected) {
  {
    std::lock_guard lock(mu_);
    if (b->detached || b->connected == connected) return;
    b->connected = connected;
    if (connected) {
      b->connect_seq = ++connect_seq_;
      if (idle_closed_ && b->wish && !off_ && b->attach_seq == attach_seq_) {
        enabled_ = true;
        idle_closed_ = false;
        Log("[AUDIO] generation reconnected; operator's audio request resumes");
      }
      if (!b->active && enabled_) ArmHandoverLocked(b);
    }
    UpdateIdleLocked();
  }
  DropRetired();
  Wake();
}

void Host::Detach(const std::shared_ptr<Binding>& b) {
  {
    std::lock_guard lock(mu_);
    if (b->detached) return;
    b->detached = true;
    bindings_.erase(b);
    RetireLocked(std::move(b->handover));
    UpdateIdleLocked();
  }
  DropRetired();
  Wake();
}

void Host::UpdateIdleLocked() {
  if (ConnectedLocked() > 0) {
    RetireLocked(std::move(idle_timer_));
  } else if (!idle_timer_ && enabled_) {
    ArmIdleLocked();
  }
}

void Host::ArmIdleLocked() {
  const std::uint64_t id = ++timer_seq_;
  idle_id_ = id;
  std::weak_ptr<Host> weak = weak_from_this();
  idle_timer_ = clock_.AfterFunc(idle_close_, [weak, id] {
    if (auto self = weak.lock()) self->OnIdleTimer(id);
  });
}

void Host::OnIdleTimer(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    if (!idle_timer_ || idle_id_ != id) return;
    RetireLocked(std::move(idle_timer_));
    if (ConnectedLocked() == 0 && enabled_) {
      enabled_ = false;
      idle_closed_ = true;
      Log(Sprintf("[AUDIO] no connected generation for %v; capture closed until the next enable",
                  idle_close_));
    }
  }
  DropRetired();
  Wake();
}

void Host::ArmHandoverLocked(const std::shared_ptr<Binding>& b) {
  RetireLocked(std::move(b->handover));
  const std::uint64_t id = ++timer_seq_;
  b->handover_id = id;
  std::weak_ptr<Host> weak = weak_from_this();
  std::weak_ptr<Binding> wb = b;
  b->handover = clock_.AfterFunc(idle_close_, [weak, wb, id] {
    auto self = weak.lock();
    auto bb = wb.lock();
    if (self && bb) self->OnHandoverTimer(bb, id);
  });
}

void Host::OnHandoverTimer(const std::shared_ptr<Binding>& b, std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    if (b->handover_id != id) return;
    if (CurrentLocked() != b || b->active || !enabled_ || closed_) return;
    enabled_ = false;
    idle_closed_ = false;
    Log(Sprintf("[AUDIO] new generation did not ask for audio within %v; capture closed",
                idle_close_));
  }
  Wake();
}

void Host::TurnOff() {
  std::vector<std::shared_ptr<AudioSink>> sinks;
  std::unique_lock order(send_mu_);
  {
    std::lock_guard lock(mu_);
    if (off_ || closed_) return;
    off_ = true;
    enabled_ = false;
    for (const auto& b : bindings_) {
      sinks.push_back(b->sink_);
      b->told = "off/host_user";
    }
  }
  Log("[AUDIO] off by the person at the computer (final for this approval)");
  const std::string msg = AudioStateMessage("off", "host_user");
  for (const auto& s : sinks) (void)s->SendAudioControl(msg);
  order.unlock();
  Wake();
  EmitStatus();
}

// ---- Run task ------------------------------------------------------------------------

void Host::Run(std::stop_token st, Clock::MonoTime start) {
  for (const auto& e : worker_->TakeEvents()) OnWorkerState(e);
  auto next_tick = start + kGateRecheck;
  for (;;) {
    bool events = false, gate = false, tick = false;
    {
      std::unique_lock lock(mu_);
      const auto wait = std::max(std::chrono::nanoseconds::zero(),
                                 std::chrono::nanoseconds(next_tick - clock_.Monotonic()));
      WaitFor(clock_, lock, cv_, st, wait,
              [&] { return kick_ || events_pending_ || gate_changed_ || st.stop_requested(); });
      if (st.stop_requested()) break;
      events = std::exchange(events_pending_, false);
      gate = std::exchange(gate_changed_, false);
      kick_ = false;
      if (clock_.Monotonic() >= next_tick) {
        tick = true;
        next_tick = clock_.Monotonic() + kGateRecheck;
      }
    }
    if (events) {
      for (const auto& e : worker_->TakeEvents()) OnWorkerState(e);
    }
    if (gate || tick) ReadGate(!gate);
    Reconcile();
    Publish();
  }
  worker_->Close();
  gate_->Close();
}

void Host::OnWorkerState(const audioworker::State& s) {
  std::lock_guard lock(mu_);
  if (!running_ || s.change.state == "reopening") return;
  if (s.change.state == "unsupported" && s.change.reason == "unsupported_os") {
    unsupported_ = "unsupported_os";
  }
  if (s.change.state == "failed" && s.change.reason == "worker" && s.restarts > 0) failed_ = true;
  worker_state_ = s.change;
}

void Host::ReadGate(bool recheck) {
  const GateState g = gate_->State();
  std::lock_guard lock(mu_);
  if (g == gate_state_) return;
  gate_state_ = g;
  Log(Sprintf("[AUDIO] session gate active=%t reason=%s%s", g.active, g.reason,
              recheck ? " (re-check)" : ""));
}

void Host::Reconcile() {
  bool want = false, running = false;
  {
    std::lock_guard lock(mu_);
    want = WantRunLocked();
    running = running_;
  }
  if (want && !running) {
    auto r = worker_->Start("standard");
    std::lock_guard lock(mu_);
    if (r) {
      running_ = true;
      worker_state_ = {};
      Log("[AUDIO] capture start requested");
    } else if (Is(r.error(), audioworker::ErrNotSupported())) {
      unsupported_ = "unsupported_os";
      Log(Sprintf("[AUDIO] capture unsupported: %v", r.error()));
    } else if (Is(r.error(), audioworker::ErrFailedAfterRestarts())) {
      failed_ = true;
      Log(Sprintf("[AUDIO] capture failed for this approval: %v", r.error()));
    } else {
      Log(Sprintf("[AUDIO] capture start: %v", r.error()));
    }
  } else if (!want && running) {
    worker_->Stop();
    std::lock_guard lock(mu_);
    running_ = false;
    worker_state_ = {};
    Log("[AUDIO] capture closed");
  }
}

void Host::Publish() {
  std::vector<std::shared_ptr<AudioSink>> sinks;
  Effective eff;
  std::unique_lock order(send_mu_);
  {
    std::lock_guard lock(mu_);
    eff = EffectiveLocked();
    const std::string key = eff.state + "/" + eff.reason;
    if (ever_enabled_) {
      for (const auto& b : bindings_) {
        if (b->active && b->told != key) {
          b->told = key;
          sinks.push_back(b->sink_);
        }
      }
    }
  }
  if (!sinks.empty()) {
    Log(Sprintf("[AUDIO] state %s reason=%s", eff.state, eff.reason));
    const std::string msg = AudioStateMessage(eff.state, eff.reason);
    for (const auto& s : sinks) (void)s->SendAudioControl(msg);
  }
  order.unlock();
  EmitStatus();
}

void Host::EmitStatus() {
  Status s;
  {
    std::lock_guard lock(mu_);
    s.granted = !closed_;
    s.capturing = !off_ && !closed_ && running_ && worker_state_.state == "capturing";
    s.paused = !off_ && !closed_ && !s.capturing && ever_enabled_;
    s.off = off_;
    if (s == status_) return;
    status_ = s;
  }
  if (on_status_) on_status_(s);
}

// ---- Pump ----------------------------------------------------------------------------

void Host::Pump(std::stop_token st) {
  while (auto f = worker_->NextFrame(st)) {
    HandleFrame(*f);
    while (auto g = worker_->TryFrame()) HandleFrame(*g);
  }
}

void Host::HandleFrame(const audioworker::Frame& f) {
  std::shared_ptr<AudioSink> sink;
  {
    std::lock_guard lock(mu_);
    if (WantRunLocked()) {
      if (auto cur = CurrentLocked(); cur && cur->wish) sink = cur->sink_;
    }
    if (!sink) {
      ++dropped_;
      return;
    }
  }
  auto r = sink->WriteAudioFrame(f);
  std::lock_guard lock(mu_);
  if (!r) {
    ++write_errs_;
  } else if (!f.dtx && !f.data.empty()) {
    ++packets_;
    bytes_ += f.data.size();
  }
}

AudioDiagnostics Host::Diagnostics() {
  const auto [stats, restarts] = worker_->GetStats();
  const std::uint64_t queue_dropped = worker_->Dropped();
  std::lock_guard lock(mu_);
  const Effective eff = EffectiveLocked();
  AudioDiagnostics d;
  d.state = eff.state;
  d.reason = eff.reason;
  d.profile = "standard";
  d.mix_format = worker_state_.device.mix_format;
  d.sample_rate = worker_state_.device.sample_rate;
  d.channels = worker_state_.device.channels;
  d.frames_captured = stats.frames_encoded;
  d.frames_silent = stats.frames_silent;
  d.packets_sent = packets_;
  d.bytes_sent = bytes_;
  d.encode_us_p95 = stats.encode_us_p95;
  d.reopen_count = stats.reopens;
  d.last_hresult = worker_state_.hresult;
  d.worker_restarts = restarts;
  d.audio_dropped =
      queue_dropped + dropped_ + stats.chunks_dropped + stats.chunks_aged + stats.pipe_dropped;
  d.write_errors = write_errs_;
  return d;
}

}  // namespace qv::audiohost
